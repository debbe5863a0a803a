// CUpdateSession: one firmware update over HID, and the version listener.
// The worker and the listener run on threads owned by the session; both
// hand every report they read to OnDeviceReport.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "device/chid.h"
#include "update/image.h"
#include "update/update_host.h"

namespace kavrix {

inline constexpr int STATE_HEADER_SENT = 1;
inline constexpr int STATE_STREAMING = 2;
inline constexpr int STATE_FINISHING = 4;
inline constexpr std::uint32_t VERSION_PENDING = 0x5A5A5A5A;
inline constexpr std::uint32_t READ_TIMEOUT_OPEN_MS = 200;
inline constexpr std::uint32_t READ_TIMEOUT_STREAMING_MS = 10;
// How long the session listens after the final acknowledgement before it
// sends CMD_END: a failure reply to the last chunk that comes this late
// still ends the update as a failure.
inline constexpr std::chrono::milliseconds FINAL_SETTLE{250};

struct SessionOptions {
  // The worker gives up with UpdateOutcome::Silence when nothing moves the
  // update for this long: no report that moved it, no write of the update
  // request, CMD_START, a chunk or CMD_END. Reports it ignores do not count.
  // Off by default: the window's session polls forever.
  std::optional<std::chrono::milliseconds> silenceLimit;
  // The listening after the final acknowledgement (FINAL_SETTLE).
  std::chrono::milliseconds finalSettle = FINAL_SETTLE;
};

class CUpdateSession {
 public:
  CUpdateSession(CHid& hid, UpdateHost& host, SessionOptions options = {});
  ~CUpdateSession();  // stops and joins both threads
  CUpdateSession(const CUpdateSession&) = delete;
  CUpdateSession& operator=(const CUpdateSession&) = delete;

  // The main window's initial values: fields cleared, m_bDone true,
  // m_dwDeviceVersion VERSION_PENDING, m_nState STATE_FINISHING.
  void Initialise();

  // Starts UpdateThreadProc on the session's worker thread with m_bDone
  // false. The caller has opened the device and disabled the button.
  // False when a worker is still running.
  bool StartUpdateWorker();

  // Starts the version listener unless g_bMassStorageMode is set.
  void StartListener();

  // Stops both threads and joins them. A thread blocked in a host question
  // ends once the host answers it (the host answers Cancel when it closes).
  // While it runs, the threads call the host for nothing but OnOutcome
  // (Stopped), so a host that marshals to its UI thread cannot deadlock
  // against a UI thread waiting here. Called from one of the session's own
  // threads it only requests the stop.
  void Shutdown();

  // True while the update worker thread runs.
  bool WorkerRunning() const;
  // Waits until the worker has ended; false on timeout.
  bool WaitForWorker(std::chrono::milliseconds timeout);
  // Waits until a version reply has been handled or the listener has
  // ended (the receiver vanished, or it was stopped); woken by the reply
  // itself. False on timeout.
  bool WaitForVersion(std::chrono::milliseconds timeout);
  // True while the version listener thread runs.
  bool ListenerRunning() const;
  // True when the listener's last version query could not be written to
  // the receiver (the listener then ends: nothing can answer it).
  bool VersionQueryFailed() const;

  UpdateOutcome Outcome() const;
  std::string DeviceVersionText() const;  // m_strDeviceVersion, guarded
  // The header CMD_START announced in this update: that of the image the
  // user confirmed, whose bytes were sent. Empty before it went out.
  std::optional<IMAGE_HEADER> AnnouncedHeader() const;
  // The section bytes of the image CMD_START announced, from the bytes
  // read when it was confirmed (dwLength of them). Empty before it went
  // out; kept until the next update starts.
  std::optional<std::vector<std::uint8_t>> ConfirmedSection() const;
  // The image as this update read it when the receiver asked for it: what
  // the question named and, once AnnouncedHeader is set, whose bytes were
  // sent. Kept after the update ends (until Initialise); null before an
  // image was read.
  std::shared_ptr<const ImageSnapshot> ChosenImage() const;
  // Why the last chosen file was refused, in the text language, when it is
  // another kind of file; empty otherwise.
  std::string ImageRefusal() const;

  // --- the session's operations ---
  void UpdateThreadProc(std::stop_token stop);
  void ListenerThreadProc(std::stop_token stop);
  void OnDeviceReport(std::span<const std::uint8_t> report);
  bool SelectImageAndStart();
  void OnCommandReply(std::span<const std::uint8_t> body);
  void StopSession();
  void FailSession(UpdateOutcome why);
  void RefreshUpdateButton();

  // --- the record (read by tests and front ends) ---
  std::atomic<bool> m_bDone{true};
  std::atomic<std::uint32_t> m_dwDeviceVersion{VERSION_PENDING};
  std::atomic<int> m_nState{STATE_FINISHING};
  std::atomic<std::uint32_t> m_dwBytesSent{0};
  std::atomic<std::uint32_t> m_dwTotal{0};

 private:
  // The image, the thread lifecycles and the guarded text; see update_session.cpp.
  struct Impl;
  enum class PassResult { Report, NoReport, Gone };
  // What one thread's loop remembers between its passes: when its last
  // silent pass ended (empty after a report).
  struct PassClock {
    std::optional<std::chrono::steady_clock::time_point> lastQuiet;
  };
  // What the reports already waiting held.
  enum class Queued { Clear, Notice, Ended };

  // One read of the calling thread's loop: a report is dispatched, none is
  // answered with FRAME_POLL (after a pause when the read did not wait).
  PassResult ReadPass(std::uint8_t* buffer, std::stop_token stop, PassClock& clock);
  // Takes the reports that are already waiting, without waiting. Called
  // just before a write the receiver will answer (CMD_START, each chunk,
  // CMD_END): they were sent before it, so none of them answers it. A
  // surplus acknowledgement is a duplicate and moves nothing; a failure
  // or rejection fails the update (Ended), as does the receiver's
  // vanishing; a completion notice is reported as Notice.
  Queued TakeQueued();
  // After the final acknowledgement: listens for finalSettle for a
  // failure reply to the last chunk that the host may have run ahead of
  // (a duplicate acknowledgement that came late), then takes what waits.
  Queued SettleBeforeEnd();
  // One report that came out of turn (TakeQueued, SettleBeforeEnd).
  Queued HandleOutOfTurn(std::span<const std::uint8_t> report);
  // Continues after TakeQueued: true when the update goes on; a queued
  // completion notice ends it here as the notice does.
  bool ProceedAfterQueued();
  // Reads one 32-byte chunk and sends it; false (and the session failed)
  // when the image ends before its section does (ShortImage) or the
  // write fails (WriteFailed).
  bool SendNextChunk();
  // An update is running: from the start of the worker (m_bDone false)
  // until it ends, fails or is stopped. The one test every handler uses.
  bool UpdateRunning() const;
  // Passes a write's result through; a failed write ends a running update
  // at once (UpdateOutcome::WriteFailed).
  bool Written(bool written);
  // Records how the update ended and tells the host, once per update.
  void ReportOutcome(UpdateOutcome outcome);
  bool SilenceExceeded(std::chrono::steady_clock::time_point now) const;
  // The update moved (a write that asks the receiver something, an
  // answer from the user): the silence limit counts from here.
  void NoteActivity();
  void CompleteSuccess(bool byNotice);
  void ListenerMain(std::stop_token stop);

  std::unique_ptr<Impl> m_impl;
  CHid& m_hid;
  UpdateHost& m_host;
  SessionOptions m_options;
};

}  // namespace kavrix
