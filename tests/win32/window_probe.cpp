// kavrix-window-probe: what a test of the Windows window under wine reads
// and does from outside the program: it waits for one of the program's
// windows and prints what its controls show, and it plugs the simulated
// receiver in or out. The pointer and the keyboard are left to xdotool.
//
//   window-probe wait TITLE [WIDTHxHEIGHT] [TIMEOUT_MS]
//       waits for a visible top-level window with exactly that title (and
//       that outer size), then prints it and its controls, one a line:
//       "window <w>x<h>+<x>+<y> <title>", then "control <id> <class>
//       <enabled> <x> <y> <w> <h> <text>" (screen coordinates; for a
//       progress bar the text is its position).
//       The title @owned stands for any window owned by the main window
//       (a prompt, the file dialog, a message box), whatever its title.
//   window-probe gone TITLE [WIDTHxHEIGHT] [TIMEOUT_MS]
//       waits until no such window is left
//   window-probe until TITLE ID TEXT [TIMEOUT_MS]
//       waits until control ID of that window shows TEXT (a progress bar:
//       reaches at least the number TEXT; @enabled and @disabled wait for
//       the control's state instead)
//   window-probe plug 0|1
//       unplugs (0) or plugs in (1) the simulated receiver of the window
//   window-probe endsession
//       asks the main window, as the system does before a logoff, whether
//       the session may end; prints "allowed" or "refused"
// Exit status 0 on success, 1 on a time-out, 2 on a usage error. Texts are
// printed as UTF-8.
#include <windows.h>
#include <commctrl.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

constexpr wchar_t kSimMessage[] = L"KavrixUpdate.SimulatedReceiver";
constexpr wchar_t kMainTitle[] = L"Kavrix Update V1.0";
constexpr DWORD kPollMs = 50;

std::string Narrow(const std::wstring& text) {
  if (text.empty()) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                                    nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr, nullptr);
  return out;
}

std::wstring Widen(const char* text) {
  const int n = MultiByteToWideChar(CP_UTF8, 0, text, -1, nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n > 0 ? n - 1 : 0), L'\0');
  if (n > 1) MultiByteToWideChar(CP_UTF8, 0, text, -1, out.data(), n);
  return out;
}

// WM_GETTEXT is carried across processes, unlike GetWindowText on a control.
std::wstring TextOf(HWND hwnd) {
  wchar_t buffer[4096] = {};
  SendMessageTimeoutW(hwnd, WM_GETTEXT, 4096, reinterpret_cast<LPARAM>(buffer), SMTO_ABORTIFHUNG, 2000,
                      nullptr);
  return buffer;
}

std::wstring ClassOf(HWND hwnd) {
  wchar_t buffer[256] = {};
  GetClassNameW(hwnd, buffer, 256);
  return buffer;
}

struct Query {
  std::wstring title;
  HWND owner = nullptr;  // for @owned: the main window
  int width = 0;  // 0: any size
  int height = 0;
  HWND found = nullptr;
};

BOOL CALLBACK Match(HWND hwnd, LPARAM lParam) {
  auto* query = reinterpret_cast<Query*>(lParam);
  if (!IsWindowVisible(hwnd)) return TRUE;
  if (query->title == L"@owned") {
    if (query->owner == nullptr || GetWindow(hwnd, GW_OWNER) != query->owner) return TRUE;
  } else if (TextOf(hwnd) != query->title) {
    return TRUE;
  }
  RECT rc{};
  GetWindowRect(hwnd, &rc);
  if (query->width != 0 && (rc.right - rc.left != query->width || rc.bottom - rc.top != query->height)) {
    return TRUE;
  }
  query->found = hwnd;
  return FALSE;
}

HWND Find(Query& query) {
  query.found = nullptr;
  if (query.title == L"@owned") {
    Query mainQuery{kMainTitle};
    query.owner = Find(mainQuery);
    if (query.owner == nullptr) return nullptr;
  }
  EnumWindows(&Match, reinterpret_cast<LPARAM>(&query));
  return query.found;
}

std::wstring ControlText(HWND control) {
  if (ClassOf(control) == PROGRESS_CLASSW) {
    return std::to_wstring(SendMessageW(control, PBM_GETPOS, 0, 0));
  }
  return TextOf(control);
}

BOOL CALLBACK PrintControl(HWND hwnd, LPARAM /*lParam*/) {
  std::wstring text = ControlText(hwnd);
  for (wchar_t& c : text) {
    if (c == L'\r') c = L'|';
    if (c == L'\n') c = L'|';
  }
  RECT rc{};
  GetWindowRect(hwnd, &rc);
  std::printf("control %d %s %d %ld %ld %ld %ld %s\n", GetDlgCtrlID(hwnd), Narrow(ClassOf(hwnd)).c_str(),
              IsWindowEnabled(hwnd) ? 1 : 0, rc.left, rc.top, rc.right - rc.left, rc.bottom - rc.top,
              Narrow(text).c_str());
  return TRUE;
}

void Print(HWND hwnd) {
  RECT rc{};
  GetWindowRect(hwnd, &rc);
  std::printf("window %ldx%ld+%ld+%ld %s\n", rc.right - rc.left, rc.bottom - rc.top, rc.left, rc.top,
              Narrow(TextOf(hwnd)).c_str());
  EnumChildWindows(hwnd, &PrintControl, 0);
  std::fflush(stdout);
}

bool ParseSize(const char* text, Query& query) {
  return std::sscanf(text, "%dx%d", &query.width, &query.height) == 2;
}

int Usage() {
  std::fprintf(stderr, "usage: window-probe wait|gone TITLE [WxH] [MS] | until TITLE ID TEXT [MS] | plug 0|1\n");
  return 2;
}

}  // namespace

int wmain(int argc, wchar_t** wargv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.push_back(Narrow(wargv[i]));
  if (args.empty()) return Usage();
  const std::string& command = args[0];

  if (command == "plug" && args.size() == 2) {
    Query query{kMainTitle};
    HWND main = Find(query);
    if (main == nullptr) return 1;
    const UINT message = RegisterWindowMessageW(kSimMessage);
    DWORD_PTR answer = 0;
    SendMessageTimeoutW(main, message, args[1] == "1" ? 1 : 0, 0, SMTO_ABORTIFHUNG, 5000, &answer);
    return answer == 1 ? 0 : 1;
  }

  if (command == "endsession" && args.size() == 1) {
    Query query{kMainTitle};
    HWND main = Find(query);
    if (main == nullptr) return 1;
    DWORD_PTR answer = TRUE;
    if (!SendMessageTimeoutW(main, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF, SMTO_ABORTIFHUNG, 5000, &answer)) {
      return 1;
    }
    std::printf("%s\n", answer != FALSE ? "allowed" : "refused");
    return 0;
  }

  if (args.size() < 2) return Usage();
  Query query{Widen(args[1].c_str())};
  DWORD timeout = 20000;
  if (command == "wait" || command == "gone") {
    std::size_t next = 2;
    if (next < args.size() && args[next].find('x') != std::string::npos) {
      if (!ParseSize(args[next].c_str(), query)) return Usage();
      ++next;
    }
    if (next < args.size()) timeout = static_cast<DWORD>(std::strtoul(args[next].c_str(), nullptr, 10));
    const DWORD start = GetTickCount();
    for (;;) {
      HWND hwnd = Find(query);
      if (command == "wait" && hwnd != nullptr) {
        Print(hwnd);
        return 0;
      }
      if (command == "gone" && hwnd == nullptr) return 0;
      if (GetTickCount() - start > timeout) break;
      Sleep(kPollMs);
    }
    std::fprintf(stderr, "window-probe: %s '%s' timed out\n", command.c_str(), args[1].c_str());
    return 1;
  }

  if (command == "until" && args.size() >= 4) {
    const int id = std::atoi(args[2].c_str());
    const std::wstring want = Widen(args[3].c_str());
    if (args.size() >= 5) timeout = static_cast<DWORD>(std::strtoul(args[4].c_str(), nullptr, 10));
    const DWORD start = GetTickCount();
    std::wstring last;
    for (;;) {
      if (HWND hwnd = Find(query); hwnd != nullptr) {
        if (HWND control = GetDlgItem(hwnd, id); control != nullptr) {
          last = ControlText(control);
          const bool progress = ClassOf(control) == PROGRESS_CLASSW;
          bool met = false;
          if (want == L"@enabled" || want == L"@disabled") {
            last = IsWindowEnabled(control) ? L"@enabled" : L"@disabled";
            met = last == want;
          } else if (progress) {
            met = std::wcstol(last.c_str(), nullptr, 10) >= std::wcstol(want.c_str(), nullptr, 10);
          } else {
            met = last == want;
          }
          if (met) {
            Print(hwnd);
            return 0;
          }
        }
      }
      if (GetTickCount() - start > timeout) break;
      Sleep(kPollMs);
    }
    std::fprintf(stderr, "window-probe: control %d of '%s' shows '%s', not '%s'\n", id, args[1].c_str(),
                 Narrow(last).c_str(), args[3].c_str());
    return 1;
  }
  return Usage();
}
