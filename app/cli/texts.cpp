#include "app/cli/texts.h"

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

std::string RecoveryText(const std::string& guideText, const std::string& imagePath) {
  std::string text =
      "Interrupted: the update was stopped before it finished. The receiver may\n"
      "need the update run again. To do so:\n";
  // The guide's steps up to its third, which is about the window; blank
  // lines between them are dropped.
  for (const std::string& line : Lines(guideText)) {
    if (line.rfind("3.", 0) == 0) break;
    if (AllSpace(line)) continue;
    std::string trimmed = line;
    while (!trimmed.empty() && trimmed.back() == ' ') trimmed.pop_back();
    text += trimmed + "\n";
  }
  text += "3. Run: kavrix-update-cli update " + ShellQuoted(imagePath) + "\n";
  text += std::string("   (or click \"") + USB_UPDATE_CAPTION +
          "\" in the Kavrix Update window and select that file)";
  return text;
}

std::string EarlyCompletionText(std::uint32_t sent, std::uint32_t total) {
  if (sent >= total) return {};
  return "The receiver reported completion after " + GroupDigits(sent) + " of " +
         GroupDigits(total) + " bytes.";
}

}  // namespace kavrix::cli
