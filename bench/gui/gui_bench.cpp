// Figures for the way worker threads reach the window: posted control
// updates per second, the round trip of a question, and a whole 64 KiB
// update through the presenter against the receiver emulator (answers at
// once), with a view that only records.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "app/ui_mailbox.h"
#include "app/update_dlg.h"
#include "device/sim/receiver_emulator.h"
#include "device/sim/sim_drive_list.h"
#include "ui/prompt_dlg.h"

namespace kavrix {
namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

class CountingView : public UpdateView {
 public:
  void RequestDrain() override {}
  void SetCaption(const std::string&) override {}
  void SetGuideText(const std::string&) override {}
  void SetButtonEnabled(bool) override { ++updates; }
  void SetVersionText(const std::string&) override { ++updates; }
  void SetProgressRange(int, int) override {}
  void SetProgress(int) override { ++updates; }
  void SetAccessHint(bool) override {}
  void SetStatusText(const std::string&) override {}
  void StartTimer(int) override {}
  std::optional<ScreenRect> WindowRect() const override { return ScreenRect{100, 100, 476, 343}; }
  ScreenSize PrimaryScreenSize() const override { return {1920, 1080}; }
  int RunPrompt(const CPromptDlg&) override { return IDOK; }
  void RunMessageBox(const std::string&, const std::string&) override { done = true; }
  std::optional<std::filesystem::path> RunFileDialog(const FileDialogRequest&) override { return image; }
  void CancelQuestions() override {}
  void RunModal() override {}
  void EndModal() override {}
  std::filesystem::path image;
  long updates = 0;
  bool done = false;
};

void BenchPosts() {
  UiMailbox mailbox;
  constexpr int kPosts = 200000;
  std::atomic<bool> finished{false};
  long ran = 0;
  const auto start = Clock::now();
  std::thread worker([&] {
    for (int i = 0; i < kPosts; ++i) mailbox.Post([&ran] { ++ran; });
    finished = true;
  });
  while (!finished.load() || ran < kPosts) mailbox.Drain();
  worker.join();
  const double s = Seconds(Clock::now() - start);
  std::printf("posted updates: %d in %.3f s, %.0f per second\n", kPosts, s, kPosts / s);
}

void BenchCalls() {
  UiMailbox mailbox;
  constexpr int kCalls = 5000;
  std::atomic<bool> finished{false};
  std::vector<double> micros;
  micros.reserve(kCalls);
  std::thread worker([&] {
    for (int i = 0; i < kCalls; ++i) {
      const auto t = Clock::now();
      mailbox.Call([] {});
      micros.push_back(Seconds(Clock::now() - t) * 1e6);
    }
    finished = true;
  });
  while (!finished.load()) mailbox.Drain();
  worker.join();
  std::sort(micros.begin(), micros.end());
  std::printf("question round trip (UI thread spinning): median %.1f us, 99th %.1f us over %d\n",
              micros[micros.size() / 2], micros[micros.size() * 99 / 100], kCalls);
}

void BenchUpdate() {
  const auto dir = std::filesystem::temp_directory_path() / "kavrix-gui-bench";
  std::filesystem::create_directories(dir);
  constexpr std::uint32_t kSection = 64 * 1024;
  std::vector<char> bytes(512 + 28 + kSection, 0);
  bytes[512] = 123;
  bytes[520] = 0;
  bytes[521] = 0;
  bytes[522] = 1;  // section length 0x10000, little-endian
  const auto image = dir / "bench.dat";
  std::ofstream(image, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));

  auto emulator = std::make_shared<sim::ReceiverEmulator>();
  auto ports = sim::MakeSimPortOpener(emulator);
  auto devices = sim::MakeSimEnumerator(emulator);
  auto drives = sim::MakeSimDriveList(emulator, dir);
  CountingView view;
  view.image = image;
  CUpdateDlg dlg(*ports, *devices, nullptr, *drives);
  dlg.Create(view);
  const auto start = Clock::now();
  dlg.OnBnClickedUsbUpdate();
  while (!view.done && Seconds(Clock::now() - start) < 120) {
    dlg.DrainUiTasks();
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  const double s = Seconds(Clock::now() - start);
  dlg.Destroy();
  std::printf("64 KiB update through the presenter: %s in %.3f s (%.0f KiB/s), %ld view updates\n",
              view.done ? "done" : "NOT DONE", s, 64 / s, view.updates);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace kavrix

int main() {
  kavrix::BenchPosts();
  kavrix::BenchCalls();
  kavrix::BenchUpdate();
  return 0;
}
