// The trace file on Windows: created with a DACL that grants the current
// user alone (an earlier file is given that DACL first and only then
// emptied), written with one WriteFile per line; SHA-256 from CNG.
// Our headers first: windows.h defines IDOK and IDCANCEL as macros.
#include "app/platform/trace_recorder.h"
#include "device/sim/trace.h"
#include "device/win32/wide_text.h"

#include <windows.h>
#include <aclapi.h>
#include <bcrypt.h>

#include <vector>

namespace kavrix {

std::string Sha256(std::span<const std::uint8_t> bytes) {
  BCRYPT_ALG_HANDLE alg = nullptr;
  BCRYPT_HASH_HANDLE hash = nullptr;
  std::string result;
  if (BCryptOpenAlgorithmProvider(&alg, BCRYPT_SHA256_ALGORITHM, nullptr, 0) == 0 &&
      BCryptCreateHash(alg, &hash, nullptr, 0, nullptr, 0, 0) == 0) {
    bool ok = true;
    // CNG takes at most a ULONG at a time.
    constexpr std::size_t STEP = 1u << 20;
    for (std::size_t at = 0; ok && at < bytes.size(); at += STEP) {
      const std::size_t n = std::min(STEP, bytes.size() - at);
      ok = BCryptHashData(hash, const_cast<PUCHAR>(bytes.data() + at), static_cast<ULONG>(n), 0) == 0;
    }
    std::uint8_t digest[32];
    if (ok && BCryptFinishHash(hash, digest, sizeof digest, 0) == 0) result = sim::ToHex(digest);
  }
  if (hash != nullptr) BCryptDestroyHash(hash);
  if (alg != nullptr) BCryptCloseAlgorithmProvider(alg, 0);
  return result;
}

namespace {

std::string LastErrorText() {
  const DWORD code = GetLastError();
  wchar_t* text = nullptr;
  const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                     FORMAT_MESSAGE_IGNORE_INSERTS,
                                 nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string out = n > 0 ? win32::Narrow(std::wstring(text, n)) : std::string();
  if (text != nullptr) LocalFree(text);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ' ||
                          out.back() == '.')) {
    out.pop_back();
  }
  return out.empty() ? "error " + std::to_string(code) : out;
}

// A DACL with one entry: full access for the user this process runs as.
// Protected, so nothing is inherited from the folder.
class OwnerOnlyAcl {
 public:
  OwnerOnlyAcl() {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return;
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    m_user.resize(size);
    const bool gotUser = size > 0 && GetTokenInformation(token, TokenUser, m_user.data(), size, &size);
    CloseHandle(token);
    if (!gotUser) return;
    PSID sid = reinterpret_cast<TOKEN_USER*>(m_user.data())->User.Sid;
    m_acl.resize(sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) + GetLengthSid(sid));
    PACL acl = reinterpret_cast<PACL>(m_acl.data());
    if (!InitializeAcl(acl, static_cast<DWORD>(m_acl.size()), ACL_REVISION) ||
        !AddAccessAllowedAce(acl, ACL_REVISION, FILE_ALL_ACCESS, sid) ||
        !InitializeSecurityDescriptor(&m_descriptor, SECURITY_DESCRIPTOR_REVISION) ||
        !SetSecurityDescriptorDacl(&m_descriptor, TRUE, acl, FALSE) ||
        !SetSecurityDescriptorControl(&m_descriptor, SE_DACL_PROTECTED, SE_DACL_PROTECTED)) {
      return;
    }
    m_ready = true;
  }
  bool Ready() const { return m_ready; }
  PACL Acl() { return reinterpret_cast<PACL>(m_acl.data()); }
  SECURITY_ATTRIBUTES* Attributes() {
    m_attributes = {sizeof m_attributes, &m_descriptor, FALSE};
    return &m_attributes;
  }

 private:
  std::vector<std::uint8_t> m_user;
  std::vector<std::uint8_t> m_acl;
  SECURITY_DESCRIPTOR m_descriptor{};
  SECURITY_ATTRIBUTES m_attributes{};
  bool m_ready = false;
};

struct FileId {
  DWORD volume = 0, high = 0, low = 0;
  bool operator==(const FileId&) const = default;
};

std::optional<FileId> IdOf(HANDLE h) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h, &info)) return std::nullopt;
  return FileId{info.dwVolumeSerialNumber, info.nFileIndexHigh, info.nFileIndexLow};
}

// The file of keep that id is, if any (links and other spellings included).
const std::filesystem::path* KeptFile(const FileId& id, const std::vector<std::filesystem::path>& keep) {
  for (const std::filesystem::path& file : keep) {
    const HANDLE h = CreateFileW(file.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                 nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) continue;
    const std::optional<FileId> kept = IdOf(h);
    CloseHandle(h);
    if (kept && *kept == id) return &file;
  }
  return nullptr;
}

}  // namespace

std::shared_ptr<TraceRecorder> TraceRecorder::Create(const std::filesystem::path& path,
                                                     const std::string& tool,
                                                     const std::vector<std::filesystem::path>& keep,
                                                     std::string* error) {
  const std::string name = win32::Narrow(path.wstring());
  const auto refuse = [&](const std::string& why) {
    if (error) *error = why;
    return nullptr;
  };
  const std::string notRegular = "the trace " + name + " exists and is not a regular file";

  // A device name (NUL, COM1, CON, a \\.\ path) is not a file to create.
  const DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    return refuse(notRegular);
  }
  // What the name leads to, links followed, is never one of keep.
  const HANDLE existing = CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (existing != INVALID_HANDLE_VALUE) {
    const std::optional<FileId> id = GetFileType(existing) == FILE_TYPE_DISK ? IdOf(existing) : std::nullopt;
    CloseHandle(existing);
    if (id) {
      if (const std::filesystem::path* kept = KeptFile(*id, keep)) {
        return refuse("the trace " + name + " is " + win32::Narrow(kept->wstring()) +
                      ", which this run reads; name another file");
      }
    }
  }
  OwnerOnlyAcl acl;
  if (!acl.Ready()) return refuse("cannot create the trace " + name + ": " + LastErrorText());
  // Opened, or created with the owner-only DACL, without truncating: an
  // earlier file is looked at first. WRITE_DAC fails on a file whose
  // permissions this user may not change.
  HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE | WRITE_DAC | READ_CONTROL, FILE_SHARE_READ,
                         acl.Attributes(), OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT,
                         nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    return refuse("cannot create the trace " + name + ": " + LastErrorText() +
                  "; an earlier file there was left unchanged");
  }
  const bool existed = GetLastError() == ERROR_ALREADY_EXISTS;
  const auto refuseOpen = [&](const std::string& why) {
    CloseHandle(h);
    return refuse(why);
  };
  if (GetFileType(h) != FILE_TYPE_DISK) return refuseOpen(notRegular);
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h, &info)) {
    return refuseOpen("cannot create the trace " + name + ": " + LastErrorText());
  }
  if ((info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0) {
    return refuseOpen(notRegular);
  }
  const FileId id{info.dwVolumeSerialNumber, info.nFileIndexHigh, info.nFileIndexLow};
  if (const std::filesystem::path* kept = KeptFile(id, keep)) {
    return refuseOpen("the trace " + name + " is " + win32::Narrow(kept->wstring()) +
                      ", which this run reads; name another file");
  }
  if (existed) {
    // The earlier file gets the new file's DACL before it is emptied.
    if (SetSecurityInfo(h, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                        nullptr, nullptr, acl.Acl(), nullptr) != ERROR_SUCCESS) {
      return refuseOpen("cannot make the trace " + name + " private; it was left unchanged");
    }
    LARGE_INTEGER zero{};
    if (!SetFilePointerEx(h, zero, nullptr, FILE_BEGIN) || !SetEndOfFile(h)) {
      return refuseOpen("cannot empty the trace " + name + ": " + LastErrorText());
    }
  }

  std::shared_ptr<TraceRecorder> trace(new TraceRecorder(reinterpret_cast<std::intptr_t>(h), path));
  nlohmann::ordered_json first;
  first["trace"] = sim::TRACE_KIND;
  first["format"] = sim::TRACE_FORMAT;
  first["tool"] = tool;
  first["platform"] = "Windows";
  trace->WriteLine(first.dump() + "\n");
  // A trace that cannot even take its first line stops the run before
  // anything else happens.
  if (!trace->m_lost.empty()) return refuse("cannot write the trace " + name + ": " + trace->m_lost);
  return trace;
}

TraceRecorder::~TraceRecorder() { CloseHandle(reinterpret_cast<HANDLE>(m_file)); }

void TraceRecorder::WriteLine(const std::string& line) {
  const char* p = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    DWORD written = 0;
    if (!WriteFile(reinterpret_cast<HANDLE>(m_file), p, static_cast<DWORD>(left), &written, nullptr) ||
        written == 0) {
      m_lost = LastErrorText();
      return;
    }
    p += written;
    left -= written;
  }
}

}  // namespace kavrix
