#include "app/platform/power_inhibitor.h"

namespace kavrix {

InhibitingHost::InhibitingHost(UpdateHost& inner, PowerInhibitor* inhibitor, InhibitNote note)
    : ForwardingHost(inner), m_inhibitor(inhibitor), m_note(std::move(note)) {}

InhibitingHost::~InhibitingHost() {
  End();
  {
    std::lock_guard lock(m_mutex);
    m_quit = true;
  }
  m_changed.notify_all();
  // Waits for a lock request still under way (the inhibitor bounds it).
  if (m_thread.joinable()) m_thread.join();
}

void InhibitingHost::Run(std::unique_lock<std::mutex>& lock, Op op) {
  if (!m_thread.joinable()) m_thread = std::thread([this] { ThreadMain(); });
  m_ops.push_back(op);
  const std::uint64_t ticket = ++m_posted;
  m_changed.notify_all();
  m_changed.wait(lock, [&] { return m_done >= ticket || m_stopWaiting; });
}

void InhibitingHost::ThreadMain() {
  std::unique_lock lock(m_mutex);
  for (;;) {
    m_changed.wait(lock, [&] { return !m_ops.empty() || m_quit; });
    if (m_ops.empty()) return;
    const Op op = m_ops.front();
    m_ops.pop_front();
    std::string what;
    std::string why;
    lock.unlock();
    if (op == Op::Acquire) {
      const bool held = m_inhibitor->Acquire(&why);
      lock.lock();
      m_held = held;
      if (!held && m_ops.empty()) m_wanted = false;  // a later Begin tries again
      if (held) {
        what = "taken";
      } else if (!m_toldUnavailable) {
        m_toldUnavailable = true;
        what = "unavailable";
      }
    } else {
      lock.lock();
      const bool held = m_held;
      lock.unlock();
      if (held) m_inhibitor->Release();
      lock.lock();
      m_held = false;
      if (held) what = "released";
    }
    if (!what.empty() && m_note) {
      lock.unlock();
      m_note(what, op == Op::Acquire && what != "taken" ? why : std::string());
      lock.lock();
    }
    ++m_done;
    m_changed.notify_all();
  }
}

bool InhibitingHost::Begin() {
  std::unique_lock lock(m_mutex);
  if (m_inhibitor != nullptr && !m_wanted && !m_stopWaiting) {
    m_wanted = true;
    Run(lock, Op::Acquire);
  }
  return !m_stopWaiting;
}

void InhibitingHost::End() {
  if (m_inhibitor == nullptr) return;
  std::unique_lock lock(m_mutex);
  if (!m_wanted) return;
  m_wanted = false;
  Run(lock, Op::Release);
}

void InhibitingHost::StopWaiting() {
  {
    std::lock_guard lock(m_mutex);
    m_stopWaiting = true;
  }
  m_changed.notify_all();
}

void InhibitingHost::ExpectCopy() {
  std::lock_guard lock(m_mutex);
  m_copyExpected = true;
}

bool InhibitingHost::Held() const {
  std::lock_guard lock(m_mutex);
  return m_held;
}

// The engine speaks to the user during a transfer only once it has ended
// (success, failure): the lock goes before the message waits for a reader.
int InhibitingHost::ShowPrompt(const std::string& text, int mode) {
  if (mode == PROMPT_OK) End();
  const int result = Inner().ShowPrompt(text, mode);
  // The confirmation: CMD_START goes out next, and the transfer with it.
  // A stop that came while the lock was asked for is the answer: Cancel.
  if (mode == PROMPT_OKCANCEL && result == IDOK && !Begin()) return IDCANCEL;
  return result;
}

void InhibitingHost::ShowMessageBox(const std::string& text, const std::string& caption) {
  End();
  Inner().ShowMessageBox(text, caption);
}

std::optional<std::filesystem::path> InhibitingHost::ChooseImageFile(
    const std::string& filter, const std::filesystem::path& initialDirectory,
    const std::string& initialName) {
  std::optional<std::filesystem::path> chosen =
      Inner().ChooseImageFile(filter, initialDirectory, initialName);
  bool copyStarts = false;
  {
    std::lock_guard lock(m_mutex);
    copyStarts = chosen.has_value() && m_copyExpected;
    m_copyExpected = false;
  }
  if (copyStarts) Begin();
  return chosen;
}

void InhibitingHost::OnOutcome(UpdateOutcome outcome) {
  // Released before the inner host hears of it, so that whatever the front
  // end does next (a message, the process's exit) finds the machine free.
  {
    std::lock_guard lock(m_mutex);
    m_copyExpected = false;
  }
  End();
  Inner().OnOutcome(outcome);
}

}  // namespace kavrix
