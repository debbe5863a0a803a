/*
 * Gathers bytes in m_text until a line end or End() hands them out; either way m_text is left
 * empty, ready for the next answer.
 */
#include "app/cli/answer_line.h"

namespace kavrix::cli {

std::optional<std::string> AnswerLine::Take(char c) {
  const bool afterCr = m_afterCr;
  m_afterCr = false;
  if (c == '\n' && afterCr && m_text.empty()) return std::nullopt;  // the rest of CR LF
  if (c == '\n' || c == '\r') {
    m_afterCr = c == '\r';
    std::string answer = std::move(m_text);
    // A moved-from string has an unspecified value, hence the clear().
    m_text.clear();
    return answer;
  }
  m_text += c;
  return std::nullopt;
}

std::optional<std::string> AnswerLine::End() {
  m_afterCr = false;
  if (m_text.empty()) return std::nullopt;
  std::string answer = std::move(m_text);
  m_text.clear();
  return answer;
}

}  // namespace kavrix::cli
