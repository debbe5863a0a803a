// kavrix-update-cli's command line on any words (the input split at NUL
// bytes). Invariants: either a command to run, or an exit code of 0 (help,
// version: text to print) or of a usage error with a one-line reason; a
// command's timeout lies in the documented range; nothing is written.
#include <string>
#include <vector>

#include "app/cli/arguments.h"
#include "app/cli/exit_codes.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kavrix::cli;
  std::vector<std::string> args;
  std::string word;
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      args.push_back(word);
      word.clear();
    } else {
      word += static_cast<char>(data[i]);
    }
  }
  if (!word.empty() || size == 0) args.push_back(word);
  if (args.size() > 32) args.resize(32);

  const ParsedArguments parsed = ParseArguments(args);
  if (parsed.commandLine) {
    const auto timeout = parsed.commandLine->global.timeout;
    KAVRIX_FUZZ_CHECK(timeout.count() >= 1 && timeout.count() <= 86'400'000,
                      "timeout out of range: " + std::to_string(timeout.count()));
  } else if (parsed.exitCode != 0) {
    KAVRIX_FUZZ_CHECK(parsed.exitCode == EXIT_USAGE, "exit code " + std::to_string(parsed.exitCode));
    KAVRIX_FUZZ_CHECK(!parsed.error.empty(), "a usage error without a reason");
  } else {
    KAVRIX_FUZZ_CHECK(!parsed.out.empty(), "neither a command nor text nor an error");
  }
  // The timeout's own reader agrees with its range on any word.
  for (const std::string& a : args) {
    const auto t = ParseTimeoutSeconds(a);
    if (t) KAVRIX_FUZZ_CHECK(t->count() >= 1 && t->count() <= 86'400'000, "timeout word " + a);
  }
  return 0;
}
