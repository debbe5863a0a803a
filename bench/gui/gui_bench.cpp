// Figures for the way worker threads reach the window: posted control
// updates per second, the round trip of a question, and a whole 64 KiB
// update through the presenter against the receiver emulator (answers at
// once), with a view that only records. Then, when the Qt window is built,
// its start-up beside a bare Qt Widgets dialog of the same size (label,
// progress bar, button): time from fork to the first paint and peak RSS,
// in English and in Chinese, over alternating pairs of child processes;
// then the window's very first start (no base units kept yet) beside it.
//
// Usage: bench_gui [pairs]   (default 12)
#if defined(KAVRIX_BENCH_GUI_WINDOW) && defined(KAVRIX_BENCH_GUI_PEER)
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <string>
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
  void WithdrawPrompt(const CPromptDlg&) override {}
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

#if defined(KAVRIX_BENCH_GUI_WINDOW) && defined(KAVRIX_BENCH_GUI_PEER)
struct Startup {
  bool ok = false;
  double paintMs = 0;
  double rssMb = 0;
  double cpuMs = 0;  // user + system
  int width = 0;
  int height = 0;
};

// The window keeps its template font's base units in the user's cache;
// the children get a private one (XDG_CACHE_HOME) so that the runs neither
// depend on nor touch the home directory's.
std::string g_cacheHome;

// Runs one child with the language's environment; times fork to its
// "painted W H" line, and takes its peak RSS from wait4.
Startup RunChild(const std::vector<std::string>& argv, const char* lang) {
  Startup result;
  int fds[2];
  if (::pipe(fds) != 0) return result;
  const auto start = Clock::now();
  const pid_t pid = ::fork();
  if (pid < 0) return result;
  if (pid == 0) {
    ::dup2(fds[1], STDOUT_FILENO);
    ::close(fds[0]);
    ::close(fds[1]);
    std::freopen("/dev/null", "w", stderr);
    ::unsetenv("LC_ALL");
    ::unsetenv("LC_MESSAGES");
    ::setenv("LANG", lang, 1);
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    if (!g_cacheHome.empty()) ::setenv("XDG_CACHE_HOME", g_cacheHome.c_str(), 1);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  std::string out;
  char buf[256];
  for (;;) {
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    if (out.find('\n') != std::string::npos) break;
  }
  const auto painted = Clock::now();
  ::close(fds[0]);
  int status = 0;
  rusage ru{};
  ::wait4(pid, &status, 0, &ru);
  if (std::sscanf(out.c_str(), "painted %d %d", &result.width, &result.height) == 2) {
    result.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
  result.paintMs = Seconds(painted - start) * 1000;
  result.rssMb = static_cast<double>(ru.ru_maxrss) / 1024.0;
  result.cpuMs = (static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e6 +
                  static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec)) / 1000.0;
  return result;
}

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

bool BenchStartup(int pairs) {
  struct Language {
    const char* name;
    const char* lang;
  };
  const Language languages[] = {{"English", "C.UTF-8"}, {"Chinese", "zh_CN.UTF-8"}};
  std::printf("\nstart-up to the first paint (QT_QPA_PLATFORM=%s), %d alternating pairs;\n"
              "ratio = median of the paired ratios window/peer (goal <= 1.2)\n",
              std::getenv("QT_QPA_PLATFORM") ? std::getenv("QT_QPA_PLATFORM") : "offscreen", pairs);
  std::printf("  %-26s %10s %10s %8s\n", "", "window", "peer", "ratio");
  bool ok = true;
  const auto cache = std::filesystem::temp_directory_path() / ("kavrix-gui-bench-cache-" + std::to_string(::getpid()));
  g_cacheHome = cache.string();
  const auto forgetUnits = [&cache] { std::filesystem::remove_all(cache); };
  for (const Language& language : languages) {
    forgetUnits();
    // The window's size, and one untimed run of each (page cache).
    const Startup first = RunChild({KAVRIX_BENCH_GUI_WINDOW}, language.lang);
    if (!first.ok) {
      std::printf("  %s: the window did not start\n", language.name);
      ok = false;
      continue;
    }
    const std::vector<std::string> peer = {KAVRIX_BENCH_GUI_PEER, std::to_string(first.width),
                                           std::to_string(first.height)};
    RunChild(peer, language.lang);
    // Pair i: the window first on even pairs, the peer first on odd ones.
    const auto runPair = [&](int i, Startup& w, Startup& p) {
      if (i % 2 == 0) {
        w = RunChild({KAVRIX_BENCH_GUI_WINDOW}, language.lang);
        p = RunChild(peer, language.lang);
      } else {
        p = RunChild(peer, language.lang);
        w = RunChild({KAVRIX_BENCH_GUI_WINDOW}, language.lang);
      }
      if (!w.ok || !p.ok) ok = false;
      return w.ok && p.ok;
    };
    std::vector<double> wPaint, pPaint, rPaint, wRss, pRss, rRss, wCpu, pCpu, rCpu;
    for (int i = 0; i < pairs; ++i) {
      Startup w, p;
      if (!runPair(i, w, p)) continue;
      wPaint.push_back(w.paintMs);
      pPaint.push_back(p.paintMs);
      rPaint.push_back(w.paintMs / p.paintMs);
      wRss.push_back(w.rssMb);
      pRss.push_back(p.rssMb);
      rRss.push_back(w.rssMb / p.rssMb);
      wCpu.push_back(w.cpuMs);
      pCpu.push_back(p.cpuMs);
      rCpu.push_back(w.cpuMs / p.cpuMs);
    }
    std::printf("  %-26s %10.1f %10.1f %8.3f\n",
                (std::string(language.name) + ": first paint (ms)").c_str(), Median(wPaint),
                Median(pPaint), Median(rPaint));
    std::printf("  %-26s %10.1f %10.1f %8.3f\n",
                (std::string(language.name) + ": CPU to paint (ms)").c_str(), Median(wCpu),
                Median(pCpu), Median(rCpu));
    std::printf("  %-26s %10.1f %10.1f %8.3f\n",
                (std::string(language.name) + ": peak RSS (MB)").c_str(), Median(wRss),
                Median(pRss), Median(rRss));
    std::printf("  %-26s %4dx%d\n", (std::string(language.name) + ": window size").c_str(),
                first.width, first.height);

    // The very first start, before the template's units are kept: the
    // window measures the template face (in English the only time it loads
    // a CJK face).
    std::vector<double> cPaint, cRss, cRatioPaint, cRatioRss;
    for (int i = 0; i < pairs; ++i) {
      Startup w, p;
      forgetUnits();
      if (!runPair(i, w, p)) continue;
      cPaint.push_back(w.paintMs);
      cRss.push_back(w.rssMb);
      cRatioPaint.push_back(w.paintMs / p.paintMs);
      cRatioRss.push_back(w.rssMb / p.rssMb);
    }
    std::printf("  %-26s %10.1f %10s %8.3f\n", (std::string(language.name) + ": 1st start paint").c_str(),
                Median(cPaint), "", Median(cRatioPaint));
    std::printf("  %-26s %10.1f %10s %8.3f\n", (std::string(language.name) + ": 1st start RSS").c_str(),
                Median(cRss), "", Median(cRatioRss));
  }
  forgetUnits();
  g_cacheHome.clear();
  return ok;
}
#endif

}  // namespace
}  // namespace kavrix

int main(int argc, char** argv) {
  kavrix::BenchPosts();
  kavrix::BenchCalls();
  kavrix::BenchUpdate();
#if defined(KAVRIX_BENCH_GUI_WINDOW) && defined(KAVRIX_BENCH_GUI_PEER)
  const int pairs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 12;
  if (!kavrix::BenchStartup(pairs)) return 1;
#else
  (void)argc;
  (void)argv;
#endif
  return 0;
}
