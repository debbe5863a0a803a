#include "update/update_session.h"

#include <algorithm>
#include <condition_variable>
#include <system_error>

#include "device/coarse_clock.h"
#include "device/device_globals.h"
#include "text/format.h"
#include "text/lang.h"
#include "protocol/frames.h"

namespace kavrix {

namespace {

constexpr std::size_t REPORT_BUFFER_SIZE = 64;  // each thread's own report buffer
constexpr std::size_t REPORT_DATA_SIZE = 63;    // what ReadHid hands over after the report ID
constexpr std::chrono::milliseconds MIN_IDLE_PAUSE{10};
// At most this many waiting reports are taken in one go: more than any
// HID driver keeps (a hidraw node 64, Windows at most 512), so everything
// that waits is seen, and still a bound, so that a receiver that never
// stops talking cannot hold a step of the update for ever.
constexpr int QUEUED_MAX = 1024;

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
  // The same bytes for those who report on the update afterwards.
  std::shared_ptr<const ImageSnapshot> chosenImage;
  std::uint8_t m_ChunkBuf[128] = {};
  std::uint32_t m_HeaderOffset = 0;
  IMAGE_HEADER m_Header;
  std::uint32_t m_dwVersion = 0;
  std::uint32_t m_dwAddress = 0;
  std::uint32_t m_dwLength = 0;

  // Why the chosen file was refused, when more can be said than that it is
  // no valid image (another kind of file); empty otherwise.
  // Guarded by its own lock: the window asks for it while the failure
  // prompt is built.
  mutable std::mutex refusalMutex;
  std::string imageRefusal;
  void SetImageRefusal(std::string text) {
    std::lock_guard lock(refusalMutex);
    imageRefusal = std::move(text);
  }
  std::atomic<bool> startSent{false};         // CMD_START went out in this update
  std::vector<std::uint8_t> confirmedSection;  // its section, from the snapshot
  std::atomic<bool> outcomeReported{true};    // no update has started yet
  std::atomic<UpdateOutcome> outcome{UpdateOutcome::None};
  std::atomic<bool> shuttingDown{false};
  std::atomic<std::int64_t> lastActivity{0};  // Clock ticks of the last move of the update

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
  std::atomic<bool> versionQueryFailed{false};  // see VersionQueryFailed()
  std::jthread listener;
};

CUpdateSession::CUpdateSession(CHid& hid, UpdateHost& host, SessionOptions options)
    : m_impl(std::make_unique<Impl>()), m_hid(hid), m_host(host), m_options(options) {}

CUpdateSession::~CUpdateSession() { Shutdown(); }

void CUpdateSession::Initialise() {
  std::lock_guard lock(m_impl->dispatch);
  m_impl->m_pImageFile.reset();
  m_impl->m_image.reset();
  m_impl->chosenImage.reset();
  m_impl->m_strImagePath.clear();
  m_impl->m_HeaderOffset = 0;
  m_impl->m_Header = IMAGE_HEADER{};
  m_impl->m_dwVersion = m_impl->m_dwAddress = m_impl->m_dwLength = 0;
  m_dwBytesSent = 0;
  m_dwTotal = 0;
  m_impl->startSent = false;
  m_impl->SetImageRefusal({});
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

bool CUpdateSession::VersionQueryFailed() const { return m_impl->versionQueryFailed.load(); }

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

std::optional<std::vector<std::uint8_t>> CUpdateSession::ConfirmedSection() const {
  std::lock_guard lock(m_impl->dispatch);
  if (!m_impl->startSent.load()) return std::nullopt;
  return m_impl->confirmedSection;
}

std::shared_ptr<const ImageSnapshot> CUpdateSession::ChosenImage() const {
  std::lock_guard lock(m_impl->dispatch);
  return m_impl->chosenImage;
}

std::string CUpdateSession::ImageRefusal() const {
  std::lock_guard lock(m_impl->refusalMutex);
  return m_impl->imageRefusal;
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
    clock.lastQuiet.reset();
    OnDeviceReport(std::span<const std::uint8_t>(buffer, REPORT_DATA_SIZE));
    return PassResult::Report;
  }
  if (r == HID_READ_GONE) return PassResult::Gone;

  // A silent pass reads the clock once.
  const std::uint32_t timeoutMs = m_hid.ReadTimeout();
  Clock::time_point now = Clock::now();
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
    ReportOutcome(m_hid.PortsGone() ? UpdateOutcome::DeviceGone : UpdateOutcome::WriteFailed);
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
    // Silence is looked at on every pass: a report that moved nothing
    // (an ignored frame, a duplicate, a version reply) is no answer.
    if (m_options.silenceLimit && !m_bDone.load()) {
      const Clock::time_point now =
          pass == PassResult::NoReport && clock.lastQuiet ? *clock.lastQuiet : CoarseSteadyNow();
      if (SilenceExceeded(now)) {
        std::lock_guard lock(m_impl->dispatch);
        if (!m_bDone.load() && SilenceExceeded(now)) FailSession(UpdateOutcome::Silence);
      }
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
  m_impl->versionQueryFailed = false;
  if (!m_hid.OpenDevice()) return;
  if (!Written(SendCommand(m_hid, CMD_GET_VERSION, nullptr, 0))) {
    // No reply can come to a query that never went out.
    m_impl->versionQueryFailed = true;
    return;
  }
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
      if (!BodyCode(frame, code) || code != NOTICE_COMPLETE || !UpdateRunning()) return;
      // Completion of what? Before CMD_START nothing was announced, so
      // nothing was updated: the update ends, and not as a success.
      if (m_impl->startSent.load()) {
        CompleteSuccess(true);
      } else {
        FailSession(UpdateOutcome::EndedBeforeStart);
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
  s.SetImageRefusal({});

  // The image is read once, here; the question, CMD_START and the chunks
  // all follow these bytes.
  ImageFileProblem why;
  s.m_image = ImageSnapshot::Load(s.m_strImagePath, &why);
  s.chosenImage = s.m_image ? std::make_shared<const ImageSnapshot>(*s.m_image) : nullptr;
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
    if (const std::optional<ForeignFileKind> kind = s.m_image->Foreign()) {
      s.SetImageRefusal(ForeignFileReason(*kind));
    }
    FailSession(UpdateOutcome::InvalidImage);
    NoteActivity();
    return false;
  }

  // Where the receiver has told its version, the question also says what
  // it runs now and whether the image is older or the same.
  std::string question = ConfirmationText(s.m_dwVersion);
  if (const std::uint32_t running = m_dwDeviceVersion.load(); running != VERSION_PENDING) {
    if (const std::string line = VersionChangeLine(s.m_dwVersion, running); !line.empty()) {
      question += "\n" + line;
    }
  }
  const int answer = m_host.ShowPrompt(question, PROMPT_OKCANCEL);
  NoteActivity();
  if (answer != IDOK) {
    // Only a yes is a yes. A question that could not be shown was not
    // answered: the window says why nothing happens.
    if (answer == PROMPT_FAILED && !s.shuttingDown.load()) {
      m_host.ShowMessageBox(LoadLangString(IDS_QUESTION_NOT_SHOWN), LoadLangString(IDS_APP_TITLE));
    }
    ReportOutcome(UpdateOutcome::Cancelled);
    return false;
  }
  if (m_bDone.load() || s.shuttingDown.load()) {
    // Stopped or failed while the question was open: announce nothing.
    ReportOutcome(UpdateOutcome::Stopped);
    return false;
  }

  // What the receiver sent while the question was open came before this
  // CMD_START: a failure fails the update; a notice ends it unstarted,
  // unless an earlier CMD_START of this update went out (the receiver
  // asked for the image again), which it then completes.
  switch (TakeQueued()) {
    case Queued::Ended: return false;
    case Queued::Notice:
      if (s.startSent.load()) {
        CompleteSuccess(true);
      } else {
        FailSession(UpdateOutcome::EndedBeforeStart);
      }
      return false;
    case Queued::Clear: break;
  }

  m_nState = STATE_HEADER_SENT;
  std::uint8_t header[START_PAYLOAD_SIZE];
  std::copy(std::begin(s.m_Header.bytes), std::end(s.m_Header.bytes), header);
  if (!Written(SendStartCommand(m_hid, header))) return false;  // the update has failed
  {
    const auto bytes = s.m_image->Bytes();
    const std::uint64_t from = std::uint64_t{s.m_HeaderOffset} + IMAGE_HEADER_SIZE;
    s.confirmedSection.assign(bytes.begin() + static_cast<std::ptrdiff_t>(from),
                              bytes.begin() + static_cast<std::ptrdiff_t>(from + s.m_dwLength));
  }
  s.startSent = true;
  NoteActivity();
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
  NoteActivity();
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
        if (!ProceedAfterQueued()) return;
        s.m_pImageFile = std::uint64_t{s.m_HeaderOffset} + IMAGE_HEADER_SIZE;
        m_nState = STATE_STREAMING;
        SendNextChunk();
      } else if (state == STATE_STREAMING) {
        if (!s.m_pImageFile) return;
        if (!ProceedAfterQueued()) return;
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
        const Queued settled = SettleBeforeEnd();
        if (settled == Queued::Ended) return;
        CompleteSuccess(settled == Queued::Notice);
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
  // A failure that is already waiting came before CMD_END: it wins.
  if (TakeQueued() == Queued::Ended) return;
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

// --- reports out of turn ---

CUpdateSession::Queued CUpdateSession::HandleOutOfTurn(std::span<const std::uint8_t> report) {
  const ReceivedFrame frame = ParseReceivedReport(report);
  if (!frame.valid) return Queued::Clear;
  std::uint8_t code = 0;
  if (!BodyCode(frame, code)) return Queued::Clear;
  if (frame.type == FRAME_NOTICE) return code == NOTICE_COMPLETE ? Queued::Notice : Queued::Clear;
  if (frame.type != FRAME_COMMAND) return Queued::Clear;
  switch (code) {
    case REPLY_FAILED:
      FailSession(UpdateOutcome::Failed);
      return Queued::Ended;
    case REPLY_REJECTED:
      FailSession(UpdateOutcome::Rejected);
      return Queued::Ended;
    case CMD_GET_VERSION:
      OnCommandReply(frame.body);  // a version reply is shown whenever it comes
      return Queued::Clear;
    default:
      // REPLY_NEXT here is a duplicate: it answers nothing the host sent.
      return Queued::Clear;
  }
}

CUpdateSession::Queued CUpdateSession::TakeQueued() {
  std::lock_guard lock(m_impl->dispatch);
  std::uint8_t buffer[REPORT_BUFFER_SIZE] = {};
  Queued result = Queued::Clear;
  for (int i = 0; i < QUEUED_MAX && UpdateRunning(); ++i) {
    const std::uint32_t r = m_hid.ReadHid(buffer, 0);
    if (r == HID_READ_GONE) {
      FailSession(UpdateOutcome::DeviceGone);
      return Queued::Ended;
    }
    if (r != HID_READ_OK) break;  // nothing waits
    const Queued q = HandleOutOfTurn(std::span<const std::uint8_t>(buffer, REPORT_DATA_SIZE));
    if (q == Queued::Ended) return q;
    if (q == Queued::Notice) result = q;
  }
  return UpdateRunning() ? result : Queued::Ended;
}

CUpdateSession::Queued CUpdateSession::SettleBeforeEnd() {
  std::lock_guard lock(m_impl->dispatch);
  std::uint8_t buffer[REPORT_BUFFER_SIZE] = {};
  Queued result = Queued::Clear;
  const Clock::time_point deadline = Clock::now() + m_options.finalSettle;
  while (UpdateRunning() && !m_impl->shuttingDown.load()) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) break;
    const std::uint32_t r = m_hid.ReadHid(buffer, static_cast<std::uint32_t>(left.count()));
    if (r == HID_READ_GONE) {
      FailSession(UpdateOutcome::DeviceGone);
      return Queued::Ended;
    }
    if (r != HID_READ_OK) break;  // quiet until the deadline, or no read to wait on
    const Queued q = HandleOutOfTurn(std::span<const std::uint8_t>(buffer, REPORT_DATA_SIZE));
    if (q == Queued::Ended) return q;
    if (q == Queued::Notice) result = q;
  }
  if (!UpdateRunning()) return Queued::Ended;
  const Queued rest = TakeQueued();
  return rest == Queued::Clear ? result : rest;
}

bool CUpdateSession::ProceedAfterQueued() {
  switch (TakeQueued()) {
    case Queued::Clear: return true;
    case Queued::Notice: CompleteSuccess(true); return false;
    case Queued::Ended: return false;
  }
  return false;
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
    // A write refused because the receiver has left (its port died, or it
    // was closed for the receiver's removal) is told as its leaving.
    if (UpdateRunning()) {
      FailSession(m_hid.PortsGone() || m_hid.DeviceRemoved() ? UpdateOutcome::DeviceGone
                                                             : UpdateOutcome::WriteFailed);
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
