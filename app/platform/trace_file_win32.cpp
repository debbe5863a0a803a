// The trace file on Windows: created in place of any earlier one, written
// with one WriteFile per line (it takes the ACL of its folder, which under
// the user's profile is the user's own); the image's SHA-256 from CNG.
// Our headers first: windows.h defines IDOK and IDCANCEL as macros.
#include "app/platform/trace_recorder.h"
#include "device/sim/trace.h"

#include <windows.h>
#include <bcrypt.h>

#include <fstream>

namespace kavrix {

std::string FileSha256(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return {};
  BCRYPT_ALG_HANDLE alg = nullptr;
  BCRYPT_HASH_HANDLE hash = nullptr;
  std::string result;
  if (BCryptOpenAlgorithmProvider(&alg, BCRYPT_SHA256_ALGORITHM, nullptr, 0) == 0 &&
      BCryptCreateHash(alg, &hash, nullptr, 0, nullptr, 0, 0) == 0) {
    char buf[65536];
    bool ok = true;
    while (in && ok) {
      in.read(buf, sizeof buf);
      if (in.gcount() > 0) {
        ok = BCryptHashData(hash, reinterpret_cast<PUCHAR>(buf), static_cast<ULONG>(in.gcount()),
                            0) == 0;
      }
    }
    std::uint8_t digest[32];
    if (ok && BCryptFinishHash(hash, digest, sizeof digest, 0) == 0) result = sim::ToHex(digest);
  }
  if (hash != nullptr) BCryptDestroyHash(hash);
  if (alg != nullptr) BCryptCloseAlgorithmProvider(alg, 0);
  return result;
}

std::shared_ptr<TraceRecorder> TraceRecorder::Create(const std::filesystem::path& path,
                                                     const std::string& tool, std::string* error) {
  HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    if (error) *error = "cannot create the trace " + path.string();
    return nullptr;
  }
  std::shared_ptr<TraceRecorder> trace(new TraceRecorder(reinterpret_cast<std::intptr_t>(h)));
  nlohmann::ordered_json first;
  first["trace"] = sim::TRACE_KIND;
  first["format"] = sim::TRACE_FORMAT;
  first["tool"] = tool;
  first["platform"] = "Windows";
  trace->WriteLine(first.dump() + "\n");
  return trace;
}

TraceRecorder::~TraceRecorder() { CloseHandle(reinterpret_cast<HANDLE>(m_file)); }

void TraceRecorder::WriteLine(const std::string& line) {
  DWORD written = 0;
  WriteFile(reinterpret_cast<HANDLE>(m_file), line.data(), static_cast<DWORD>(line.size()), &written,
            nullptr);
}

}  // namespace kavrix
