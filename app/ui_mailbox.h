// UiMailbox: how worker threads reach the user-interface thread. Tasks
// are queued here, under our own lock, and the UI thread runs them when
// its event loop calls Drain; the toolkit only carries a data-free
// "drain now" wake-up. A blocking Call made on the UI thread itself runs
// at once, never waiting on its own thread.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <variant>

namespace kavrix {

class UiMailbox {
 public:
  // Constructed on the UI thread; that thread is the one Drain runs on.
  UiMailbox();
  ~UiMailbox();
  UiMailbox(const UiMailbox&) = delete;
  UiMailbox& operator=(const UiMailbox&) = delete;

  // The function that asks the UI thread to call Drain soon. It is called
  // from any thread, under the mailbox's lock, only when the queue turns
  // non-empty. An empty function detaches the wake-up.
  void SetWake(std::function<void()> wake);

  bool OnUiThread() const;

  // Runs fn on the UI thread, later; never blocks. On the UI thread with
  // nothing queued, fn runs at once (so the order of tasks is kept).
  void Post(std::function<void()> fn);

  // Runs fn on the UI thread and waits until it has run; on the UI thread
  // it runs at once. False, with fn not run, once Close was called (also
  // for a caller already waiting when Close comes).
  bool Call(const std::function<void()>& fn);

  // UI thread: runs the tasks queued now, oldest first. Tasks may open
  // nested event loops that drain again.
  void Drain();

  // UI thread: refuses every later Call and releases the callers waiting
  // in one. A Call whose task is already running finishes normally.
  void Close();
  bool Closed() const;

  // Callers blocked in Call right now (queued or running).
  int PendingCalls() const;

 private:
  struct PendingCall {
    const std::function<void()>* fn;
    enum class State { Queued, Running, Done, Cancelled } state = State::Queued;
  };
  using Item = std::variant<std::function<void()>, PendingCall*>;

  void QueueLocked(Item item);

  const std::thread::id m_uiThread;
  mutable std::mutex m_mutex;
  std::condition_variable m_changed;
  std::deque<Item> m_queue;
  std::function<void()> m_wake;
  bool m_bClosed = false;
  int m_nCalls = 0;
};

}  // namespace kavrix
