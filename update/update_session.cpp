#include "update/update_session.h"

#include <algorithm>
#include <condition_variable>
#include <system_error>

#include "device/device_globals.h"
#include "text/format.h"
#include "text/lang.h"
#include "protocol/frames.h"

namespace kavrix {

namespace {

constexpr std::size_t REPORT_BUFFER_SIZE = 64;  // each thread's own report buffer
constexpr std::size_t REPORT_DATA_SIZE = 63;    // what ReadHid hands over after the report ID
constexpr std::chrono::milliseconds MIN_IDLE_PAUSE{10};

using Clock = std::chrono::steady_clock;

std::int64_t NowTicks() { return Clock::now().time_since_epoch().count(); }

// The confirmation question for an image version. A catalogue text that
// does not take the version (the formatter refuses it) is shown as it is.
std::string ConfirmationText(std::uint32_t dwVersion) {
  const ImageVersion v = DecodeImageVersion(dwVersion);
  if (v.beta) {
    const std::string fmt = LoadLangString(IDS_UPDATE_VERSION_BETA);
    const auto text =
        FormatText(fmt, {static_cast<double>(v.version), static_cast<int>(v.betaNumber)});
    return text ? *text : fmt;
  }
  const std::string fmt = LoadLangString(IDS_UPDATE_VERSION);
  const auto text = FormatText(fmt, {static_cast<double>(v.version)});
  return text ? *text : fmt;
}

// The open-file error: the catalogue's text, then the file and the reason.
std::string OpenFileErrorText(const std::filesystem::path& path, const ImageFileProblem& why) {
  return LoadLangString(IDS_OPEN_FILE_ERROR) + "\n" + ImageFileProblemLine(path, why);
}

// Sleeps for d unless stop is requested first.
void PauseFor(std::chrono::nanoseconds d, std::stop_token stop) {
  if (d <= std::chrono::nanoseconds::zero()) return;
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  cv.wait_for(lock, stop, d, [] { return false; });
}

}  // namespace

struct CUpdateSession::Impl {
  // One report is handled at a time, whichever thread read it; this also
  // guards the image fields below. Recursive because FailSession is both
  // an operation of its own and a step of the dispatch.
  std::recursive_mutex dispatch;

  std::filesystem::path m_strImagePath;
  // The image as read when it was chosen, held until the update ends:
  // CMD_START and every chunk come from these bytes, never from the file
  // again, so the receiver gets exactly what the user confirmed.
  std::optional<ImageSnapshot> m_image;
  // Where the next chunk starts; set only while chunks are sent.
  std::optional<std::uint64_t> m_pImageFile;
  std::uint8_t m_ChunkBuf[128] = {};
  std::uint32_t m_HeaderOffset = 0;
  IMAGE_HEADER m_Header;
  std::uint32_t m_dwVersion = 0;
  std::uint32_t m_dwAddress = 0;
  std::uint32_t m_dwLength = 0;

  std::atomic<bool> startSent{false};         // CMD_START went out in this update
  std::atomic<bool> outcomeReported{true};    // no update has started yet
  std::atomic<UpdateOutcome> outcome{UpdateOutcome::None};
  std::atomic<bool> shuttingDown{false};
  std::atomic<std::int64_t> lastActivity{0};  // Clock ticks of the last report or answer
  std::atomic<bool> heard{false};             // a report came since the last silent pass

  mutable std::mutex versionMutex;
  std::string m_strDeviceVersion;

  // Thread lifecycles. `lifecycle` is taken only by the owner's calls
  // (start, shutdown), never by the threads, so joining under it is safe.
  std::mutex lifecycle;

  std::mutex workerMutex;
  std::condition_variable workerEnded;
  bool workerRunning = false;  // guarded by workerMutex
  std::jthread worker;

  std::mutex listenerMutex;
  std::condition_variable listenerChanged;  // a version reply came, or the listener ended
  bool listenerRunning = false;             // guarded by listenerMutex
  std::atomic<bool> listenerRequery{false};  // ask the receiver for its version again
  std::jthread listener;
};

CUpdateSession::CUpdateSession(CHid& hid, UpdateHost& host, SessionOptions options)
    : m_impl(std::make_unique<Impl>()), m_hid(hid), m_host(host), m_options(options) {}

CUpdateSession::~CUpdateSession() { Shutdown(); }

void CUpdateSession::Initialise() {
  std::lock_guard lock(m_impl->dispatch);
  m_impl->m_pImageFile.reset();
  m_impl->m_image.reset();
  m_impl->m_strImagePath.clear();
  m_impl->m_HeaderOffset = 0;
  m_impl->m_Header = IMAGE_HEADER{};
  m_impl->m_dwVersion = m_impl->m_dwAddress = m_impl->m_dwLength = 0;
  m_dwBytesSent = 0;
  m_dwTotal = 0;
  m_impl->startSent = false;
  m_impl->outcome = UpdateOutcome::None;
  m_bDone = true;
  m_dwDeviceVersion = VERSION_PENDING;
  m_nState = STATE_FINISHING;
}

// --- thread lifecycles ---

bool CUpdateSession::StartUpdateWorker() {
  std::lock_guard life(m_impl->lifecycle);
  {
    std::lock_guard lock(m_impl->workerMutex);
    if (m_impl->workerRunning) return false;
    m_impl->workerRunning = true;
  }
  if (m_impl->worker.joinable()) m_impl->worker.join();  // has ended already
  // Atomics only: the owner's thread never waits for the dispatch lock,
  // which a prompt on the listener's thread may hold.
  m_impl->startSent = false;
  m_impl->outcome = UpdateOutcome::None;
  m_impl->outcomeReported = false;
  m_dwBytesSent = 0;
  m_dwTotal = 0;
  m_bDone = false;
  NoteActivity();
  m_impl->worker = std::jthread([this](std::stop_token stop) {
    UpdateThreadProc(stop);
    {
      std::lock_guard lock(m_impl->workerMutex);
      m_impl->workerRunning = false;
    }
    m_impl->workerEnded.notify_all();
  });
  return true;
}

void CUpdateSession::StartListener() {
  std::lock_guard life(m_impl->lifecycle);
  if (g_bMassStorageMode.load()) return;
  m_dwDeviceVersion = VERSION_PENDING;
  if (!m_hid.OpenDevice()) return;
  std::lock_guard lock(m_impl->listenerMutex);
  if (m_impl->listenerRunning) {
    // Reuse the running listener: it asks for the version again.
    m_impl->listenerRequery = true;
    return;
  }
  if (m_impl->listener.joinable()) m_impl->listener.join();  // has ended already
  m_impl->listenerRequery = false;
  m_impl->listenerRunning = true;
  m_impl->listener = std::jthread([this](std::stop_token stop) { ListenerMain(stop); });
}

void CUpdateSession::ListenerMain(std::stop_token stop) {
  for (;;) {
    ListenerThreadProc(stop);
    // Decide to end under the lock StartListener takes, so that a request
    // to ask again is never lost between the last pass and the end.
    std::lock_guard lock(m_impl->listenerMutex);
    if (m_impl->listenerRequery.exchange(false) && !stop.stop_requested()) continue;
    m_impl->listenerRunning = false;
    m_impl->listenerChanged.notify_all();
    return;
  }
}

void CUpdateSession::Shutdown() {
  std::lock_guard life(m_impl->lifecycle);
  m_impl->shuttingDown = true;
  const auto self = std::this_thread::get_id();
  for (std::jthread* t : {&m_impl->worker, &m_impl->listener}) {
    t->request_stop();
  }
  for (std::jthread* t : {&m_impl->worker, &m_impl->listener}) {
    if (t->joinable() && t->get_id() != self) t->join();
  }
  m_impl->shuttingDown = false;
}

bool CUpdateSession::WorkerRunning() const {
  std::lock_guard lock(m_impl->workerMutex);
  return m_impl->workerRunning;
}

bool CUpdateSession::ListenerRunning() const {
  std::lock_guard lock(m_impl->listenerMutex);
  return m_impl->listenerRunning;
}

bool CUpdateSession::WaitForVersion(std::chrono::milliseconds timeout) {
  std::unique_lock lock(m_impl->listenerMutex);
  return m_impl->listenerChanged.wait_for(lock, timeout, [this] {
    return m_dwDeviceVersion.load() != VERSION_PENDING || !m_impl->listenerRunning;
  });
}

bool CUpdateSession::WaitForWorker(std::chrono::milliseconds timeout) {
  std::unique_lock lock(m_impl->workerMutex);
  return m_impl->workerEnded.wait_for(lock, timeout, [this] { return !m_impl->workerRunning; });
}

UpdateOutcome CUpdateSession::Outcome() const { return m_impl->outcome.load(); }

std::optional<IMAGE_HEADER> CUpdateSession::AnnouncedHeader() const {
  std::lock_guard lock(m_impl->dispatch);
  if (!m_impl->startSent.load()) return std::nullopt;
  return m_impl->m_Header;
}

std::string CUpdateSession::DeviceVersionText() const {
  std::lock_guard lock(m_impl->versionMutex);
  return m_impl->m_strDeviceVersion;
}

// --- the threads ---

CUpdateSession::PassResult CUpdateSession::ReadPass(std::uint8_t* buffer, std::stop_token stop,
                                                    PassClock& clock) {
  const std::uint32_t r = m_hid.ReadHid(buffer);
  if (r == HID_READ_OK) {
    // No clock on this path: a report only marks the session as heard
    // from, and the next silent pass turns that into a time.
    m_impl->heard.store(true, std::memory_order_relaxed);
    clock.lastQuiet.reset();
    OnDeviceReport(std::span<const std::uint8_t>(buffer, REPORT_DATA_SIZE));
    return PassResult::Report;
  }
  if (r == HID_READ_GONE) return PassResult::Gone;

  // A silent pass reads the clock once.
  const std::uint32_t timeoutMs = m_hid.ReadTimeout();
  Clock::time_point now = Clock::now();
  if (m_impl->heard.exchange(false)) {
    // Silence is counted from the first silent pass after a report, so it
    // may be counted one read timeout short, never long.
    std::int64_t seen = m_impl->lastActivity.load();
    const std::int64_t at = now.time_since_epoch().count();
    while (seen < at && !m_impl->lastActivity.compare_exchange_weak(seen, at)) {
    }
  }
  // A read that came back without waiting (no handle, a failed read, a
  // port that times out at once) must not turn the loop into a stream of
  // polls: pause for the read timeout (at least 10 ms) before the poll.
  const bool immediate =
      r != HID_READ_TIMEOUT || (clock.lastQuiet && now - *clock.lastQuiet < std::chrono::milliseconds(1));
  if (immediate) {
    PauseFor(std::max<std::chrono::milliseconds>(std::chrono::milliseconds(timeoutMs), MIN_IDLE_PAUSE),
             stop);
    if (stop.stop_requested()) return PassResult::NoReport;
    now = Clock::now();
  }
  clock.lastQuiet = now;
  Written(SendShortFrame(m_hid, FRAME_POLL, 0));
  return PassResult::NoReport;
}

void CUpdateSession::UpdateThreadProc(std::stop_token stop) {
  if (!SendShortFrame(m_hid, FRAME_UPDATE_REQUEST, 0)) {
    // The receiver cannot be written to; the window's presence check
    // decides the button. The update is over, so no listener takes an
    // image request or a notice for it.
    m_bDone = true;
    ReportOutcome(UpdateOutcome::WriteFailed);
    return;
  }
  std::uint8_t buffer[REPORT_BUFFER_SIZE] = {};
  PassClock clock;
  while (!m_bDone.load() && !stop.stop_requested()) {
    const PassResult pass = ReadPass(buffer, stop, clock);
    if (pass == PassResult::Gone) {
      FailSession(UpdateOutcome::DeviceGone);
      break;
    }
    // Silence is looked at on silent passes only: a report is activity.
    if (pass == PassResult::NoReport && m_options.silenceLimit && !m_bDone.load() &&
        clock.lastQuiet) {
      std::lock_guard lock(m_impl->dispatch);
      if (!m_bDone.load() && SilenceExceeded(*clock.lastQuiet)) FailSession(UpdateOutcome::Silence);
    }
  }
  {
    std::lock_guard lock(m_impl->dispatch);
    if (!m_bDone.load()) {
      StopSession();
      ReportOutcome(UpdateOutcome::Stopped);
    }
  }
  if (!m_impl->shuttingDown.load()) RefreshUpdateButton();
}

void CUpdateSession::ListenerThreadProc(std::stop_token stop) {
  m_dwDeviceVersion = VERSION_PENDING;
  if (!m_hid.OpenDevice()) return;
  Written(SendCommand(m_hid, CMD_GET_VERSION, nullptr, 0));
  std::uint8_t buffer[REPORT_BUFFER_SIZE] = {};
  PassClock clock;
  while (m_dwDeviceVersion.load() == VERSION_PENDING && !stop.stop_requested()) {
    if (m_impl->listenerRequery.load()) return;  // ListenerMain starts it afresh
    if (ReadPass(buffer, stop, clock) == PassResult::Gone) return;
  }
}

// --- dispatch ---

void CUpdateSession::OnDeviceReport(std::span<const std::uint8_t> report) {
  const ReceivedFrame frame = ParseReceivedReport(report);
  if (!frame.valid) return;
  std::lock_guard lock(m_impl->dispatch);
  switch (frame.type) {
    case FRAME_IMAGE_REQUEST:
      // Only an update that is running chooses an image; a request that
      // reaches a listener between updates has no worker to carry it.
      if (!UpdateRunning()) return;
      if (!SelectImageAndStart()) StopSession();
      return;
    case FRAME_COMMAND:
      OnCommandReply(frame.body);
      return;
    case FRAME_NOTICE: {
      std::uint8_t code = 0;
      if (BodyCode(frame, code) && code == NOTICE_COMPLETE && UpdateRunning()) {
        CompleteSuccess(true);
      }
      return;
    }
    default:  // FRAME_IGNORED and anything else
      return;
  }
}

bool CUpdateSession::SelectImageAndStart() {
  std::lock_guard lock(m_impl->dispatch);
  Impl& s = *m_impl;
  std::error_code ec;
  std::filesystem::path dir = std::filesystem::current_path(ec);
  if (ec) dir.clear();
  const auto chosen =
      m_host.ChooseImageFile(LoadLangString(IDS_FILE_TYPE) + "(*.dat)|*.dat||", dir, "*.dat");
  NoteActivity();
  if (!chosen) {
    ReportOutcome(UpdateOutcome::Cancelled);
    return false;
  }
  if (m_bDone.load() || s.shuttingDown.load()) {
    ReportOutcome(UpdateOutcome::Stopped);
    return false;
  }
  s.m_strImagePath = *chosen;

  // The image is read once, here; the question, CMD_START and the chunks
  // all follow these bytes.
  ImageFileProblem why;
  s.m_image = ImageSnapshot::Load(s.m_strImagePath, &why);
  if (!s.m_image) {
    m_host.ShowPrompt(OpenFileErrorText(s.m_strImagePath, why), PROMPT_OK);
    NoteActivity();
    ReportOutcome(UpdateOutcome::OpenError);
    return false;
  }
  const ImageHeaderInfo info = s.m_image->Header();
  s.m_HeaderOffset = info.headerOffset;
  s.m_Header = info.header;
  s.m_dwVersion = info.header.dwVersion;
  s.m_dwAddress = info.header.dwAddress;
  s.m_dwLength = info.header.dwLength;
  m_dwBytesSent = 0;

  // Validate before asking: an image that cannot be sent is never announced.
  if (s.m_image->Validate(s.m_HeaderOffset) == 0) {
    FailSession(UpdateOutcome::InvalidImage);
    NoteActivity();
    return false;
  }

  const int answer = m_host.ShowPrompt(ConfirmationText(s.m_dwVersion), PROMPT_OKCANCEL);
  NoteActivity();
  if (answer == IDCANCEL) {
    ReportOutcome(UpdateOutcome::Cancelled);
    return false;
  }
  if (m_bDone.load() || s.shuttingDown.load()) {
    // Stopped or failed while the question was open: announce nothing.
    ReportOutcome(UpdateOutcome::Stopped);
    return false;
  }

  m_nState = STATE_HEADER_SENT;
  std::uint8_t header[START_PAYLOAD_SIZE];
  std::copy(std::begin(s.m_Header.bytes), std::end(s.m_Header.bytes), header);
  if (!Written(SendStartCommand(m_hid, header))) return false;  // the update has failed
  s.startSent = true;
  m_hid.SetReadTimeout(READ_TIMEOUT_STREAMING_MS);
  return true;
}

bool CUpdateSession::SendNextChunk() {
  Impl& s = *m_impl;
  const std::uint32_t sent = m_dwBytesSent.load();
  const std::uint32_t total = m_dwTotal.load();
  const std::uint64_t position = *s.m_pImageFile;
  const std::size_t n = s.m_image->ReadChunk(position, s.m_ChunkBuf);
  // Every read asks for 32 bytes; while the section is not complete it
  // must yield the section's next bytes. (Past the end, a read may come
  // back short or empty: that chunk is the one that ends small sections.)
  if (sent < total) {
    const std::uint32_t due = std::min<std::uint32_t>(IMAGE_CHUNK_SIZE, total - sent);
    if (n < due) {
      FailSession(UpdateOutcome::ShortImage);
      return false;
    }
  }
  // Only what was written counts as sent; a failed write ends the update.
  if (!Written(SendDataChunk(m_hid, s.m_ChunkBuf, static_cast<int>(n)))) return false;
  s.m_pImageFile = position + n;
  const std::uint64_t grown = std::uint64_t{sent} + n;
  m_dwBytesSent = static_cast<std::uint32_t>(std::min<std::uint64_t>(grown, UINT32_MAX));
  return true;
}

void CUpdateSession::OnCommandReply(std::span<const std::uint8_t> body) {
  if (body.empty()) return;
  std::lock_guard lock(m_impl->dispatch);
  Impl& s = *m_impl;
  switch (body[0]) {
    case REPLY_NEXT: {
      // An acknowledgement outside a running update (none started, or it
      // was stopped or has failed) moves nothing, and neither does one
      // before CMD_START went out: there is nothing to acknowledge yet.
      if (!UpdateRunning() || !s.startSent.load()) return;
      const int state = m_nState.load();
      if (state == STATE_HEADER_SENT) {
        // The check at the first acknowledgement, on the bytes that were
        // confirmed and announced.
        const std::uint32_t total = s.m_image ? s.m_image->Validate(s.m_HeaderOffset) : 0;
        m_dwTotal = total;
        if (total == 0) {
          FailSession(UpdateOutcome::InvalidImage);
          return;
        }
        s.m_pImageFile = std::uint64_t{s.m_HeaderOffset} + IMAGE_HEADER_SIZE;
        m_nState = STATE_STREAMING;
        SendNextChunk();
      } else if (state == STATE_STREAMING) {
        if (!s.m_pImageFile) return;
        if (!SendNextChunk()) return;
        const std::uint32_t sent = m_dwBytesSent.load();
        const std::uint32_t total = m_dwTotal.load();
        const auto position = static_cast<int>(
            std::min<std::uint64_t>(100, std::uint64_t{sent} * 100 / std::max<std::uint32_t>(total, 1)));
        m_host.SetProgress(position, sent, total);
        if (sent >= total) {
          s.m_pImageFile.reset();
          s.m_image.reset();
          m_nState = STATE_FINISHING;
          m_host.EnableUpdate(false);
        }
      } else if (state == STATE_FINISHING) {
        CompleteSuccess(false);
      }
      return;
    }
    case REPLY_FAILED:
      FailSession(UpdateOutcome::Failed);
      return;
    case REPLY_REJECTED:
      FailSession(UpdateOutcome::Rejected);
      return;
    case CMD_GET_VERSION: {
      if (body.size() < 7) return;
      const std::uint32_t word = std::uint32_t{body[3]} | (std::uint32_t{body[4]} << 8) |
                                 (std::uint32_t{body[5]} << 16) | (std::uint32_t{body[6]} << 24);
      {
        // Under the listener's lock, so a waiter between its test and its
        // wait cannot miss the change.
        std::lock_guard llock(s.listenerMutex);
        m_dwDeviceVersion = word;
      }
      s.listenerChanged.notify_all();
      const std::string text = kavrix::DeviceVersionText(word);
      {
        std::lock_guard vlock(s.versionMutex);
        s.m_strDeviceVersion = text;
      }
      if (!s.shuttingDown.load()) m_host.SetVersionLabel(text);
      return;
    }
    default:
      return;
  }
}

void CUpdateSession::CompleteSuccess(bool byNotice) {
  std::lock_guard lock(m_impl->dispatch);
  // Success only once the receiver has been told the end.
  if (!Written(SendCommand(m_hid, CMD_END, nullptr, 0))) return;
  m_impl->m_pImageFile.reset();
  m_impl->m_image.reset();
  m_bDone = true;
  m_impl->outcome = UpdateOutcome::Success;
  if (!m_impl->shuttingDown.load()) {
    if (byNotice) {
      m_host.ShowPrompt(LoadLangString(IDS_UPDATE_SUCCESS), PROMPT_OK);
    } else {
      m_host.ShowMessageBox(LoadLangString(IDS_UPDATE_SUCCESS), LoadLangString(IDS_APP_TITLE));
    }
    m_host.SetProgress(0, m_dwBytesSent.load(), m_dwTotal.load());
  }
  ReportOutcome(UpdateOutcome::Success);
}

// --- ending ---

void CUpdateSession::StopSession() {
  std::lock_guard lock(m_impl->dispatch);
  m_impl->m_pImageFile.reset();
  m_impl->m_image.reset();
  m_bDone = true;
}

void CUpdateSession::FailSession(UpdateOutcome why) {
  std::lock_guard lock(m_impl->dispatch);
  if (!UpdateRunning()) return;  // no update to fail
  StopSession();
  m_impl->outcome = why;
  if (!m_impl->shuttingDown.load()) {
    m_host.ShowPrompt(LoadLangString(IDS_UPDATE_FAILURE), PROMPT_OK);
    if (m_hid.m_bDeviceFound.load()) m_host.EnableUpdate(true);
  }
  ReportOutcome(why);
}

void CUpdateSession::RefreshUpdateButton() {
  // A receiver whose node is still open and healthy has not left the bus:
  // the search would only find it again. Only one that may have gone (or
  // changed its form) is searched for.
  const bool present = m_hid.ReceiverStillOpen() || m_hid.FindDevice();
  m_host.EnableUpdate(present);
  m_host.ShowVersion(present);
}

// --- helpers ---

bool CUpdateSession::UpdateRunning() const { return !m_bDone.load(); }

bool CUpdateSession::Written(bool written) {
  if (!written) {
    std::lock_guard lock(m_impl->dispatch);
    // A port closed because the receiver left fails its writes: that is
    // the receiver gone, as an unplug that a read sees first.
    if (UpdateRunning()) {
      FailSession(m_hid.DeviceRemoved() ? UpdateOutcome::DeviceGone : UpdateOutcome::WriteFailed);
    }
  }
  return written;
}

void CUpdateSession::ReportOutcome(UpdateOutcome outcome) {
  if (m_impl->outcomeReported.exchange(true)) return;
  m_impl->outcome = outcome;
  m_host.OnOutcome(outcome);
}

void CUpdateSession::NoteActivity() { m_impl->lastActivity = NowTicks(); }

bool CUpdateSession::SilenceExceeded(std::chrono::steady_clock::time_point now) const {
  if (!m_options.silenceLimit) return false;
  const auto quiet = Clock::duration(now.time_since_epoch().count() - m_impl->lastActivity.load());
  return quiet >= *m_options.silenceLimit;
}

}  // namespace kavrix
