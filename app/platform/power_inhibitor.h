// Keeping the machine awake while the receiver is being written: a seam
// with one implementation per platform (logind on Linux), and an
// UpdateHost decorator that holds the lock from the start of a transfer
// until the engine tells how it ended.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "update/forwarding_host.h"

namespace kavrix {

class PowerInhibitor {
 public:
  virtual ~PowerInhibitor() = default;

  // Blocks sleep, shutdown and idle until Release. True when the lock is
  // held; otherwise *why (when given) says why not, and nothing else
  // changes: an update goes on without it.
  virtual bool Acquire(std::string* why) = 0;

  // Lets go of the lock; does nothing when none is held.
  virtual void Release() = 0;
};

// The platform's inhibitor: logind's Inhibit over the system bus on Linux.
std::unique_ptr<PowerInhibitor> MakePowerInhibitor();

// For a program without a window of its own (the command-line tool): an
// inhibitor that holds `inner` (may be null) and, on Windows, also refuses a
// logoff or restart while held, from a hidden window of its own that
// answers WM_QUERYENDSESSION with FALSE and registers the reason
// (IDS_SHUTDOWN_BLOCK_REASON) meanwhile. Elsewhere it is `inner` alone
// (logind's lock already covers shutdown). Acquire is true when `inner`
// was taken, or when there is none and the refusal is in place.
std::unique_ptr<PowerInhibitor> MakeShutdownRefusingInhibitor(PowerInhibitor* inner);

// What the decorator tells its owner about the lock (for verbose output and
// traces): "taken", "released", or "unavailable" with the reason.
using InhibitNote = std::function<void(const std::string& what, const std::string& detail)>;

// An UpdateHost that forwards every call to the inner host and holds the
// inhibitor while a transfer runs: taken when the user confirms an update
// (an OK to the OK/Cancel question), when a copy's image is chosen
// (ExpectCopy) or when Begin is called, released as soon as the transfer ends:
// at the message that tells its end (shown while the machine is free
// again), at the outcome, on End, and at the latest when the decorator goes.
//
// The inhibitor is only ever called on a thread of the decorator's own:
// the lock is taken and let go on that one thread whichever threads start
// and end the update (on Windows the execution state belongs to a thread),
// and a slow lock service never holds up the caller's thread beyond the
// inhibitor's own bound, nor at all once StopWaiting was called.
class InhibitingHost : public ForwardingHost {
 public:
  // inhibitor may be null (no lock is ever taken).
  InhibitingHost(UpdateHost& inner, PowerInhibitor* inhibitor, InhibitNote note = {});
  ~InhibitingHost() override;  // lets go of the lock and ends its thread
  InhibitingHost(const InhibitingHost&) = delete;
  InhibitingHost& operator=(const InhibitingHost&) = delete;

  // Both wait until the inhibitor has answered (or StopWaiting was called).
  // Begin is false once StopWaiting was called: the run is being stopped.
  bool Begin();
  void End();
  bool Held() const;
  // The next image chosen starts a copy (which asks no question): the lock
  // is taken as soon as the file is chosen.
  void ExpectCopy();
  // From now on Begin and End hand their work to the decorator's thread
  // and return at once (a run being stopped: Ctrl-C, the window closing),
  // and a confirmation not yet through its lock request becomes Cancel:
  // nothing is started once the owner stops the run. Callable from any
  // thread.
  void StopWaiting();

  int ShowPrompt(const std::string& text, int mode) override;
  void ShowMessageBox(const std::string& text, const std::string& caption) override;
  std::optional<std::filesystem::path> ChooseImageFile(const std::string& filter,
                                                       const std::filesystem::path& initialDirectory,
                                                       const std::string& initialName) override;
  void OnOutcome(UpdateOutcome outcome) override;

 private:
  enum class Op { Acquire, Release };
  // Queues op for the thread (started on first use) and waits for it
  // unless StopWaiting was called.
  void Run(std::unique_lock<std::mutex>& lock, Op op);
  void ThreadMain();

  PowerInhibitor* m_inhibitor;
  InhibitNote m_note;
  mutable std::mutex m_mutex;
  std::condition_variable m_changed;
  std::deque<Op> m_ops;
  std::uint64_t m_posted = 0;  // ops queued so far
  std::uint64_t m_done = 0;    // ops carried out so far
  bool m_quit = false;
  bool m_stopWaiting = false;
  bool m_held = false;    // the inhibitor holds the lock
  bool m_wanted = false;  // held once the queued ops are done (Begin, not End, came last)
  bool m_copyExpected = false;
  bool m_toldUnavailable = false;  // the reason is told once, not per update
  std::thread m_thread;
};

}  // namespace kavrix
