// An UpdateHost that passes every call on to another one: the base of the
// decorators that add something around a front end's host (the sleep lock,
// the trace) and override only the calls they add to.
#pragma once

#include "update/update_host.h"

namespace kavrix {

class ForwardingHost : public UpdateHost {
 public:
  explicit ForwardingHost(UpdateHost& inner) : m_inner(inner) {}

  void EnableUpdate(bool enable) override { m_inner.EnableUpdate(enable); }
  void ShowVersion(bool present) override { m_inner.ShowVersion(present); }
  void SetVersionLabel(const std::string& text) override { m_inner.SetVersionLabel(text); }
  void SetProgress(int position, std::uint32_t bytesSent, std::uint32_t total) override {
    m_inner.SetProgress(position, bytesSent, total);
  }
  int ShowPrompt(const std::string& text, int mode) override { return m_inner.ShowPrompt(text, mode); }
  void ShowMessageBox(const std::string& text, const std::string& caption) override {
    m_inner.ShowMessageBox(text, caption);
  }
  std::optional<std::filesystem::path> ChooseImageFile(const std::string& filter,
                                                       const std::filesystem::path& initialDirectory,
                                                       const std::string& initialName) override {
    return m_inner.ChooseImageFile(filter, initialDirectory, initialName);
  }
  void OnOutcome(UpdateOutcome outcome) override { m_inner.OnOutcome(outcome); }

 protected:
  UpdateHost& Inner() const { return m_inner; }

 private:
  UpdateHost& m_inner;
};

}  // namespace kavrix
