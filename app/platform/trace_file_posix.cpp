// The trace file on POSIX systems: created for its owner only, written with
// one write() per line; the platform's name; the image's SHA-256 (from
// libcrypto, loaded only when a trace asks for a digest).
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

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

std::string FileSha256(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return {};
  const Evp& evp = LoadEvp();
  if (evp.ctx_new == nullptr) return {};
  EVP_MD_CTX* ctx = evp.ctx_new();
  if (ctx == nullptr || evp.init(ctx, evp.sha256(), nullptr) != 1) {
    evp.ctx_free(ctx);
    return {};
  }
  char buf[65536];
  while (in) {
    in.read(buf, sizeof buf);
    if (in.gcount() > 0) evp.update(ctx, buf, static_cast<std::size_t>(in.gcount()));
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  const bool done = evp.final(ctx, digest, &length) == 1;
  evp.ctx_free(ctx);
  return done ? sim::ToHex(std::span<const std::uint8_t>(digest, length)) : std::string();
}

std::shared_ptr<TraceRecorder> TraceRecorder::Create(const std::filesystem::path& path,
                                                     const std::string& tool, std::string* error) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  // A file that was there before keeps its mode through O_CREAT: narrow it.
  if (fd < 0 || ::fchmod(fd, S_IRUSR | S_IWUSR) != 0) {
    if (error) *error = "cannot create the trace " + path.string() + ": " + std::strerror(errno);
    if (fd >= 0) ::close(fd);
    return nullptr;
  }
  std::shared_ptr<TraceRecorder> trace(new TraceRecorder(static_cast<std::intptr_t>(fd)));
  nlohmann::ordered_json first;
  first["trace"] = sim::TRACE_KIND;
  first["format"] = sim::TRACE_FORMAT;
  first["tool"] = tool;
  first["platform"] = PlatformText();
  trace->WriteLine(first.dump() + "\n");
  return trace;
}

TraceRecorder::~TraceRecorder() { ::close(static_cast<int>(m_file)); }

void TraceRecorder::WriteLine(const std::string& line) {
  const char* p = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    const ssize_t n = ::write(static_cast<int>(m_file), p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

}  // namespace kavrix
