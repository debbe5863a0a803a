// The confirmation question against a signal that came first: in the
// process of its own, since a signal stays recorded for the process's life.
#include <gtest/gtest.h>

#include <csignal>

#include "app/cli/cli_host.h"
#include "app/cli/interrupt.h"

namespace kavrix::cli {
namespace {

// Ctrl-C before the confirmation means no, also when --yes would say yes;
// so does a signal while the question waits for its answer (a closed
// input then ends the read).
TEST(CliPrompt, ASignalBeforeTheAnswerIsNoEvenWithYes) {
  Console console(ConsoleOptions{});
  InstallInterruptHandler();
  CliHost before(console, HostOptions{"fw.dat", true});
  EXPECT_EQ(before.ShowPrompt("Update firmware version: V2.40", PROMPT_OKCANCEL), IDOK);
  EXPECT_TRUE(before.Confirmed());

  ASSERT_EQ(std::raise(SIGINT), 0);
  ASSERT_TRUE(Interrupted());
  for (const bool assumeYes : {true, false}) {
    SCOPED_TRACE(assumeYes ? "--yes" : "asked");
    CliHost host(console, HostOptions{"fw.dat", assumeYes});
    EXPECT_EQ(host.ShowPrompt("Update firmware version: V2.40", PROMPT_OKCANCEL), IDCANCEL);
    EXPECT_FALSE(host.Confirmed());
  }
}

}  // namespace
}  // namespace kavrix::cli
