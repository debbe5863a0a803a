// The trace file on POSIX systems: created for its owner only (an earlier
// regular file of the user's is narrowed, then emptied), written with one
// write() per line; the platform's name; SHA-256 (from libcrypto, loaded
// only when a trace asks for a digest).
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "app/platform/shared_library_posix.h"
#include "app/platform/trace_recorder.h"
#include "device/sim/trace.h"

namespace kavrix {
namespace {

std::string PlatformText() {
  utsname u{};
  if (::uname(&u) != 0) return "posix";
  return std::string(u.sysname) + " " + u.release + " " + u.machine;
}

// The digest calls of libcrypto's EVP interface.
struct Evp {
  decltype(EVP_MD_CTX_new)* ctx_new = nullptr;
  decltype(EVP_MD_CTX_free)* ctx_free = nullptr;
  decltype(EVP_sha256)* sha256 = nullptr;
  decltype(EVP_DigestInit_ex)* init = nullptr;
  decltype(EVP_DigestUpdate)* update = nullptr;
  decltype(EVP_DigestFinal_ex)* final = nullptr;
};

// Null members when libcrypto cannot be loaded: the trace then records no
// digest, as when the file cannot be read.
const Evp& LoadEvp() {
  static const Evp evp = [] {
    static SharedLibrary library("libcrypto.so.3");
    Evp e;
    const bool bound = library.Bind("EVP_MD_CTX_new", &e.ctx_new) &&
                       library.Bind("EVP_MD_CTX_free", &e.ctx_free) &&
                       library.Bind("EVP_sha256", &e.sha256) &&
                       library.Bind("EVP_DigestInit_ex", &e.init) &&
                       library.Bind("EVP_DigestUpdate", &e.update) &&
                       library.Bind("EVP_DigestFinal_ex", &e.final);
    return bound ? e : Evp{};
  }();
  return evp;
}

}  // namespace

std::string Sha256(std::span<const std::uint8_t> bytes) {
  const Evp& evp = LoadEvp();
  if (evp.ctx_new == nullptr) return {};
  EVP_MD_CTX* ctx = evp.ctx_new();
  if (ctx == nullptr || evp.init(ctx, evp.sha256(), nullptr) != 1 ||
      evp.update(ctx, bytes.data(), bytes.size()) != 1) {
    evp.ctx_free(ctx);
    return {};
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  const bool done = evp.final(ctx, digest, &length) == 1;
  evp.ctx_free(ctx);
  return done ? sim::ToHex(std::span<const std::uint8_t>(digest, length)) : std::string();
}

namespace {

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The file of keep that st is, if any.
const std::filesystem::path* KeptFile(const struct stat& st,
                                      const std::vector<std::filesystem::path>& keep) {
  for (const std::filesystem::path& file : keep) {
    struct stat kept{};
    if (::stat(file.c_str(), &kept) == 0 && SameFile(st, kept)) return &file;
  }
  return nullptr;
}

}  // namespace

std::shared_ptr<TraceRecorder> TraceRecorder::Create(const std::filesystem::path& path,
                                                     const std::string& tool,
                                                     const std::vector<std::filesystem::path>& keep,
                                                     std::string* error) {
  const std::string name = path.string();
  const auto refuse = [&](const std::string& why) {
    if (error) *error = why;
    return nullptr;
  };
  const auto isKept = [&](const std::filesystem::path& kept) {
    return "the trace " + name + " is " + kept.string() + ", which this run reads; name another file";
  };
  const std::string notRegular = "the trace " + name + " exists and is not a regular file";

  // Looked at before anything is opened: a FIFO or a device is never
  // opened at all, and a kept file never for writing.
  struct stat st{};
  if (::stat(path.c_str(), &st) == 0) {
    if (const std::filesystem::path* kept = KeptFile(st, keep)) return refuse(isKept(*kept));
    if (!S_ISREG(st.st_mode)) return refuse(notRegular);
  }
  // Not truncated yet, and never blocking (a FIFO put there meanwhile
  // fails with ENXIO instead of waiting for a reader).
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | O_NOFOLLOW,
                        0600);
  if (fd < 0) {
    if (errno == ENXIO) return refuse(notRegular);
    return refuse("cannot create the trace " + name + ": " + std::strerror(errno));
  }
  const auto refuseOpen = [&](const std::string& why) {
    ::close(fd);
    return refuse(why);
  };
  // What was opened is what counts, whatever was there a moment before.
  if (::fstat(fd, &st) != 0) {
    return refuseOpen("cannot create the trace " + name + ": " + std::strerror(errno));
  }
  if (!S_ISREG(st.st_mode)) return refuseOpen(notRegular);
  if (const std::filesystem::path* kept = KeptFile(st, keep)) return refuseOpen(isKept(*kept));
  if (st.st_uid != ::geteuid()) {
    return refuseOpen("the trace " + name + " belongs to another user; it was left unchanged");
  }
  // A file that was there before keeps its mode through O_CREAT: narrowed
  // before it is emptied, so a failure leaves it whole.
  if (::fchmod(fd, S_IRUSR | S_IWUSR) != 0) {
    return refuseOpen("cannot make the trace " + name + " private: " + std::strerror(errno) +
                      "; it was left unchanged");
  }
  if (::ftruncate(fd, 0) != 0) {
    return refuseOpen("cannot empty the trace " + name + ": " + std::strerror(errno));
  }
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);

  std::shared_ptr<TraceRecorder> trace(new TraceRecorder(static_cast<std::intptr_t>(fd), path));
  nlohmann::ordered_json first;
  first["trace"] = sim::TRACE_KIND;
  first["format"] = sim::TRACE_FORMAT;
  first["tool"] = tool;
  first["platform"] = PlatformText();
  trace->WriteLine(first.dump() + "\n");
  // A trace that cannot even take its first line stops the run before
  // anything else happens.
  if (!trace->m_lost.empty()) return refuse("cannot write the trace " + name + ": " + trace->m_lost);
  return trace;
}

TraceRecorder::~TraceRecorder() { ::close(static_cast<int>(m_file)); }

void TraceRecorder::WriteLine(const std::string& line) {
  const char* p = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    const ssize_t n = ::write(static_cast<int>(m_file), p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      m_lost = n < 0 ? std::strerror(errno) : "nothing could be written";
      return;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

}  // namespace kavrix
