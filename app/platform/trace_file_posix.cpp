// The trace file on POSIX systems: created for its owner only, written with
// one write() per line; the platform's name; the image's SHA-256.
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "app/platform/trace_recorder.h"
#include "device/sim/trace.h"

namespace kavrix {
namespace {

std::string PlatformText() {
  utsname u{};
  if (::uname(&u) != 0) return "posix";
  return std::string(u.sysname) + " " + u.release + " " + u.machine;
}

}  // namespace

std::string FileSha256(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return {};
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (ctx == nullptr || EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1) {
    EVP_MD_CTX_free(ctx);
    return {};
  }
  char buf[65536];
  while (in) {
    in.read(buf, sizeof buf);
    if (in.gcount() > 0) EVP_DigestUpdate(ctx, buf, static_cast<std::size_t>(in.gcount()));
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  const bool done = EVP_DigestFinal_ex(ctx, digest, &length) == 1;
  EVP_MD_CTX_free(ctx);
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
