/*
 * Passes work between threads through one queue guarded by one mutex. Post and Call add items
 * through QueueLocked, Drain takes them off and runs them, and m_changed wakes the callers waiting
 * in Call. Tasks run with the mutex released, so they may use the mailbox themselves.
 */
#include "app/ui_mailbox.h"

#include <utility>

namespace kavrix {

UiMailbox::UiMailbox() : m_uiThread(std::this_thread::get_id()) {}

UiMailbox::~UiMailbox() {
  // Nobody may still wait on us: release whoever does.
  std::lock_guard lock(m_mutex);
  m_bClosed = true;
  for (auto& item : m_queue) {
    if (auto* call = std::get_if<PendingCall*>(&item)) (*call)->state = PendingCall::State::Cancelled;
  }
  m_queue.clear();
  m_changed.notify_all();
}

void UiMailbox::SetWake(std::function<void()> wake) {
  std::lock_guard lock(m_mutex);
  m_wake = std::move(wake);
  // Items queued while no wake-up was set signalled nobody, and QueueLocked does not signal for a
  // queue that is already non-empty.
  if (m_wake && !m_queue.empty()) m_wake();
}

bool UiMailbox::OnUiThread() const { return std::this_thread::get_id() == m_uiThread; }

void UiMailbox::QueueLocked(Item item) {
  const bool wasEmpty = m_queue.empty();
  m_queue.push_back(std::move(item));
  if (wasEmpty && m_wake) m_wake();
}

void UiMailbox::Post(std::function<void()> fn) {
  if (OnUiThread()) {
    std::unique_lock lock(m_mutex);
    if (m_queue.empty()) {
      lock.unlock();
      fn();
      return;
    }
    QueueLocked(std::move(fn));
    return;
  }
  std::lock_guard lock(m_mutex);
  QueueLocked(std::move(fn));
}

bool UiMailbox::Call(const std::function<void()>& fn) {
  if (OnUiThread()) {
    {
      std::lock_guard lock(m_mutex);
      if (m_bClosed) return false;
      ++m_nCalls;
    }
    fn();
    std::lock_guard lock(m_mutex);
    --m_nCalls;
    m_changed.notify_all();
    return true;
  }
  // The queue holds a bare pointer to this stack object, so the wait below must last until Drain
  // or Close has finished with it.
  PendingCall call{&fn};
  std::unique_lock lock(m_mutex);
  if (m_bClosed) return false;
  ++m_nCalls;
  QueueLocked(&call);
  m_changed.wait(lock, [&] {
    return call.state == PendingCall::State::Done || call.state == PendingCall::State::Cancelled;
  });
  --m_nCalls;
  m_changed.notify_all();
  return call.state == PendingCall::State::Done;
}

void UiMailbox::Drain() {
  for (;;) {
    std::unique_lock lock(m_mutex);
    if (m_queue.empty()) return;
    // Taken off before it runs, so a nested Drain inside the task goes on with the next item
    // instead of running this one twice.
    Item item = std::move(m_queue.front());
    m_queue.pop_front();
    if (auto* post = std::get_if<std::function<void()>>(&item)) {
      lock.unlock();
      (*post)();
      continue;
    }
    PendingCall* call = std::get<PendingCall*>(item);
    call->state = PendingCall::State::Running;
    const std::function<void()>* fn = call->fn;
    lock.unlock();
    (*fn)();
    lock.lock();
    // Last use of call: once the lock is released, the waiting thread may return and end the
    // object's life.
    call->state = PendingCall::State::Done;
    m_changed.notify_all();
  }
}

void UiMailbox::Close() {
  std::lock_guard lock(m_mutex);
  m_bClosed = true;
  for (auto it = m_queue.begin(); it != m_queue.end();) {
    if (auto* call = std::get_if<PendingCall*>(&*it)) {
      (*call)->state = PendingCall::State::Cancelled;
      // Only waiting calls are dropped; posted tasks stay for a later Drain, and a running call
      // has already left the queue.
      it = m_queue.erase(it);
    } else {
      ++it;
    }
  }
  m_changed.notify_all();
}

bool UiMailbox::Closed() const {
  std::lock_guard lock(m_mutex);
  return m_bClosed;
}

int UiMailbox::PendingCalls() const {
  std::lock_guard lock(m_mutex);
  return m_nCalls;
}

}  // namespace kavrix
