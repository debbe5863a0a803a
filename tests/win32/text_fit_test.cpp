// Every text the main window and the prompt show, in English and Chinese,
// measured with the control's own font against the part of the control
// that is on the screen, at the DPI this process was started with (the
// test runs once per LogPixels setting; see CMakeLists.txt). A static text
// wraps at its own width and is cut below its last whole line and at its
// parent's client edge; a push button shows one line.
#include "ui/win32/win32_api.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <thread>
#include <memory>
#include <string>
#include <vector>

#include "app/dialog_layout.h"
#include "app/update_dlg.h"
#include "app/win32/update_window_win32.h"
#include "device/sim/receiver_emulator.h"
#include "device/sim/sim_device_watcher.h"
#include "device/sim/sim_drive_list.h"
#include "text/format.h"
#include "text/lang.h"
#include "text/language.h"
#include "ui/prompt_dlg.h"
#include "ui/win32/prompt_dlg_win32.h"
#include "ui/win32/text_win32.h"
#include "update/image.h"

namespace kavrix::win32 {
namespace {

HINSTANCE Module() { return GetModuleHandleW(nullptr); }

std::string LoadOwnString(int id) { return LoadResourceText(Module(), id); }

int ScreenDpi() {
  HDC dc = GetDC(nullptr);
  const int dpi = GetDeviceCaps(dc, LOGPIXELSY);
  ReleaseDC(nullptr, dc);
  return dpi;
}

std::wstring TextOf(HWND hwnd) {
  std::wstring text(static_cast<std::size_t>(GetWindowTextLengthW(hwnd)) + 1, L'\0');
  text.resize(static_cast<std::size_t>(GetWindowTextW(hwnd, text.data(), static_cast<int>(text.size()))));
  return text;
}

// What a control shows of its text: the space it needs, wrapped as the
// control wraps it, and the space it has (its client area, less what its
// parent's client edge cuts off).
struct Measure {
  SIZE needed{};
  SIZE shown{};
  bool Fits() const { return needed.cx <= shown.cx && needed.cy <= shown.cy; }
};

Measure MeasureControl(HWND control) {
  Measure m;
  RECT client{};
  GetClientRect(control, &client);
  RECT visible = client;
  MapWindowPoints(control, GetParent(control), reinterpret_cast<POINT*>(&visible), 2);
  RECT parent{};
  GetClientRect(GetParent(control), &parent);
  IntersectRect(&visible, &visible, &parent);
  m.shown = {visible.right - visible.left, visible.bottom - visible.top};

  wchar_t cls[32] = {};
  GetClassNameW(control, cls, 32);
  const bool button = _wcsicmp(cls, L"Button") == 0;
  const LONG style = GetWindowLongW(control, GWL_STYLE);
  UINT format = DT_CALCRECT | DT_EXPANDTABS;
  if (button) {
    format |= DT_SINGLELINE;
    // The frame and the focus rectangle take a few pixels on each side.
    const int margin = 2 * (GetSystemMetrics(SM_CXEDGE) + 1);
    m.shown.cx -= margin;
  } else {
    format |= DT_WORDBREAK;
    if (style & SS_NOPREFIX) format |= DT_NOPREFIX;
  }
  const std::wstring text = TextOf(control);
  HDC dc = GetDC(control);
  HGDIOBJ previous = SelectObject(dc, reinterpret_cast<HGDIOBJ>(SendMessageW(control, WM_GETFONT, 0, 0)));
  RECT need{0, 0, client.right, 0};
  DrawTextW(dc, text.empty() ? L" " : text.c_str(), -1, &need, format);
  SelectObject(dc, previous);
  ReleaseDC(control, dc);
  m.needed = {need.right - need.left, need.bottom - need.top};
  return m;
}

std::string Describe(const Measure& m) {
  return "needs " + std::to_string(m.needed.cx) + "x" + std::to_string(m.needed.cy) + ", has " +
         std::to_string(m.shown.cx) + "x" + std::to_string(m.shown.cy);
}

struct Language {
  const char* name;
  std::uint16_t langId;
};
constexpr Language kLanguages[] = {{"en", LANGID_EN_US}, {"zh", LANGID_ZH_CN}};
void PrintTo(const Language& language, std::ostream* os) { *os << language.name; }

class TextFit : public ::testing::TestWithParam<Language> {
 protected:
  void SetUp() override {
    SetStringSource(&LoadOwnString);
    const std::uint16_t langId = GetParam().langId;
    SetUiLanguageSource([langId] { return langId; });
    std::cout << "screen at " << ScreenDpi() << " dpi\n";
  }
  void TearDown() override { SetUiLanguageSource({}); }
};

std::string LangText(int offset) { return LoadLangString(offset); }

// The prompt's texts as the program puts them together.
std::vector<std::string> PromptTexts() {
  std::vector<std::string> texts;
  const auto format = [](int offset, std::initializer_list<FormatArg> args) {
    const std::string fmt = LangText(offset);
    const auto text = FormatText(fmt, args);
    return text ? *text : fmt;
  };
  texts.push_back(format(IDS_UPDATE_VERSION, {2.20}));
  texts.push_back(format(IDS_UPDATE_VERSION, {655.35}));
  texts.push_back(format(IDS_UPDATE_VERSION_BETA, {655.35, 255}));
  texts.push_back(LangText(IDS_UPDATE_SUCCESS));
  texts.push_back(LangText(IDS_CLOSE_WHILE_UPDATING));
  // The failure with each reason the window puts beneath it.
  for (UpdateOutcome why : {UpdateOutcome::None, UpdateOutcome::Failed, UpdateOutcome::Rejected,
                            UpdateOutcome::InvalidImage, UpdateOutcome::ShortImage, UpdateOutcome::DeviceGone,
                            UpdateOutcome::Silence, UpdateOutcome::WriteFailed}) {
    const std::string detail = FailureDetail(why);
    texts.push_back(LangText(IDS_UPDATE_FAILURE) + (detail.empty() ? "" : "\n" + detail));
  }
  // The open-file error names the file the user chose and why.
  ImageFileProblem tooLarge;
  tooLarge.error = ImageFileError::TooLarge;
  tooLarge.size = 123456789;
  ImageFileProblem denied;
  denied.error = ImageFileError::PermissionDenied;
  const std::filesystem::path chosen = L"C:\\Users\\user\\Downloads\\Kavrix_QM_Firmware_v2.20.dat";
  for (const ImageFileProblem& why : {tooLarge, denied}) {
    texts.push_back(LangText(IDS_OPEN_FILE_ERROR) + "\n" + ImageFileProblemLine(chosen, why));
  }
  texts.push_back(LangText(IDS_COPY_IMAGE_SHORT));
  texts.push_back(LangText(IDS_COPY_STAGING_FAILED));
  texts.push_back(LangText(IDS_COPY_NO_DRIVE));
  texts.push_back(format(IDS_COPY_DRIVE_NOT_MOUNTED, {std::string("E:\\, F:\\")}));
  texts.push_back(format(IDS_COPY_WRITE_FAILED, {std::string("E:\\")}));
  texts.push_back(format(IDS_COPY_VERIFY_FAILED, {std::string("E:\\")}));
  return texts;
}

TEST_P(TextFit, EveryPromptTextFitsAboveTheButtons) {
  for (const std::string& text : PromptTexts()) {
    for (int mode : {PROMPT_OK, PROMPT_OKCANCEL}) {
      SCOPED_TRACE("mode " + std::to_string(mode) + ": " + text);
      CPromptDlg model;
      model.SetPosition(40, 50);
      model.SetText(text);
      model.SetMode(mode);
      PromptDlg prompt(Module(), model);
      ASSERT_TRUE(prompt.Create(nullptr));
      // The face grows with the screen's DPI, as its font does.
      RECT face{};
      GetWindowRect(prompt.Handle(), &face);
      EXPECT_EQ(face.right - face.left, ScaleForDpi(PROMPT_WIDTH, ScreenDpi()));
      EXPECT_EQ(face.bottom - face.top, ScaleForDpi(PROMPT_HEIGHT, ScreenDpi()));
      HWND control = GetDlgItem(prompt.Handle(), IDC_PROMPT_TEXT);
      ASSERT_NE(control, nullptr);
      const Measure m = MeasureControl(control);
      EXPECT_TRUE(m.Fits()) << Describe(m);
      // Nor does the message reach into the button row.
      RECT rc{};
      GetWindowRect(control, &rc);
      MapWindowPoints(nullptr, prompt.Handle(), reinterpret_cast<POINT*>(&rc), 2);
      RECT ok{};
      GetWindowRect(GetDlgItem(prompt.Handle(), IDC_PROMPT_OK), &ok);
      MapWindowPoints(nullptr, prompt.Handle(), reinterpret_cast<POINT*>(&ok), 2);
      EXPECT_LE(rc.bottom, ok.top);
    }
  }
}

TEST_P(TextFit, TheButtonImagesFillTheirButtonsAtThisDpi) {
  CPromptDlg model;
  model.SetMode(PROMPT_OKCANCEL);
  PromptDlg prompt(Module(), model);
  ASSERT_TRUE(prompt.Create(nullptr));
  for (const PromptButton& spec : model.Buttons()) {
    SCOPED_TRACE("button " + std::to_string(spec.id));
    HWND button = GetDlgItem(prompt.Handle(), spec.id);
    ASSERT_NE(button, nullptr);
    RECT client{};
    GetClientRect(button, &client);
    const PromptRect scaled = ScaleForDpi(spec.rect, ScreenDpi());
    ASSERT_EQ(client.right, scaled.Width());
    ASSERT_EQ(client.bottom, scaled.Height());
    // Drawn onto green: the image's rounded corners show the prompt's
    // colour in all four corners of the button, however large it is.
    HDC screen = GetDC(nullptr);
    HDC dc = CreateCompatibleDC(screen);
    HBITMAP target = CreateCompatibleBitmap(screen, client.right, client.bottom);
    ReleaseDC(nullptr, screen);
    HGDIOBJ previous = SelectObject(dc, target);
    HBRUSH green = CreateSolidBrush(RGB(0, 255, 0));
    FillRect(dc, &client, green);
    DeleteObject(green);
    DRAWITEMSTRUCT item{};
    item.CtlType = ODT_BUTTON;
    item.hwndItem = button;
    item.hDC = dc;
    item.rcItem = client;
    SendMessageW(prompt.Handle(), WM_DRAWITEM, static_cast<WPARAM>(spec.id), reinterpret_cast<LPARAM>(&item));
    for (POINT corner : {POINT{0, 0}, POINT{client.right - 1, 0}, POINT{0, client.bottom - 1},
                         POINT{client.right - 1, client.bottom - 1}}) {
      EXPECT_EQ(GetPixel(dc, corner.x, corner.y), RGB(0x8D, 0x16, 0x1E)) << corner.x << "," << corner.y;
    }
    SelectObject(dc, previous);
    DeleteObject(target);
    DeleteDC(dc);
  }
}

// The main window with the sim's devices behind it; the texts go in
// through the view's own operations, as the presenter sets them.
class MainWindowFit : public TextFit {
 protected:
  void SetUp() override {
    TextFit::SetUp();
    m_emulator = std::make_shared<sim::ReceiverEmulator>();
    m_ports = sim::MakeSimPortOpener(m_emulator);
    m_devices = sim::MakeSimEnumerator(m_emulator);
    m_drives = sim::MakeSimDriveList(std::filesystem::temp_directory_path() / "kavrix-text-fit-none");
    m_dlg = std::make_unique<CUpdateDlg>(*m_ports, *m_devices, &m_watcher, *m_drives);
    m_window = std::make_unique<UpdateWindow>(Module(), *m_dlg);
    ASSERT_TRUE(m_window->CreateWindowFromTemplate());
  }
  void TearDown() override {
    m_window.reset();
    m_dlg.reset();
    TextFit::TearDown();
  }

  void ExpectFits(int id, const std::string& what) {
    HWND control = GetDlgItem(m_window->Handle(), id);
    ASSERT_NE(control, nullptr) << what;
    ASSERT_TRUE(GetWindowLongW(control, GWL_STYLE) & WS_VISIBLE) << what << " is hidden";
    ASSERT_EQ(Narrow(TextOf(control)), what);
    const Measure m = MeasureControl(control);
    EXPECT_TRUE(m.Fits()) << "control " << id << " '" << what << "': " << Describe(m);
  }

  std::shared_ptr<sim::ReceiverEmulator> m_emulator;
  std::unique_ptr<HidPortOpener> m_ports;
  std::unique_ptr<DeviceEnumerator> m_devices;
  std::unique_ptr<DriveList> m_drives;
  sim::SimDeviceWatcher m_watcher;
  std::unique_ptr<CUpdateDlg> m_dlg;
  std::unique_ptr<UpdateWindow> m_window;
};

TEST_P(MainWindowFit, GuideButtonVersionAndStatusFitTheirControls) {
  const std::string guide = LangText(IDS_GUIDE_TEXT);
  ASSERT_FALSE(guide.empty());
  m_window->SetGuideText(guide);
  ExpectFits(IDC_GUIDE_TEXT, guide);
  ExpectFits(IDC_USB_UPDATE, USB_UPDATE_CAPTION);

  // The version, from an ordinary one to the longest a receiver can report.
  for (std::uint32_t word : {0x000000D2u, 0x0000FFFFu, 0x00FFFFFFu}) {
    const std::string version = DeviceVersionText(word);
    m_window->SetStatusText({});
    m_window->SetVersionText(version);
    ExpectFits(IDC_VERSION_TEXT, version);
  }
  // No receiver: the status line takes the version's place.
  m_window->SetVersionText({});
  for (bool denied : {false, true}) {
    const std::string status = StatusLine(false, denied);
    m_window->SetStatusText(status);
    ExpectFits(IDC_STATUS_TEXT, status);
  }
}

TEST_P(MainWindowFit, TheCaptionFitsBesideTheIconAndTheCloseButton) {
  const std::string caption = LangText(IDS_APP_TITLE) + APP_TITLE_SUFFIX;
  m_window->SetCaption(caption);
  NONCLIENTMETRICSW metrics{};
  metrics.cbSize = sizeof metrics;
  ASSERT_TRUE(SystemParametersInfoW(SPI_GETNONCLIENTMETRICS, sizeof metrics, &metrics, 0));
  HFONT font = CreateFontIndirectW(&metrics.lfCaptionFont);
  HDC dc = GetDC(nullptr);
  HGDIOBJ previous = SelectObject(dc, font);
  const std::wstring text = Widen(caption);
  SIZE size{};
  GetTextExtentPoint32W(dc, text.c_str(), static_cast<int>(text.size()), &size);
  SelectObject(dc, previous);
  ReleaseDC(nullptr, dc);
  DeleteObject(font);
  RECT window{};
  GetWindowRect(m_window->Handle(), &window);
  const int room = window.right - window.left - 2 * GetSystemMetrics(SM_CXFRAME) - GetSystemMetrics(SM_CXSMICON) -
                   GetSystemMetrics(SM_CXSIZE) - 8;
  EXPECT_LE(size.cx, room);
}

std::string LanguageName(const ::testing::TestParamInfo<Language>& param) { return param.param.name; }
INSTANTIATE_TEST_SUITE_P(Languages, TextFit, ::testing::ValuesIn(kLanguages), LanguageName);
INSTANTIATE_TEST_SUITE_P(Languages, MainWindowFit, ::testing::ValuesIn(kLanguages), LanguageName);

}  // namespace
}  // namespace kavrix::win32

namespace kavrix::win32 {
namespace {

struct OwnedDialog {
  HWND owner;
  HWND found = nullptr;
};

BOOL CALLBACK FindOwnedDialog(HWND hwnd, LPARAM lParam) {
  auto* query = reinterpret_cast<OwnedDialog*>(lParam);
  wchar_t cls[16] = {};
  GetClassNameW(hwnd, cls, 16);
  if (GetWindow(hwnd, GW_OWNER) == query->owner && IsWindowVisible(hwnd) && std::wstring(cls) == L"#32770") {
    query->found = hwnd;
    return FALSE;
  }
  return TRUE;
}

// The file dialog as a user answers it, from another thread: the file's
// full path typed into the name box, then Open.
void AnswerFileDialog(HWND owner, std::wstring path, std::atomic<bool>& answered) {
  for (int i = 0; i < 200 && !answered; ++i) {
    OwnedDialog query{owner};
    EnumWindows(&FindOwnedDialog, reinterpret_cast<LPARAM>(&query));
    if (query.found != nullptr) {
      // The name box: the combo box cmb13 (0x47C), or the plain edit edt1.
      HWND name = GetDlgItem(query.found, 0x47C);
      if (name == nullptr) name = GetDlgItem(query.found, 0x480);
      if (name != nullptr) {
        SendMessageW(name, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(path.c_str()));
        PostMessageW(query.found, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
        answered = true;
        return;
      }
    }
    Sleep(50);
  }
}

std::wstring CurrentDirectory() {
  wchar_t buffer[MAX_PATH] = {};
  GetCurrentDirectoryW(MAX_PATH, buffer);
  return buffer;
}

TEST_P(MainWindowFit, ChoosingAFileLeavesTheCurrentDirectoryWhereItWas) {
  // An image in a folder of its own, as on a stick.
  const std::filesystem::path folder = std::filesystem::temp_directory_path() / "kavrix-file-dialog";
  std::filesystem::create_directories(folder);
  const std::filesystem::path image = folder / "fw.dat";
  { std::ofstream(image, std::ios::binary) << "image"; }
  const std::wstring before = CurrentDirectory();
  ASSERT_NE(std::filesystem::path(before), folder);

  FileDialogRequest request;
  request.fileTypes = {{"Firmware (*.dat)", "*.dat"}};
  std::atomic<bool> answered{false};
  std::thread user(AnswerFileDialog, m_window->Handle(), image.wstring(), std::ref(answered));
  const std::optional<std::filesystem::path> chosen = m_window->RunFileDialog(request);
  answered = true;
  user.join();
  ASSERT_TRUE(chosen.has_value()) << "the dialog was not answered";
  EXPECT_EQ(std::filesystem::equivalent(*chosen, image), true);
  EXPECT_EQ(CurrentDirectory(), before);
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);
  EXPECT_FALSE(ec) << "the image's folder is still in use: " << ec.message();
}

}  // namespace
}  // namespace kavrix::win32
