// The trace file as the platform creates it: private to its user, never
// over a file the run reads, never over what is not a regular file, and an
// earlier file emptied only once it has been made private.
#include <gtest/gtest.h>

#include <filesystem>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "app/platform/trace_recorder.h"

#ifdef _WIN32
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace kavrix {
namespace {

namespace fs = std::filesystem;

std::string ReadText(const fs::path& path) {
  std::ostringstream text;
  std::ifstream in(path, std::ios::binary);
  text << in.rdbuf();
  return text.str();
}

void WriteText(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

class TraceFile : public ::testing::Test {
 protected:
  void SetUp() override {
    m_dir = fs::temp_directory_path() /
            ("kavrix-trace-file-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(m_dir);
    fs::create_directories(m_dir);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(m_dir, ec);
  }

  std::shared_ptr<TraceRecorder> Create(const fs::path& path, const std::vector<fs::path>& keep,
                                        std::string* error) {
    return TraceRecorder::Create(path, "trace-file-test", keep, error);
  }

  fs::path m_dir;
};

#ifdef _WIN32
bool UnderWine() {
  const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

std::string SidText(PSID sid) {
  wchar_t* text = nullptr;
  if (!ConvertSidToStringSidW(sid, &text)) return "?";
  std::string out;
  for (const wchar_t* p = text; *p != 0; ++p) out += static_cast<char>(*p);
  LocalFree(text);
  return out;
}

// The DACL of the file: protected, one entry, full access for this user.
// Wine keeps no security descriptor of its own for a file: it maps the
// DACL a file is created with onto the Unix mode and reports one made
// from the mode (SYSTEM and the owner), and it does not narrow the mode
// of an earlier file when its DACL is set. There only a new file is
// checked, and only for what survives the mapping: nobody but the owner
// (and wine's SYSTEM) has any access.
void ExpectOwnerOnly(const fs::path& path, bool earlier) {
  if (UnderWine() && earlier) {
    std::cout << "under wine the DACL set on an earlier file is not kept: not checked\n";
    return;
  }
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  ASSERT_EQ(GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                  nullptr, &dacl, nullptr, &sd),
            static_cast<DWORD>(ERROR_SUCCESS));
  ASSERT_NE(dacl, nullptr) << "no DACL: everyone has access";
  HANDLE token = nullptr;
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<std::uint8_t> user(size);
  ASSERT_TRUE(GetTokenInformation(token, TokenUser, user.data(), size, &size));
  CloseHandle(token);
  const PSID me = reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid;
  std::string aces;
  bool othersAllowed = false;
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    ASSERT_TRUE(GetAce(dacl, i, &ace));
    const auto* allowed = static_cast<const ACCESS_ALLOWED_ACE*>(ace);
    PSID sid = const_cast<DWORD*>(&allowed->SidStart);
    char mask[16];
    std::snprintf(mask, sizeof mask, "%08lx", static_cast<unsigned long>(allowed->Mask));
    aces += " " + SidText(sid) + (allowed->Header.AceType == ACCESS_ALLOWED_ACE_TYPE ? ":allow:" : ":other:") +
            mask;
    const bool wineSystem = UnderWine() && SidText(sid) == "S-1-5-18";
    if (allowed->Header.AceType == ACCESS_ALLOWED_ACE_TYPE && !EqualSid(sid, me) && !wineSystem &&
        (allowed->Mask & (FILE_READ_DATA | FILE_WRITE_DATA | GENERIC_READ | GENERIC_ALL)) != 0) {
      othersAllowed = true;
    }
  }
  std::cout << "DACL of " << path.filename().string() << " (me " << SidText(me) << "):" << aces << "\n";
  if (UnderWine()) {
    EXPECT_FALSE(othersAllowed) << aces;
  } else {
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    ASSERT_TRUE(GetSecurityDescriptorControl(sd, &control, &revision));
    EXPECT_NE(control & SE_DACL_PROTECTED, 0) << "the folder's entries would be inherited";
    EXPECT_EQ(dacl->AceCount, 1) << aces;
    void* ace = nullptr;
    ASSERT_TRUE(GetAce(dacl, 0, &ace));
    const auto* allowed = static_cast<const ACCESS_ALLOWED_ACE*>(ace);
    EXPECT_EQ(allowed->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);
    EXPECT_TRUE(EqualSid(const_cast<DWORD*>(&allowed->SidStart), me)) << aces;
  }
  LocalFree(sd);
}

// Gives the file a DACL that lets everyone read it.
void OpenToEveryone(const fs::path& path) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:P(A;;FA;;;WD)", SDDL_REVISION_1,
                                                                   &sd, nullptr));
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  ASSERT_TRUE(GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted));
  ASSERT_EQ(SetNamedSecurityInfoW(const_cast<wchar_t*>(path.c_str()), SE_FILE_OBJECT,
                                  DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                                  nullptr, nullptr, dacl, nullptr),
            static_cast<DWORD>(ERROR_SUCCESS));
  LocalFree(sd);
}
#else
void ExpectOwnerOnly(const fs::path& path, bool /*earlier*/) {
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_uid, ::geteuid());
}

void OpenToEveryone(const fs::path& path) { ASSERT_EQ(::chmod(path.c_str(), 0666), 0); }
#endif

TEST_F(TraceFile, NewAndEarlierFilesBecomeTheUsersAlone) {
  for (const bool earlier : {false, true}) {
    SCOPED_TRACE(earlier ? "over an earlier file open to everyone" : "a new file");
    const fs::path path = m_dir / (earlier ? "earlier.trace" : "new.trace");
    if (earlier) {
      WriteText(path, std::string(5000, '#') + "\n");
      OpenToEveryone(path);
    }
    std::string error;
    {
      const std::shared_ptr<TraceRecorder> trace = Create(path, {}, &error);
      ASSERT_NE(trace, nullptr) << error;
      trace->Event({{"ev", "probe"}});
      EXPECT_EQ(trace->Lost(), "");
    }
    ExpectOwnerOnly(path, earlier);
    const std::string text = ReadText(path);
    EXPECT_EQ(text.rfind("{\"trace\":\"kavrix-update-trace\"", 0), 0u) << text;
    EXPECT_NE(text.find("\"ev\":\"probe\""), std::string::npos) << text;
    EXPECT_EQ(text.find('#'), std::string::npos) << "the earlier content stayed";
  }
}

// The files the run reads are never the trace, by any name of theirs.
TEST_F(TraceFile, AFileTheRunReadsIsRefusedAndKept) {
  const fs::path image = m_dir / "fw.dat";
  WriteText(image, "the firmware");
  fs::create_hard_link(image, m_dir / "hard.dat");
  std::vector<fs::path> names = {image, m_dir / "hard.dat", m_dir / "." / "fw.dat"};
  std::error_code linkError;
  fs::create_symlink(image, m_dir / "link.dat", linkError);
  if (!linkError) names.push_back(m_dir / "link.dat");
  for (const fs::path& name : names) {
    SCOPED_TRACE(name.string());
    std::string error;
    EXPECT_EQ(Create(name, {image}, &error), nullptr);
    EXPECT_NE(error.find("which this run reads"), std::string::npos) << error;
    EXPECT_EQ(ReadText(image), "the firmware");
  }
}

// Whatever exists and is not a regular file is refused at once.
TEST_F(TraceFile, WhatIsNotARegularFileIsRefused) {
#ifdef _WIN32
  const std::vector<fs::path> paths = {m_dir, L"NUL", L"\\\\.\\NUL"};
#else
  const fs::path fifo = m_dir / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  const std::vector<fs::path> paths = {m_dir, "/dev/null", fifo};
#endif
  for (const fs::path& path : paths) {
    SCOPED_TRACE(path.string());
    std::string error;
    EXPECT_EQ(Create(path, {}, &error), nullptr);
    EXPECT_NE(error.find("is not a regular file"), std::string::npos) << error;
  }
#ifndef _WIN32
  struct stat st{};
  ASSERT_EQ(::stat(fifo.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
#endif
}

}  // namespace
}  // namespace kavrix
