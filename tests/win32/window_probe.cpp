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
//   window-probe fits TITLE [WIDTHxHEIGHT]
//       measures the text of every visible static and button of that window
//       (with the control's font, wrapped as the control wraps it) against
//       the part of the control that is on the screen, and looks for
//       characters its font has no glyph for (drawn as empty boxes); prints
//       each such control, "cut <id> <needed WxH> <shown WxH> <text>", and
//       fails if there is one (a font is described by the program, which
//       answers only behind --simulate)
//   window-probe plug 0|1
//       unplugs (0) or plugs in (1) the simulated receiver of the window
//   window-probe record FILE
//       has the window write what the simulated receiver got to FILE (see
//       the window's simulation record)
//   window-probe endsession
//       asks the main window, as the system does before a logoff, whether
//       the session may end; prints "allowed" or "refused"
// Exit status 0 on success, 1 on a time-out, 2 on a usage error. Texts are
// printed as UTF-8.
#include <windows.h>
#include <commctrl.h>

#include <cstdint>
#include <cstdio>
#include <cwchar>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

namespace {

constexpr wchar_t kSimMessage[] = L"KavrixUpdate.SimulatedReceiver";
constexpr wchar_t kMainTitle[] = L"Kavrix Update V1.0";
// WM_COPYDATA's dwData for the simulation record request; the data is the
// file's path (UTF-16, NUL-ended).
constexpr ULONG_PTR kSimRecordCopyData = 0x4B565352;  // "KVSR"
// The same for the fonts of the window's controls: the window writes, for
// each control, its handle (8 bytes, little-endian) and its LOGFONTW.
constexpr ULONG_PTR kSimFontsCopyData = 0x4B565346;  // "KVSF"
// A font handle is good only in the process that made it: the fonts are
// described by the program and made again here.
std::vector<std::pair<HWND, LOGFONTW>> g_fonts;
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

// The main window's caption ends with the --simulate option it runs with
// ("Kavrix Update V1.0  [--simulate=drive]"); asked for by its plain
// title, it is found with any of them.
bool TitleMatches(const std::wstring& text, const std::wstring& title) {
  if (text == title) return true;
  const std::wstring simulated = std::wstring(kMainTitle) + L"  [--simulate";
  return title == kMainTitle && text.rfind(simulated, 0) == 0;
}

BOOL CALLBACK Match(HWND hwnd, LPARAM lParam) {
  auto* query = reinterpret_cast<Query*>(lParam);
  if (!IsWindowVisible(hwnd)) return TRUE;
  if (query->title == L"@owned") {
    if (query->owner == nullptr || GetWindow(hwnd, GW_OWNER) != query->owner) return TRUE;
  } else if (!TitleMatches(TextOf(hwnd), query->title)) {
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

// A cut text: the space it needs, wrapped as its control wraps it, and
// the space the control shows (its client area within its parent's).
struct Cut {
  int id;
  SIZE needed;
  SIZE shown;
  std::wstring text;
};

BOOL CALLBACK MeasureControl(HWND hwnd, LPARAM lParam) {
  auto* cuts = reinterpret_cast<std::vector<Cut>*>(lParam);
  if (!IsWindowVisible(hwnd)) return TRUE;
  const std::wstring cls = ClassOf(hwnd);
  const bool button = _wcsicmp(cls.c_str(), L"Button") == 0;
  if (!button && _wcsicmp(cls.c_str(), L"Static") != 0) return TRUE;
  const LONG style = GetWindowLongW(hwnd, GWL_STYLE);
  if (button && (style & BS_TYPEMASK) == BS_OWNERDRAW) return TRUE;  // images, no text
  const std::wstring text = TextOf(hwnd);
  if (text.empty()) return TRUE;
  RECT client{};
  GetClientRect(hwnd, &client);
  RECT visible = client;
  MapWindowPoints(hwnd, GetParent(hwnd), reinterpret_cast<POINT*>(&visible), 2);
  RECT parent{};
  GetClientRect(GetParent(hwnd), &parent);
  IntersectRect(&visible, &visible, &parent);
  SIZE shown{visible.right - visible.left, visible.bottom - visible.top};
  UINT format = DT_CALCRECT | DT_EXPANDTABS;
  if (button) {
    format |= DT_SINGLELINE;
    shown.cx -= 2 * (GetSystemMetrics(SM_CXEDGE) + 1);
  } else {
    format |= DT_WORDBREAK;
    if (style & SS_NOPREFIX) format |= DT_NOPREFIX;
  }
  HFONT own = nullptr;
  LOGFONTW description{};
  for (const auto& [control, font] : g_fonts) {
    if (control == hwnd) {
      description = font;
      own = CreateFontIndirectW(&description);
    }
  }
  if (own == nullptr) {
    cuts->push_back({GetDlgCtrlID(hwnd), {-1, -1}, shown, L"(its font cannot be read)"});
    return TRUE;
  }
  HDC dc = GetDC(hwnd);
  HGDIOBJ previous = SelectObject(dc, own);
  RECT need{0, 0, client.right, 0};
  DrawTextW(dc, text.c_str(), -1, &need, format);
  // A character the dialog font (SimSun) has no glyph for is drawn as an
  // empty box. (Other faces, such as the guide's Arial, reach their CJK
  // glyphs through the system's font linking, which this does not see.)
  wchar_t missing = 0;
  if (std::wstring(description.lfFaceName) == L"SimSun" || std::wstring(description.lfFaceName) == L"\u5B8B\u4F53") {
    std::vector<WORD> glyphs(text.size());
    GetGlyphIndicesW(dc, text.c_str(), static_cast<int>(text.size()), glyphs.data(), GGI_MARK_NONEXISTING_GLYPHS);
    for (std::size_t i = 0; i < text.size() && missing == 0; ++i) {
      if (text[i] >= L' ' && glyphs[i] == 0xFFFF) missing = text[i];
    }
  }
  SelectObject(dc, previous);
  ReleaseDC(hwnd, dc);
  DeleteObject(own);
  const SIZE needed{need.right - need.left, need.bottom - need.top};
  if (missing != 0) {
    wchar_t what[64];
    std::swprintf(what, 64, L"(no glyph for U+%04X in %ls) ", static_cast<unsigned>(missing), description.lfFaceName);
    cuts->push_back({GetDlgCtrlID(hwnd), needed, shown, what + text});
  } else if (needed.cx > shown.cx || needed.cy > shown.cy) {
    cuts->push_back({GetDlgCtrlID(hwnd), needed, shown, text});
  }
  return TRUE;
}

// Sends the main window a WM_COPYDATA request naming a file to write.
bool AskMainWindow(ULONG_PTR request, const std::wstring& path) {
  Query query{kMainTitle};
  HWND main = Find(query);
  if (main == nullptr) return false;
  COPYDATASTRUCT data{};
  data.dwData = request;
  data.cbData = static_cast<DWORD>((path.size() + 1) * sizeof(wchar_t));
  data.lpData = const_cast<wchar_t*>(path.c_str());
  DWORD_PTR answer = 0;
  SendMessageTimeoutW(main, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&data), SMTO_ABORTIFHUNG, 5000, &answer);
  return answer == 1;
}

// Asks the program for its controls' fonts (into a file of the temporary
// folder) and keeps them in g_fonts.
bool ReadFonts() {
  wchar_t folder[MAX_PATH] = {};
  GetTempPathW(MAX_PATH, folder);
  const std::wstring path = std::wstring(folder) + L"kavrix-probe-fonts-" + std::to_wstring(GetCurrentProcessId());
  if (!AskMainWindow(kSimFontsCopyData, path)) return false;
  FILE* file = _wfopen(path.c_str(), L"rb");
  if (file == nullptr) return false;
  unsigned char handle[8];
  LOGFONTW description{};
  while (std::fread(handle, 1, 8, file) == 8 && std::fread(&description, sizeof description, 1, file) == 1) {
    std::uint64_t value = 0;
    for (int i = 7; i >= 0; --i) value = value << 8 | handle[i];
    g_fonts.emplace_back(reinterpret_cast<HWND>(static_cast<std::uintptr_t>(value)), description);
  }
  std::fclose(file);
  DeleteFileW(path.c_str());
  return !g_fonts.empty();
}

bool ParseSize(const char* text, Query& query) {
  return std::sscanf(text, "%dx%d", &query.width, &query.height) == 2;
}

int Usage() {
  std::fprintf(stderr, "usage: window-probe wait|gone TITLE [WxH] [MS] | until TITLE ID TEXT [MS] | fits TITLE [WxH] | plug 0|1 | record FILE\n");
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

  if (command == "record" && args.size() == 2) {
    return AskMainWindow(kSimRecordCopyData, Widen(args[1].c_str())) ? 0 : 1;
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
  if (command == "fits") {
    if (args.size() >= 3 && !ParseSize(args[2].c_str(), query)) return Usage();
    HWND hwnd = Find(query);
    if (hwnd == nullptr) {
      std::fprintf(stderr, "window-probe: no window '%s'\n", args[1].c_str());
      return 1;
    }
    if (!ReadFonts()) {
      std::fprintf(stderr, "window-probe: the program described no fonts (is it running with --simulate?)\n");
      return 1;
    }
    std::vector<Cut> cuts;
    EnumChildWindows(hwnd, &MeasureControl, reinterpret_cast<LPARAM>(&cuts));
    for (const Cut& cut : cuts) {
      std::printf("cut %d %ldx%ld %ldx%ld %s\n", cut.id, cut.needed.cx, cut.needed.cy, cut.shown.cx, cut.shown.cy,
                  Narrow(cut.text).c_str());
    }
    std::fflush(stdout);
    return cuts.empty() ? 0 : 1;
  }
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
