// The prompt and the bitmap button as windows, in this process: the
// prompt's geometry, message, colours and commands, and the button's images
// through real mouse messages and the real pointer capture.
#include "ui/win32/win32_api.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/platform/power_inhibitor.h"
#include "text/lang.h"
#include "ui/prompt_dlg.h"
#include "ui/win32/prompt_dlg_win32.h"
#include "ui/win32/text_win32.h"

namespace kavrix::win32 {
namespace {

// A null name gives the running test program's own handle, which every prompt here is created
// with.
HINSTANCE Module() { return GetModuleHandleW(nullptr); }

// A prompt's description before any window exists. The tests change only the mode, and the
// position where that matters.
CPromptDlg Model(int mode, int x = 40, int y = 50, std::string text = "Update firmware version: V1.23") {
  CPromptDlg model;
  model.SetPosition(x, y);
  model.SetText(std::move(text));
  model.SetMode(mode);
  return model;
}

RECT ChildRect(HWND parent, HWND child) {
  RECT rc{};
  GetWindowRect(child, &rc);
  // Converts from screen to the parent's client coordinates, where the model's button rectangles
  // are given. The count of 2 treats the RECT as its two corner points.
  MapWindowPoints(nullptr, parent, reinterpret_cast<POINT*>(&rc), 2);
  return rc;
}

// Runs the messages queued for this thread (a click's BN_CLICKED is sent,
// but EndDialog's wake-up is posted).
void Pump() {
  MSG msg;
  // PeekMessageW returns at once on an empty queue, so this ends when nothing is left; GetMessageW
  // would block the test.
  while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
}

TEST(PromptWindow, ButtonsTextAndSizeFollowTheMode) {
  struct Case {
    int mode;
    std::vector<int> ids;
  };
  // Mode 7 is neither of the two named modes and must give the OK button alone.
  for (const Case& c : {Case{PROMPT_OKCANCEL, {IDC_PROMPT_OK, IDC_PROMPT_CANCEL}}, Case{PROMPT_OK, {IDC_PROMPT_OK}},
                        Case{7, {IDC_PROMPT_OK}}}) {
    SCOPED_TRACE("mode " + std::to_string(c.mode));
    // Off the screen on purpose: the position is used unchanged.
    const CPromptDlg model = Model(c.mode, -120, 5000);
    PromptDlg prompt(Module(), model);
    ASSERT_TRUE(prompt.Create(nullptr));
    HWND hwnd = prompt.Handle();
    RECT window{};
    GetWindowRect(hwnd, &window);
    EXPECT_EQ(window.left, -120);
    EXPECT_EQ(window.top, 5000);
    // Compared without scaling by DPI, so these sizes hold for a screen at 96 DPI.
    EXPECT_EQ(window.right - window.left, PROMPT_WIDTH);
    EXPECT_EQ(window.bottom - window.top, PROMPT_HEIGHT);
    RECT client{};
    GetClientRect(hwnd, &client);
    EXPECT_EQ(client.right, PROMPT_WIDTH);  // no frame: the face is the whole window
    EXPECT_EQ(client.bottom, PROMPT_HEIGHT);

    std::vector<int> ids;
    for (const PromptButton& button : model.Buttons()) {
      HWND child = GetDlgItem(hwnd, button.id);
      ASSERT_NE(child, nullptr);
      ids.push_back(button.id);
      const RECT rc = ChildRect(hwnd, child);
      EXPECT_EQ(rc.left, button.rect.left);
      EXPECT_EQ(rc.top, button.rect.top);
      EXPECT_EQ(rc.right, button.rect.right);
      EXPECT_EQ(rc.bottom, button.rect.bottom);
      const LONG style = GetWindowLongW(child, GWL_STYLE);
      // The button types are values in the low bits, not separate flags, so the type is masked out
      // and compared whole.
      EXPECT_EQ(style & BS_TYPEMASK, BS_OWNERDRAW);
      EXPECT_TRUE(style & WS_TABSTOP);
    }
    EXPECT_EQ(ids, c.ids);
    // The loop above looks only for buttons the model lists; this catches a Cancel button in the
    // window that the model does not have.
    EXPECT_EQ(GetDlgItem(hwnd, IDC_PROMPT_CANCEL) != nullptr, c.ids.size() == 2);

    HWND text = GetDlgItem(hwnd, IDC_PROMPT_TEXT);
    wchar_t buffer[256] = {};
    GetWindowTextW(text, buffer, 256);
    EXPECT_EQ(Narrow(buffer), model.Text());
    // The message stays above the button row.
    EXPECT_LE(ChildRect(hwnd, text).bottom, 90);
  }
}

// Each command gets a fresh prompt, since one that has ended could not show what the next command
// does.
TEST(PromptWindow, CommandsEndItWithTheirResults) {
  struct Case {
    int command;
    std::optional<INT_PTR> result;  // empty: the prompt stays open
  };
  const Case cases[] = {{IDC_PROMPT_OK, IDOK},
                        {IDC_PROMPT_CANCEL, IDCANCEL},
                        {IDC_PROMPT_CANCEL_ALT, IDCANCEL},
                        {IDOK, IDOK},          // Enter
                        {IDCANCEL, IDCANCEL},  // Escape, a close request
                        {IDC_PROMPT_TEXT, std::nullopt},
                        {125, std::nullopt}};
  for (const Case& c : cases) {
    SCOPED_TRACE("command " + std::to_string(c.command));
    PromptDlg prompt(Module(), Model(PROMPT_OKCANCEL));
    ASSERT_TRUE(prompt.Create(nullptr));
    // SendMessageW returns after the prompt has handled the command, so its state can be checked
    // without running the queue.
    SendMessageW(prompt.Handle(), WM_COMMAND, MAKEWPARAM(c.command, BN_CLICKED), 0);
    EXPECT_EQ(prompt.Ended(), c.result.has_value());
    // The result is read only for commands that end the prompt.
    if (c.result) {
      EXPECT_EQ(prompt.Result(), *c.result);
    }
  }
  // A close request goes through the dialog manager's Cancel.
  PromptDlg prompt(Module(), Model(PROMPT_OK));
  ASSERT_TRUE(prompt.Create(nullptr));
  // The dialog manager answers WM_CLOSE by posting an IDCANCEL command, so the queue must run
  // before the checks. The result is IDCANCEL even though this prompt has no Cancel button.
  SendMessageW(prompt.Handle(), WM_CLOSE, 0, 0);
  Pump();
  EXPECT_TRUE(prompt.Ended());
  EXPECT_EQ(prompt.Result(), IDCANCEL);
}

TEST(PromptWindow, MessageIsWhiteOnDarkRedWithOneBrushForEveryPaint) {
  PromptDlg prompt(Module(), Model(PROMPT_OK));
  ASSERT_TRUE(prompt.Create(nullptr));
  HWND text = GetDlgItem(prompt.Handle(), IDC_PROMPT_TEXT);
  // A memory DC is enough: the handler sets its colours on the DC it is given, and they are read
  // back below.
  HDC dc = CreateCompatibleDC(nullptr);
  std::optional<LRESULT> brush;
  // Handing out the same brush every time is what keeps repeated painting from using up GDI
  // objects. The first pass has nothing to compare with and only records the handle.
  for (int i = 0; i < 50; ++i) {
    const LRESULT b = SendMessageW(prompt.Handle(), WM_CTLCOLORSTATIC, reinterpret_cast<WPARAM>(dc),
                                   reinterpret_cast<LPARAM>(text));
    ASSERT_NE(b, 0);
    if (brush) {
      ASSERT_EQ(b, *brush) << "a new brush at paint " << i;
    }
    brush = b;
  }
  EXPECT_EQ(GetTextColor(dc), RGB(0xFF, 0xFF, 0xFF));
  EXPECT_EQ(GetBkColor(dc), RGB(0x8D, 0x16, 0x1E));
  LOGBRUSH info{};
  // GetObjectW returns the number of bytes it stored, so the full LOGBRUSH size confirms that the
  // handle is a live brush.
  ASSERT_EQ(GetObjectW(reinterpret_cast<HGDIOBJ>(*brush), sizeof info, &info), static_cast<int>(sizeof info));
  EXPECT_EQ(info.lbColor, RGB(0x8D, 0x16, 0x1E));
  DeleteDC(dc);
}

// Records the WM_SYSCOMMAND values sent on this thread.
std::vector<WPARAM> g_sysCommands;
// A hook callback receives no context pointer, so it records into a global. It sees messages as
// they are sent, before the window procedure does, and passes each one on to the next hook.
LRESULT CALLBACK RecordSysCommand(int code, WPARAM wParam, LPARAM lParam) {
  const auto* message = reinterpret_cast<const CWPSTRUCT*>(lParam);
  if (code == HC_ACTION && message->message == WM_SYSCOMMAND) g_sysCommands.push_back(message->wParam);
  return CallNextHookEx(nullptr, code, wParam, lParam);
}

TEST(PromptWindow, PressOnTheFaceOrTheMessageStartsAMoveButNotOnAButton) {
  PromptDlg prompt(Module(), Model(PROMPT_OKCANCEL));
  ASSERT_TRUE(prompt.Create(nullptr));
  // Limited to this thread, which owns the prompt; a null module is allowed because the procedure
  // lies in this process.
  HHOOK hook = SetWindowsHookExW(WH_CALLWNDPROC, &RecordSysCommand, nullptr, GetCurrentThreadId());
  ASSERT_NE(hook, nullptr);
  g_sysCommands.clear();
  // The face itself (a static text without SS_NOTIFY passes its presses on).
  SendMessageW(prompt.Handle(), WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(150, 40));
  // Compares the whole list, so one press must send exactly one command.
  EXPECT_EQ(g_sysCommands, std::vector<WPARAM>{0xF011});
  // HTTRANSPARENT makes the system offer the hit to the window beneath, so a real press on the
  // message lands on the face.
  EXPECT_EQ(SendMessageW(GetDlgItem(prompt.Handle(), IDC_PROMPT_TEXT), WM_NCHITTEST, 0, MAKELPARAM(0, 0)),
            HTTRANSPARENT);
  g_sysCommands.clear();
  HWND ok = GetDlgItem(prompt.Handle(), IDC_PROMPT_OK);
  SendMessageW(ok, WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(5, 5));
  // Completes the press so that the button is not left holding the pointer capture.
  SendMessageW(ok, WM_LBUTTONUP, 0, MAKELPARAM(5, 5));
  EXPECT_TRUE(g_sysCommands.empty());
  UnhookWindowsHookEx(hook);
}

// Drives the OK button of a live prompt with sent mouse messages, so the real cursor's position
// plays no part in the coordinates.
class BitmapButton : public ::testing::Test {
 protected:
  void SetUp() override {
    m_prompt.emplace(Module(), Model(PROMPT_OKCANCEL));
    ASSERT_TRUE(m_prompt->Create(nullptr));
    // The button belongs to the prompt; this pointer and the handle below are valid only while
    // m_prompt lives.
    m_button = m_prompt->OkButton();
    ASSERT_NE(m_button, nullptr);
    m_hwnd = m_button->Handle();
  }
  void TearDown() override {
    // Capture belongs to the thread, so one left by a test that ends in hover would carry over
    // into the next.
    if (GetCapture() != nullptr) ReleaseCapture();
  }
  // Coordinates are relative to the button and packed into 16 bits: -3 travels as 0xFFFD and is -3
  // again when read as signed.
  void Move(int x, int y) { SendMessageW(m_hwnd, WM_MOUSEMOVE, 0, MAKELPARAM(x, y)); }
  void Down(int x, int y) { SendMessageW(m_hwnd, WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(x, y)); }
  void Up(int x, int y) {
    SendMessageW(m_hwnd, WM_LBUTTONUP, 0, MAKELPARAM(x, y));
    // Lets anything the click posted run before the test looks at the prompt.
    Pump();
  }

  std::optional<PromptDlg> m_prompt;
  const ButtonEx* m_button = nullptr;
  HWND m_hwnd = nullptr;
};

TEST_F(BitmapButton, HoverWhileThePointerIsOverItThroughTheCapture) {
  EXPECT_EQ(m_button->CurrentImage(), ButtonImage::Normal);
  Move(10, 10);
  EXPECT_EQ(m_button->CurrentImage(), ButtonImage::Hover);
  // Capture is what brings the button the moves outside its own rectangle; without it the leaving
  // move would go to another window.
  EXPECT_EQ(GetCapture(), m_hwnd);
  Move(20, 12);  // still inside: nothing changes
  EXPECT_EQ(m_button->CurrentImage(), ButtonImage::Hover);
  Move(-3, 10);  // the first move outside ends the hover
  EXPECT_EQ(m_button->CurrentImage(), ButtonImage::Normal);
  EXPECT_NE(GetCapture(), m_hwnd);
}

TEST_F(BitmapButton, PressShowsNormalAndAClickNeedsTheReleaseOverIt) {
  Move(10, 10);
  Down(10, 10);
  // Normal although the pointer is still over the button: the press ends the hover image.
  EXPECT_EQ(m_button->CurrentImage(), ButtonImage::Normal);
  Up(10, 10);
  EXPECT_TRUE(m_prompt->Ended());
  EXPECT_EQ(m_prompt->Result(), IDOK);
  // Normal until the pointer moves again, then hover.
  EXPECT_EQ(m_button->CurrentImage(), ButtonImage::Normal);
  // The prompt has ended, yet its button window still exists and still reacts to the pointer.
  Move(11, 10);
  EXPECT_EQ(m_button->CurrentImage(), ButtonImage::Hover);
}

TEST_F(BitmapButton, ReleaseOutsideAPressedButtonIsNoClick) {
  Move(10, 10);
  Down(10, 10);
  Move(200, 10);  // dragged off: the capture goes, the press is cancelled
  // The release is sent to the button itself, so its being outside is the only reason for no
  // click.
  Up(200, 10);
  EXPECT_FALSE(m_prompt->Ended());
}

TEST_F(BitmapButton, DisabledShowsTheDisabledImageWhateverThePointerDoes) {
  // Disabling does not stop a message sent directly, so the move below does reach the button.
  EnableWindow(m_hwnd, FALSE);
  EXPECT_EQ(m_button->CurrentImage(), ButtonImage::Disabled);
  Move(10, 10);
  EXPECT_EQ(m_button->CurrentImage(), ButtonImage::Disabled);
}

TEST_F(BitmapButton, DrawsItsImageUnscaledAtTheTopLeftCorner) {
  // The OK image's face colour fills its middle; the corner pixel is the
  // prompt colour behind the rounded shape.
  HDC screen = GetDC(nullptr);
  HDC dc = CreateCompatibleDC(screen);
  // Made from the screen DC: a new memory DC holds a 1x1 monochrome bitmap, and one compatible
  // with it would have no colours.
  HBITMAP target = CreateCompatibleBitmap(screen, 70, 22);
  ReleaseDC(nullptr, screen);
  HGDIOBJ previous = SelectObject(dc, target);
  // The item rectangle stays all zero, so the drawing checked here cannot take its size from it.
  DRAWITEMSTRUCT item{};
  item.CtlType = ODT_BUTTON;
  item.hwndItem = m_hwnd;
  item.hDC = dc;
  // An owner-drawn button is painted by its parent, so the request goes to the prompt.
  SendMessageW(m_prompt->Handle(), WM_DRAWITEM, IDC_PROMPT_OK, reinterpret_cast<LPARAM>(&item));
  EXPECT_EQ(GetPixel(dc, 0, 0), RGB(0x8D, 0x16, 0x1E));
  // The last pixel of a 70 x 22 image; scaled or shifted drawing could put other pixels here.
  EXPECT_EQ(GetPixel(dc, 69, 21), RGB(0x8D, 0x16, 0x1E));
  // A bitmap cannot be deleted while it is selected into a DC, so the old one goes back first.
  SelectObject(dc, previous);
  DeleteObject(target);
  DeleteDC(dc);
}

}  // namespace
}  // namespace kavrix::win32

namespace kavrix {
namespace {

// The blocker makes its window on a thread of its own, soon after it is made.
HWND BlockerWindow() {
  // Up to 100 tries, 100 ms apart: about ten seconds before null is returned.
  for (int i = 0; i < 100; ++i) {
    if (HWND window = FindWindowExW(nullptr, nullptr, L"KavrixShutdownBlocker", nullptr)) return window;
    Sleep(100);
  }
  return nullptr;
}

// What the system asks every top-level window before a logoff or restart.
LRESULT AskToEndSession(HWND window) {
  // Starts as FALSE, so a window that does not answer within the five seconds counts as refusing.
  DWORD_PTR answer = 0;
  SendMessageTimeoutW(window, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF, SMTO_BLOCK, 5000, &answer);
  return static_cast<LRESULT>(answer);
}

TEST(Win32Shutdown, AProgramWithoutAWindowRefusesALogoffOnlyWhileTheReceiverIsWritten) {
  std::unique_ptr<PowerInhibitor> power = MakePowerInhibitor();
  // Receives power as a raw pointer; power is declared first and so is destroyed last.
  std::unique_ptr<PowerInhibitor> inhibitor = MakeShutdownRefusingInhibitor(power.get());
  HWND window = BlockerWindow();
  ASSERT_NE(window, nullptr) << "a hidden top-level window of its own";
  EXPECT_FALSE(IsWindowVisible(window));
  // A message-only window would not be asked about the end of the session, so the blocker must be
  // an ordinary top-level window.
  EXPECT_EQ(GetParent(window), nullptr);
  EXPECT_EQ(AskToEndSession(window), TRUE) << "nothing written: a logoff may go ahead";
  std::string why;
  ASSERT_TRUE(inhibitor->Acquire(&why)) << why;
  EXPECT_EQ(AskToEndSession(window), FALSE) << "refused while held";
  inhibitor->Release();
  EXPECT_EQ(AskToEndSession(window), TRUE) << "allowed again once released";
  inhibitor->Release();  // nothing held: nothing happens
  EXPECT_EQ(AskToEndSession(window), TRUE);
  inhibitor.reset();
  // Looked up once with no waiting: the window must be gone by the time the destructor returns.
  EXPECT_EQ(FindWindowExW(nullptr, nullptr, L"KavrixShutdownBlocker", nullptr), nullptr) << "its window goes";
}

}  // namespace
}  // namespace kavrix
