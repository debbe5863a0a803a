// kavrix-update-cli with image files that cannot be used, writes that fail,
// and a decimal-comma locale: what the user is told, and the exit code.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "process_runner.h"
#include "tests/support/decimal_comma_locale.h"

namespace kavrix {
namespace {

using testing::ProcessResult;
using testing::ProcessSpec;
using testing::RunProcess;
namespace fs = std::filesystem;

// Default environment of the runs below: the tests compare English wording, so the caller's own
// language settings must not decide it.
const std::vector<std::string> ENGLISH = {"LANG=C", "LC_ALL", "LC_MESSAGES", "LOCPATH"};

// One temporary directory serves the whole suite and is not emptied between tests, so each test
// gives its files names of their own; good.dat is the one image they may share.
class CliImageErrors : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // mkdtemp replaces the XXXXXX inside this string, so s_dir can be set only after the call.
    std::string pattern = (fs::temp_directory_path() / "kavrix-cli-errors-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    s_dir = pattern;
    ASSERT_EQ(Run(KAVRIX_MAKE_IMAGE_PATH, {Path("good.dat"), "--section-size", "1000"}).exitCode, 0);
  }
  static void TearDownTestSuite() {
    // With an error code, remove_all reports a failed cleanup instead of throwing out of the
    // teardown.
    std::error_code ec;
    fs::remove_all(s_dir, ec);
  }
  static std::string Path(const std::string& name) { return (s_dir / name).string(); }
  static ProcessResult Run(const std::string& program, std::vector<std::string> args,
                           std::vector<std::string> env = ENGLISH) {
    ProcessSpec spec;
    spec.program = program;
    spec.args = std::move(args);
    spec.env = std::move(env);
    return RunProcess(spec);
  }
  static ProcessResult Cli(std::vector<std::string> args, std::vector<std::string> env = ENGLISH) {
    return Run(KAVRIX_CLI_PATH, std::move(args), std::move(env));
  }
  static inline fs::path s_dir;
};

TEST_F(CliImageErrors, CannotReadSaysWhy) {
  struct Case {
    const char* name;
    std::string path;
    const char* reason;
  };
  const std::string fifo = Path("pipe.dat");
  // Nothing ever writes to this FIFO, so a plain blocking open for reading would hang; the
  // killedAtLimit checks below would show that.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string large = Path("large.dat");
  { std::ofstream(large, std::ios::binary).put('x'); }
  // 17 * 1024 * 1024 is the 17825792 in the expected message, one MiB above the 16777216 limit.
  // resize_file needs an existing file, hence the single byte written first.
  fs::resize_file(large, 17u * 1024 * 1024);  // sparse
  fs::create_directory(Path("folder.dat"));
  const Case cases[] = {
      {"missing", Path("missing.dat"), "not found"},
      {"a directory", Path("folder.dat"), "is a directory"},
      {"a FIFO", fifo, "not a regular file"},
      {"a device node", "/dev/zero", "not a regular file"},
      {"too large", large, "too large (17825792 bytes; an image has at most 16777216)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // For the first case this gives "Cannot read <dir>/missing.dat: not found."
    const std::string told = "Cannot read " + c.path + ": " + c.reason + ".";
    const ProcessResult inspect = Cli({"inspect", c.path});
    EXPECT_EQ(inspect.exitCode, 2);
    EXPECT_NE((inspect.out + inspect.err).find(told), std::string::npos) << inspect.err;
    EXPECT_FALSE(inspect.killedAtLimit);
    // update refuses the file by the same rule, in the same words.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--simulate", "update", c.path, "--yes"},
          std::vector<std::string>{"--simulate=receivers=2", "update", c.path, "--all", "--yes"}}) {
      const ProcessResult update = Cli(args);
      EXPECT_EQ(update.exitCode, 2) << args.back();
      // Equality rather than a search: even with two simulated receivers and --all, the reason is
      // told once and nothing else reaches stderr.
      EXPECT_EQ(update.err, told + "\n") << args.back();
      EXPECT_EQ(update.out, "");
      EXPECT_FALSE(update.killedAtLimit);
    }
  }
}

TEST_F(CliImageErrors, AFailedWriteIsAFailure) {
  for (const char* plan : {"write-fail-at=0", "write-fail-at=2"}) {
    SCOPED_TRACE(plan);
    const ProcessResult r = Cli({std::string("--simulate=") + plan, "update", Path("good.dat"), "--yes"});
    const std::string told = r.out + r.err;
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(told.find("could not write to the receiver"), std::string::npos) << told;
    // An error message alone is not enough: a run that reports the failed write and then claims
    // success must not pass.
    EXPECT_EQ(told.find("successful"), std::string::npos) << told;
  }
}

// The update drive takes the same image file and the same rules.
TEST_F(CliImageErrors, InvalidImagesAreRefusedInDriveModeToo) {
  // The header starts at offset 512 and takes 28 bytes, then 50 data bytes follow. The length is
  // little-endian: E8 03 with two zero bytes above reads 0x03E8 = 1000, more than the 50 there.
  std::vector<char> bytes(512 + 28 + 50, 0);
  bytes[512 + 8] = static_cast<char>(0xE8);  // dwLength 1000, 50 bytes present
  bytes[512 + 9] = 0x03;
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // the CLI opens it.
  std::ofstream(Path("cut.dat"), std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  for (const char* plan : {"--simulate", "--simulate=drive"}) {
    SCOPED_TRACE(plan);
    const ProcessResult r = Cli({plan, "update", Path("cut.dat"), "--yes"});
    // A file that can be read but holds an invalid image exits with 1; one that cannot be read at
    // all exits with 2, as in CannotReadSaysWhy.
    EXPECT_EQ(r.exitCode, 1);
    const std::string told = r.out + r.err;
    EXPECT_NE(told.find("The image is not valid: the section length in the header exceeds"),
              std::string::npos)
        << told;
    EXPECT_EQ(told.find("successful"), std::string::npos) << told;
  }
}

// Follows one version through making, inspecting and updating. Number formatting or parsing that
// obeyed the locale would turn 12.34 into 12,34 or stop at the point.
TEST_F(CliImageErrors, VersionsReadTheSameUnderADecimalCommaLocale) {
  const test::DecimalCommaLocale locale;
  if (!locale.SkipReason().empty()) GTEST_SKIP() << locale.SkipReason();
  std::vector<std::string> env = locale.Environment();
  // Messages stay untranslated while numbers follow the comma locale, so the English searches
  // below still apply.
  env.push_back("LC_MESSAGES=C");
  const ProcessResult made = Run(KAVRIX_MAKE_IMAGE_PATH,
                                 {Path("beta.dat"), "--image-version", "12.34", "--beta", "3"}, env);
  ASSERT_EQ(made.exitCode, 0) << made.err;
  EXPECT_NE(made.err.find("V12.34  Beta3"), std::string::npos) << made.err;
  const ProcessResult shown = Cli({"inspect", Path("beta.dat")}, env);
  EXPECT_EQ(shown.exitCode, 0) << shown.err;
  EXPECT_NE(shown.out.find("V12.34  Beta3"), std::string::npos) << shown.out;
  const ProcessResult asked = Cli({"--simulate", "update", Path("beta.dat"), "--yes"}, env);
  EXPECT_EQ(asked.exitCode, 0) << asked.err;
  EXPECT_NE((asked.out + asked.err).find("V12.34  Beta3"), std::string::npos) << asked.err;
  // The right spelling found above does not rule out a comma form elsewhere in the same output.
  EXPECT_EQ((asked.out + asked.err).find("12,34"), std::string::npos);
}

}  // namespace
}  // namespace kavrix
