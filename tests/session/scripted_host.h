// A front end for tests: it answers the file choice and the prompts from a
// script and keeps everything the engine asked of it. Thread-safe; every
// call may come from the session's threads.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "update/update_host.h"

namespace kavrix::test {

struct PromptCall {
  std::string text;
  int mode = PROMPT_OK;
};

struct MessageBoxCall {
  std::string text;
  std::string caption;
};

struct FileChoiceCall {
  std::string filter;
  std::filesystem::path initialDirectory;
  std::string initialName;
  std::thread::id thread;
};

class ScriptedHost : public UpdateHost {
 public:
  // --- the script ---
  void ChooseFile(std::optional<std::filesystem::path> file) {
    std::lock_guard lock(m_mutex);
    m_file = std::move(file);
  }
  // Answers for the OK/Cancel questions, in order; IDOK once they run out.
  void AnswerQuestions(std::deque<int> answers) {
    std::lock_guard lock(m_mutex);
    m_answers = std::move(answers);
  }
  // Runs inside ChooseImageFile, before it answers (to hold a run open).
  void OnFileChoice(std::function<void()> hook) {
    std::lock_guard lock(m_mutex);
    m_fileHook = std::move(hook);
  }
  // Runs inside ShowPrompt for an OK/Cancel question, before it is
  // answered, outside the host's lock (to change things while it is open).
  void OnQuestion(std::function<void()> hook) {
    std::lock_guard lock(m_mutex);
    m_questionHook = std::move(hook);
  }
  // Runs inside ShowPrompt for a prompt with OK only (an outcome's
  // message), before it is answered, outside the host's lock.
  void OnMessagePrompt(std::function<void()> hook) {
    std::lock_guard lock(m_mutex);
    m_messageHook = std::move(hook);
  }
  // Runs inside SetProgress, outside the host's lock.
  void OnProgress(std::function<void(int)> hook) {
    std::lock_guard lock(m_mutex);
    m_progressHook = std::move(hook);
  }

  // --- UpdateHost ---
  void EnableUpdate(bool enable) override {
    std::lock_guard lock(m_mutex);
    m_enabled = enable;
    ++m_enableCalls;
  }
  void ShowVersion(bool present) override {
    std::lock_guard lock(m_mutex);
    m_versionShown = present;
  }
  void SetVersionLabel(const std::string& text) override {
    std::lock_guard lock(m_mutex);
    m_versionLabels.push_back(text);
    m_changed.notify_all();
  }
  void SetProgress(int position, std::uint32_t, std::uint32_t) override {
    std::function<void(int)> hook;
    {
      std::lock_guard lock(m_mutex);
      m_progress.push_back(position);
      hook = m_progressHook;
    }
    if (hook) hook(position);
  }
  int ShowPrompt(const std::string& text, int mode) override {
    {
      std::function<void()> hook;
      {
        std::lock_guard lock(m_mutex);
        hook = mode == PROMPT_OKCANCEL ? m_questionHook : m_messageHook;
      }
      if (hook) hook();
    }
    std::lock_guard lock(m_mutex);
    m_prompts.push_back({text, mode});
    if (mode != PROMPT_OKCANCEL || m_answers.empty()) return IDOK;
    const int answer = m_answers.front();
    m_answers.pop_front();
    return answer;
  }
  void ShowMessageBox(const std::string& text, const std::string& caption) override {
    std::lock_guard lock(m_mutex);
    m_messageBoxes.push_back({text, caption});
  }
  std::optional<std::filesystem::path> ChooseImageFile(const std::string& filter,
                                                       const std::filesystem::path& dir,
                                                       const std::string& name) override {
    std::function<void()> hook;
    {
      std::lock_guard lock(m_mutex);
      m_fileChoices.push_back({filter, dir, name, std::this_thread::get_id()});
      hook = m_fileHook;
    }
    if (hook) hook();
    std::lock_guard lock(m_mutex);
    return m_file;
  }
  void OnOutcome(UpdateOutcome outcome) override {
    std::lock_guard lock(m_mutex);
    m_outcomes.push_back(outcome);
    m_changed.notify_all();
  }

  // --- what happened ---
  std::vector<PromptCall> Prompts() const { return Get(m_prompts); }
  std::vector<MessageBoxCall> MessageBoxes() const { return Get(m_messageBoxes); }
  std::vector<FileChoiceCall> FileChoices() const { return Get(m_fileChoices); }
  std::vector<int> Progress() const { return Get(m_progress); }
  std::vector<std::string> VersionLabels() const { return Get(m_versionLabels); }
  std::vector<UpdateOutcome> Outcomes() const { return Get(m_outcomes); }
  std::optional<bool> Enabled() const { return Get(m_enabled); }
  std::optional<bool> VersionShown() const { return Get(m_versionShown); }

  // The messages the user saw: prompt texts and message-box texts.
  std::vector<std::string> Messages() const {
    std::lock_guard lock(m_mutex);
    std::vector<std::string> all;
    for (const auto& p : m_prompts) all.push_back(p.text);
    for (const auto& m : m_messageBoxes) all.push_back(m.text);
    return all;
  }

  bool WaitForVersionLabel(std::chrono::milliseconds timeout) {
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, timeout, [this] { return !m_versionLabels.empty(); });
  }

 private:
  template <typename T>
  T Get(const T& value) const {
    std::lock_guard lock(m_mutex);
    return value;
  }

  mutable std::mutex m_mutex;
  std::condition_variable m_changed;
  std::optional<std::filesystem::path> m_file;
  std::deque<int> m_answers;
  std::function<void()> m_fileHook;
  std::function<void()> m_questionHook;
  std::function<void()> m_messageHook;
  std::function<void(int)> m_progressHook;

  std::optional<bool> m_enabled;
  int m_enableCalls = 0;
  std::optional<bool> m_versionShown;
  std::vector<std::string> m_versionLabels;
  std::vector<int> m_progress;
  std::vector<PromptCall> m_prompts;
  std::vector<MessageBoxCall> m_messageBoxes;
  std::vector<FileChoiceCall> m_fileChoices;
  std::vector<UpdateOutcome> m_outcomes;
};

}  // namespace kavrix::test
