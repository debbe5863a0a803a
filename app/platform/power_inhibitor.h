// Keeping the machine awake while the receiver is being written: a seam
// with one implementation per platform (logind on Linux), and an
// UpdateHost decorator that holds the lock from the start of a transfer
// until the engine tells how it ended.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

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
class InhibitingHost : public ForwardingHost {
 public:
  // inhibitor may be null (no lock is ever taken).
  InhibitingHost(UpdateHost& inner, PowerInhibitor* inhibitor, InhibitNote note = {});
  ~InhibitingHost() override;
  InhibitingHost(const InhibitingHost&) = delete;
  InhibitingHost& operator=(const InhibitingHost&) = delete;

  void Begin();
  void End();
  bool Held() const;
  // The next image chosen starts a copy (which asks no question): the lock
  // is taken as soon as the file is chosen.
  void ExpectCopy();

  int ShowPrompt(const std::string& text, int mode) override;
  void ShowMessageBox(const std::string& text, const std::string& caption) override;
  std::optional<std::filesystem::path> ChooseImageFile(const std::string& filter,
                                                       const std::filesystem::path& initialDirectory,
                                                       const std::string& initialName) override;
  void OnOutcome(UpdateOutcome outcome) override;

 private:
  PowerInhibitor* m_inhibitor;
  InhibitNote m_note;
  mutable std::mutex m_mutex;
  bool m_held = false;
  bool m_copyExpected = false;
  bool m_toldUnavailable = false;  // the reason is told once, not per update
};

}  // namespace kavrix
