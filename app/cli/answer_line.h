// The answer to a question, put together from standard input a byte at a
// time. An answer ends at LF, at CR (Enter in a Windows console may arrive
// as CR alone) or at the end of input. The LF of a CR LF pair that follows
// an answer ended at its CR is dropped, so it never becomes the next
// question's empty answer.
#pragma once

#include <optional>
#include <string>

namespace kavrix::cli {

class AnswerLine {
 public:
  // Takes one byte; the whole answer once this byte ended it.
  std::optional<std::string> Take(char c);
  // The input ended: what was typed since the last answer, if anything.
  std::optional<std::string> End();
  // Bytes of the answer typed so far.
  std::size_t Pending() const { return m_text.size(); }

 private:
  std::string m_text;
  bool m_afterCr = false;  // the last answer ended at a CR
};

}  // namespace kavrix::cli
