#include "app/platform/power_inhibitor.h"

namespace kavrix {

InhibitingHost::InhibitingHost(UpdateHost& inner, PowerInhibitor* inhibitor, InhibitNote note)
    : ForwardingHost(inner), m_inhibitor(inhibitor), m_note(std::move(note)) {}

InhibitingHost::~InhibitingHost() { End(); }

void InhibitingHost::Begin() {
  if (m_inhibitor == nullptr) return;
  std::string why;
  std::string what;
  {
    std::lock_guard lock(m_mutex);
    if (m_held) return;
    m_held = m_inhibitor->Acquire(&why);
    if (m_held) {
      what = "taken";
    } else if (!m_toldUnavailable) {
      m_toldUnavailable = true;
      what = "unavailable";
    }
  }
  if (!what.empty() && m_note) m_note(what, why);
}

void InhibitingHost::End() {
  {
    std::lock_guard lock(m_mutex);
    if (!m_held) return;
    m_inhibitor->Release();
    m_held = false;
  }
  if (m_note) m_note("released", {});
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
  if (mode == PROMPT_OKCANCEL && result == IDOK) Begin();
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
