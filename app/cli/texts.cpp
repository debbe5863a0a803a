#include "app/cli/texts.h"

#include <algorithm>
#include <sstream>
#include <vector>

#include "app/cli/console.h"
#include "app/dialog_layout.h"

namespace kavrix::cli {
namespace {

bool IsPlainShellChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("_-./:@%+=,").find(c) != std::string_view::npos;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(NormaliseNewlines(text));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

bool AllSpace(const std::string& line) { return line.find_first_not_of(" \t") == std::string::npos; }

}  // namespace

std::string ShellQuoted(const std::string& path) {
  // A control character cannot be shown inside '...': the name goes in
  // $'...' with ShownName's escapes, which shells read back as the bytes.
  if (HasControlCharacters(path)) {
    std::string inner;
    for (char c : path) {
      if (c == '\\' || c == '\'') inner += '\\';
      inner += c;
    }
    return "$'" + ShownName(inner) + "'";
  }
  bool plain = !path.empty();
  for (char c : path) plain = plain && IsPlainShellChar(c);
  if (plain) return path;
  std::string quoted = "'";
  for (char c : path) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  return quoted + "'";
}

std::string RerunCommand(const std::optional<std::string>& simulate, const std::string& device,
                         const std::string& imagePath) {
  // Appended piece by piece: GCC 12 at -O3 takes "x" + std::string(...)
  // for an overlapping copy (-Wrestrict).
  std::string command = "kavrix-update-cli";
  if (simulate) {
    std::string option = "--simulate";
    if (!simulate->empty()) option += '=';
    option += *simulate;
    command += ' ';
    command += ShellQuoted(option);
  }
  command += " update ";
  command += ShellQuoted(imagePath);
  if (!device.empty()) {
    command += " --device ";
    command += ShellQuoted(device);
  }
  return command;
}

std::string RecoveryText(RecoveryCause cause, const std::string& guideText,
                         const std::string& rerunCommand) {
  std::string text = cause == RecoveryCause::Interrupted
                         ? "Interrupted: the update was stopped before it finished. The receiver may "
                           "need the update run again. To do so:\n"
                         : "The update did not finish: the receiver may be left waiting for a new "
                           "image. Run the update again:\n";
  // The guide's steps up to its third, which is about the window; blank
  // lines between them are dropped, and a step's indented lines are joined
  // to it: each step is one line, for WrapToColumns to lay out.
  std::string step;
  for (const std::string& line : Lines(guideText)) {
    if (line.rfind("3.", 0) == 0) break;
    if (AllSpace(line)) continue;
    std::string trimmed = line;
    while (!trimmed.empty() && trimmed.back() == ' ') trimmed.pop_back();
    if (!step.empty() && trimmed.front() == ' ') {
      step += ' ';
      step += trimmed.substr(trimmed.find_first_not_of(' '));
      continue;
    }
    if (!step.empty()) text += step + "\n";
    step = trimmed;
  }
  if (!step.empty()) text += step + "\n";
  text += "3. Run: " + rerunCommand + "\n";
  text += std::string("   (or click \"") + USB_UPDATE_CAPTION +
          "\" in the Kavrix Update window and select that file)";
  return text;
}

namespace {

// One piece of a line that is never broken: a word, or one CJK character.
struct Piece {
  std::string separator;  // the spaces before it (dropped where the line breaks)
  std::string text;
  bool breakBefore = true;  // false: sticks to the piece before (CJK punctuation)
};

std::size_t SequenceLength(unsigned char lead) {
  if (lead >= 0xF0) return 4;
  if (lead >= 0xE0) return 3;
  if (lead >= 0xC0) return 2;
  return 1;
}

// Wide characters: every three- and four-byte sequence (CJK ideographs,
// kana, fullwidth forms) is taken as two columns.
bool IsWide(std::string_view character) { return character.size() >= 3; }

// Fullwidth punctuation that must not start a line: 、。 and ！，．：；？）.
bool IsClosingPunctuation(std::string_view c) {
  return c == "\u3001" || c == "\u3002" || c == "\uFF01" || c == "\uFF09" || c == "\uFF0C" ||
         c == "\uFF0E" || c == "\uFF1A" || c == "\uFF1B" || c == "\uFF1F";
}

std::vector<Piece> Pieces(std::string_view line, std::string_view unbroken) {
  std::vector<Piece> pieces;
  std::size_t i = 0;
  std::string separator;
  bool inWord = false;
  while (i < line.size()) {
    if (!inWord && !unbroken.empty() && line.substr(i).starts_with(unbroken)) {
      pieces.push_back({std::move(separator), std::string(unbroken), true});
      separator.clear();
      i += unbroken.size();
      inWord = true;  // what follows without a space belongs to it
      continue;
    }
    const std::size_t n = std::min(SequenceLength(static_cast<unsigned char>(line[i])), line.size() - i);
    const std::string_view c = line.substr(i, n);
    i += n;
    if (c == " ") {
      separator += ' ';
      inWord = false;
      continue;
    }
    if (IsWide(c)) {
      const bool breakBefore = !separator.empty() || !IsClosingPunctuation(c);
      pieces.push_back({std::move(separator), std::string(c), breakBefore});
      separator.clear();
      inWord = false;
      continue;
    }
    if (inWord) {
      pieces.back().text += c;
    } else {
      pieces.push_back({std::move(separator), std::string(c), true});
      separator.clear();
      inWord = true;
    }
  }
  return pieces;
}

// Where a broken line goes on: the column its text begins at, and the
// piece before which it breaks whatever the room (npos: none).
struct Hanging {
  std::size_t indent = 0;
  std::size_t breakBefore = std::string::npos;
};

Hanging HangingIndent(const std::vector<Piece>& pieces, int columns) {
  if (pieces.empty()) return {};
  const std::size_t lead = pieces[0].separator.size();
  // A numbered step, "1. " or "12. ".
  const std::string& first = pieces[0].text;
  if (pieces.size() > 1 && first.size() >= 2 && first.back() == '.' &&
      first.find_first_not_of("0123456789") == first.size() - 1) {
    return {lead + first.size() + pieces[1].separator.size()};
  }
  // An option and its description, two spaces or more apart.
  std::size_t column = lead;
  for (std::size_t k = 0; k < pieces.size(); ++k) {
    if (k > 0) column += pieces[k].separator.size();
    if (k > 0 && pieces[k].separator.size() >= 2) {
      // Too far right to leave room for the text: the description goes on
      // the lines below, a little in from the option.
      if (column <= static_cast<std::size_t>(columns) / 2) return {column};
      return {lead + 4, k};
    }
    column += TextColumns(pieces[k].text);
  }
  return {lead};
}

}  // namespace

std::size_t TextColumns(std::string_view line) {
  std::size_t width = 0;
  for (std::size_t i = 0; i < line.size();) {
    const std::size_t n = std::min(SequenceLength(static_cast<unsigned char>(line[i])), line.size() - i);
    width += IsWide(line.substr(i, n)) ? 2 : 1;
    i += n;
  }
  return width;
}

std::string WrapToColumns(const std::string& text, int columns, std::string_view unbroken) {
  if (columns <= 0) return text;
  // The last column is left free: writing there makes some terminals wrap.
  const std::size_t room = static_cast<std::size_t>(std::max(columns - 1, 1));
  std::string out;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t end = std::min(text.find('\n', start), text.size());
    const std::string_view line(text.data() + start, end - start);
    if (TextColumns(line) <= room) {
      out += line;
    } else {
      const std::vector<Piece> pieces = Pieces(line, unbroken);
      const Hanging hanging = HangingIndent(pieces, columns);
      const std::size_t indent = hanging.indent;
      std::size_t width = 0;
      bool lineHasText = false;
      for (std::size_t k = 0; k < pieces.size(); ++k) {
        // A piece goes with those that stick to it.
        std::size_t groupWidth = TextColumns(pieces[k].text);
        for (std::size_t j = k + 1; j < pieces.size() && !pieces[j].breakBefore; ++j) {
          groupWidth += pieces[j].separator.size() + TextColumns(pieces[j].text);
        }
        const Piece& piece = pieces[k];
        const bool fits = width + piece.separator.size() + groupWidth <= room;
        if (lineHasText && ((piece.breakBefore && !fits) || k == hanging.breakBefore)) {
          out += '\n';
          out.append(indent, ' ');
          width = indent;
        } else {
          out += piece.separator;
          width += piece.separator.size();
        }
        out += piece.text;
        width += TextColumns(piece.text);
        lineHasText = true;
      }
    }
    if (end == text.size()) break;
    out += '\n';
    start = end + 1;
  }
  return out;
}

std::string EarlyCompletionText(std::uint32_t sent, std::uint32_t total) {
  if (sent >= total) return {};
  return "The receiver reported completion after " + GroupDigits(sent) + " of " +
         GroupDigits(total) + " bytes.";
}

}  // namespace kavrix::cli
