// The window's portable rules: key filter, dialog-unit layout, file
// filters, the program's arguments and the mailbox between threads.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "app/dialog_layout.h"
#include "app/file_filter.h"
#include "ui/key_filter.h"
#include "app/ui_mailbox.h"
#include "app/update_app.h"

namespace kavrix {
namespace {

using namespace std::chrono_literals;

// Checks rules that need no real window: fixed inputs are compared with expected results, and a
// UiMailbox is driven from real threads. Tables hold one case per row, and a failed check prints
// the input so the row can be found. In the mailbox tests the test's own thread plays the UI
// thread. They wait for PendingCalls before draining or closing, because only then is a worker
// known to be waiting.
TEST(KeyFilter, SwallowsTheDialogKeysAndLetsSystemKeysThrough) {
  struct Row {
    WindowMessage message;
    bool swallowed;
  };
  // Kind and key decide together: Escape is swallowed as KeyDown but passes as SysKeyDown or
  // Other, while F4 passes in both key kinds.
  const Row rows[] = {
      {{MessageKind::KeyDown, VK_TAB}, true},     {{MessageKind::KeyDown, VK_RETURN}, true},
      {{MessageKind::KeyDown, VK_MENU}, true},    {{MessageKind::KeyDown, VK_ESCAPE}, true},
      {{MessageKind::KeyDown, VK_LEFT}, true},    {{MessageKind::KeyDown, VK_UP}, true},
      {{MessageKind::KeyDown, VK_RIGHT}, true},   {{MessageKind::KeyDown, VK_DOWN}, true},
      {{MessageKind::KeyDown, VK_F1}, true},      {{MessageKind::HotKey, 0}, true},
      {{MessageKind::KeyDown, VK_SPACE}, false},  {{MessageKind::KeyDown, VK_F4}, false},
      {{MessageKind::KeyDown, 'A'}, false},       {{MessageKind::SysKeyDown, VK_F4}, false},
      {{MessageKind::SysKeyDown, VK_ESCAPE}, false}, {{MessageKind::NcLButtonDown, 0}, false},
      {{MessageKind::Other, VK_ESCAPE}, false},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(FilterWindowMessage(row.message), row.swallowed)
        << static_cast<int>(row.message.kind) << " vk " << row.message.vk;
  }
  // Alt+F4 arrives as a system key, and that alone closes; F4 by itself does not.
  EXPECT_TRUE(IsCloseKey({MessageKind::SysKeyDown, VK_F4}));
  EXPECT_FALSE(IsCloseKey({MessageKind::KeyDown, VK_F4}));
}

// A horizontal dialog unit is a quarter of the base width, a vertical one an eighth of the base
// height. With a base of 6 by 12 both come to 1.5 pixels.
TEST(DialogLayout, ConvertsDialogUnitsWithTheFontsBaseUnits) {
  // A font whose 52 letters advance 312 pixels (6 each) and 12 pixels high.
  const DialogBaseUnits base = BaseUnitsFromFont(312, 12);
  // 312 / 52 letters = 6; the height is taken over as it is.
  EXPECT_EQ(base.x, 6);
  EXPECT_EQ(base.y, 12);
  EXPECT_EQ(DialogUnitsToPixels(DLG_CLIENT, base), (DialogRect{0, 0, 377, 243}));  // 376.5 rounds up
  // Position and size are each rounded on their own: 7 units give 10.5, so 11, and 237 units give
  // 355.5, so 356.
  EXPECT_EQ(DialogUnitsToPixels(DLG_PROGRESS, base), (DialogRect{11, 11, 356, 21}));
  EXPECT_EQ(DialogUnitsToPixels(DLG_GUIDE_TEXT, base), (DialogRect{11, 35, 389, 123}));
  EXPECT_EQ(DialogUnitsToPixels(DLG_VERSION_TEXT, base), (DialogRect{125, 176, 128, 18}));
  EXPECT_EQ(DialogUnitsToPixels(DLG_USB_UPDATE, base), (DialogRect{11, 200, 356, 33}));
  // Average widths round to the nearest pixel: 7.5 -> 8, 7.4 -> 7.
  EXPECT_EQ(BaseUnitsFromFont(390, 15).x, 8);
  EXPECT_EQ(BaseUnitsFromFont(385, 15).x, 7);
  // The guide is wider than the client area, as laid out.
  EXPECT_GT(DLG_GUIDE_TEXT.x + DLG_GUIDE_TEXT.width, DLG_CLIENT.width);
}

TEST(FileFilter, TurnsTheEnginesFilterIntoNameFilters) {
  struct Row {
    std::string filter;
    std::vector<std::string> expected;
  };
  // Labels and patterns alternate between bars. A label that already ends in its pattern stays as
  // it is, otherwise the pattern is added in brackets. A missing pattern becomes *, an empty label
  // leaves the pattern alone, and an empty filter yields no entry.
  const Row rows[] = {
      {"File type(*.dat)|*.dat||", {"File type(*.dat)"}},
      {"文件类型中显示的内容(*.dat)|*.dat||", {"文件类型中显示的内容(*.dat)"}},
      {"Images|*.dat|All|*||", {"Images (*.dat)", "All (*)"}},
      {"Bare", {"Bare (*)"}},
      {"|*.dat||", {"(*.dat)"}},
      {"", {}},
      {"||", {}},
  };
  for (const Row& row : rows) EXPECT_EQ(NameFiltersFromFilter(row.filter), row.expected) << row.filter;

  // Both views take the pattern from here, never back out of the label.
  EXPECT_EQ(FileTypesFromFilter("Images (x)|*.dat|Bare||"),
            (std::vector<FileTypeFilter>{{"Images (x) (*.dat)", "*.dat"}, {"Bare (*)", "*"}}));
}

TEST(FileFilter, OnlyAPlainFileNameIsProposed) {
  struct Row {
    std::string name;
    bool plain;
  };
  // Wildcards, either kind of slash and the empty name are refused; spaces and non-ASCII letters
  // are fine. A proposal such as *.dat therefore never reaches the dialog as a file name.
  const Row rows[] = {
      {"fw.dat", true},    {"固件 v2.dat", true}, {"", false},         {"*.dat", false},
      {"fw?.dat", false},  {"dir/fw.dat", false}, {"dir\\fw.dat", false}, {"/", false},
  };
  for (const Row& row : rows) EXPECT_EQ(IsPlainFileName(row.name), row.plain) << row.name;
}

TEST(GuiArguments, OnlySimulateAndRecordAreAccepted) {
  struct Row {
    std::vector<std::string> args;
    bool accepted;
    // No value means no simulation, while an empty string means simulation with an empty plan; the
    // two must not be confused.
    std::optional<std::string> plan;
    // Defaulted so that rows without a recording can leave it out.
    std::optional<std::string> record = std::nullopt;
  };
  // The record file may follow as its own word or after '=', but must not be missing or empty. A
  // plan is accepted only after '=', and "--simulate=" equals the bare option. Giving either
  // option twice is refused.
  const Row rows[] = {
      {{}, true, std::nullopt},
      {{"--simulate"}, true, ""},
      {{"--simulate=fail-at=5"}, true, "fail-at=5"},
      {{"--simulate=drive,usb-frame"}, true, "drive,usb-frame"},
      {{"--simulate=bogus-plan"}, false, std::nullopt},
      {{"--simulate="}, true, ""},
      {{"--simulatex"}, false, std::nullopt},
      {{"--simulate", "--simulate"}, false, std::nullopt},
      {{"-platform", "offscreen"}, false, std::nullopt},
      {{"image.dat"}, false, std::nullopt},
      {{"--record", "run.trace", "--simulate"}, true, "", "run.trace"},
      {{"--simulate=fail-at=2", "--record=run.trace"}, true, "fail-at=2", "run.trace"},
      {{"--record"}, false, std::nullopt},
      {{"--record="}, false, std::nullopt},
      {{"--record", "a", "--record", "b"}, false, std::nullopt},
      {{"--simulate", "bogus"}, false, std::nullopt},  // the plan only follows '='
      {{"--simulate", "drive"}, false, std::nullopt},
  };
  for (const Row& row : rows) {
    std::string error;
    const auto options = ParseGuiArguments(row.args, &error);
    // The first row has no arguments, so its message must not index into the list.
    ASSERT_EQ(options.has_value(), row.accepted) << (row.args.empty() ? "" : row.args[0]);
    if (options) {
      EXPECT_EQ(options->simulatePlan, row.plan);
      EXPECT_EQ(options->recordFile, row.record);
    } else {
      // A refusal has to come with a text for the user.
      EXPECT_FALSE(error.empty());
    }
  }
  // A word after a bare --simulate is told as the plan it was meant to be.
  std::string error;
  EXPECT_FALSE(ParseGuiArguments({"--simulate", "bogus"}, &error));
  // An unknown word is quoted back; a word that is a valid plan gets the spelling with '='
  // suggested instead.
  EXPECT_NE(error.find("unknown simulation plan 'bogus'"), std::string::npos) << error;
  EXPECT_FALSE(ParseGuiArguments({"--simulate", "drive"}, &error));
  EXPECT_NE(error.find("--simulate=drive"), std::string::npos) << error;
}

TEST(UiMailbox, KeepsTheOrderOfTasksAndRunsCallsOfTheUiThreadAtOnce) {
  UiMailbox mailbox;
  std::atomic<int> wakes{0};
  mailbox.SetWake([&] { ++wakes; });
  std::vector<int> order;
  std::thread worker([&] {
    // The index is captured by value because the tasks run later, in Drain, after the loop has
    // ended. The vector needs no lock: only this thread runs the tasks.
    for (int i = 0; i < 3; ++i) mailbox.Post([&order, i] { order.push_back(i); });
  });
  // Joined first, so the worker's three tasks are surely queued before the next post.
  worker.join();
  EXPECT_EQ(wakes.load(), 1);  // woken once, when the queue turned non-empty
  mailbox.Post([&] { order.push_back(3); });  // UI thread, queue not empty: queued behind
  EXPECT_EQ(order.size(), 0u);
  mailbox.Drain();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
  mailbox.Post([&] { order.push_back(4); });  // UI thread, queue empty: at once
  EXPECT_EQ(order.size(), 5u);
  bool ran = false;
  // Run directly: waiting here for a drain would block for good, as this is the thread that
  // drains.
  EXPECT_TRUE(mailbox.Call([&] { ran = true; }));
  EXPECT_TRUE(ran);
}

TEST(UiMailbox, ACallFromAWorkerRunsOnTheUiThreadAndWaits) {
  UiMailbox mailbox;
  const auto ui = std::this_thread::get_id();
  std::thread::id ranOn;
  // The async policy forces a thread of its own; a deferred call would run on this thread inside
  // get() and test nothing.
  auto call = std::async(std::launch::async, [&] { return mailbox.Call([&] { ranOn = std::this_thread::get_id(); }); });
  while (mailbox.PendingCalls() == 0) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(call.wait_for(50ms), std::future_status::timeout);  // waits for the UI thread
  mailbox.Drain();
  // True means that the task ran. Getting the result also makes the worker's call complete before
  // ranOn is compared.
  EXPECT_TRUE(call.get());
  EXPECT_EQ(ranOn, ui);
}

TEST(UiMailbox, CloseReleasesWaitingCallersUnrunButFinishesTheRunningOne) {
  UiMailbox mailbox;
  std::atomic<bool> outerRan{false};
  std::atomic<bool> innerRan{false};
  // Declared outside the task because the result is read after the task has ended, and because
  // destroying such a future blocks until its thread is done.
  std::future<bool> inner;
  auto outer = std::async(std::launch::async, [&] {
    return mailbox.Call([&] {
      // While this task runs (as a modal question would), another caller
      // waits and the window closes.
      inner = std::async(std::launch::async, [&] { return mailbox.Call([&] { innerRan = true; }); });
      while (mailbox.PendingCalls() < 2) std::this_thread::sleep_for(1ms);
      // The running call still counts as pending, so a count of 2 means the second caller has
      // arrived too.
      mailbox.Close();
      // Close itself must release the second caller: this thread is still inside the outer task
      // and can't drain.
      EXPECT_EQ(inner.wait_for(20s), std::future_status::ready);
      outerRan = true;
    });
  });
  while (mailbox.PendingCalls() == 0) std::this_thread::sleep_for(1ms);
  // Runs the outer task here, so the mailbox is closed from within its own drain.
  mailbox.Drain();
  // The outer task had begun before the close, so its caller still learns that it ran.
  EXPECT_TRUE(outer.get());
  EXPECT_TRUE(outerRan.load());
  EXPECT_FALSE(inner.get());
  EXPECT_FALSE(innerRan.load());
  // Once closed, calls are refused on the UI thread as well, where they would otherwise run at
  // once.
  EXPECT_FALSE(mailbox.Call([] {}));
  // A worker gets its refusal at once instead of waiting for a drain that won't come.
  EXPECT_FALSE(std::async(std::launch::async, [&] { return mailbox.Call([] {}); }).get());
  // Released and refused callers must leave the count too.
  EXPECT_EQ(mailbox.PendingCalls(), 0);
}

}  // namespace
}  // namespace kavrix
