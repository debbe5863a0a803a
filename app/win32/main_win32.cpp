// kavrix-update.exe: the firmware updater's window on Windows.
#include "ui/win32/win32_api.h"

#include <shellapi.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/update_app.h"
#include "app/update_dlg.h"
#include "app/win32/update_window_win32.h"
#include "device/sim/receiver_emulator.h"
#include "text/lang.h"
#include "text/language.h"
#include "ui/win32/text_win32.h"

namespace {

// Starts the updater and connects the portable program to Windows. wWinMain stores the module
// handle, installs the text and language sources, parses the arguments and hands a Win32FrontEnd
// to theApp, whose exit code becomes the process's. The handle comes first because
// LoadProgramString reads it at every lookup. An emulator has to be attached before RunMainWindow,
// which looks at the pointer once.
HINSTANCE g_hInstance = nullptr;

std::string LoadProgramString(int id) { return kavrix::win32::LoadResourceText(g_hInstance, id); }

bool WriteBytes(const std::filesystem::path& file, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  out.close();
  return static_cast<bool>(out);
}

// What the simulated receiver got, for tests: its counters as "name value"
// lines in file, the last CMD_START's payload in file.start and every
// CMD_DATA payload, in order, in file.section.
bool WriteSimulationRecord(const kavrix::sim::EmulatorRecord& record, const std::filesystem::path& file) {
  std::ofstream out(file, std::ios::trunc);
  out << "updateRequests " << record.updateRequests << "\n"
      << "startCommands " << record.startCommands << "\n"
      << "dataFrames " << record.dataFrames << "\n"
      << "endCommands " << record.endCommands << "\n"
      << "invalidReports " << record.invalidReports << "\n"
      << "sectionLength " << record.sectionLength << "\n"
      << "sectionBytes " << record.section.size() << "\n"
      << "restarts " << record.restarts << "\n";
  out.close();
  std::filesystem::path start = file;
  start += ".start";
  std::filesystem::path section = file;
  section += ".section";
  return static_cast<bool>(out) && WriteBytes(start, record.startPayload) && WriteBytes(section, record.section);
}

class Win32FrontEnd : public kavrix::UpdateFrontEnd {
 public:
  void RunMainWindow(kavrix::CUpdateDlg& dlg) override {
    kavrix::win32::UpdateWindow window(g_hInstance, dlg);
    if (!window.CreateWindowFromTemplate()) return;  // ends without a message
    if (m_pEmulator != nullptr) {
      kavrix::sim::ReceiverEmulator* emulator = m_pEmulator;
      window.SetSimulatedPlug([emulator](bool plugged) {
        if (plugged) {
          emulator->Plug();
        } else {
          emulator->Unplug();
        }
      });
      window.SetSimulationRecord([emulator](const std::filesystem::path& file) {
        return WriteSimulationRecord(emulator->Record(), file);
      });
    }
    dlg.DoModal(window);
  }

  void ReportStartError(const std::string& message) override {
    MessageBoxW(nullptr, kavrix::win32::Widen(message).c_str(),
                kavrix::win32::Widen(kavrix::LoadLangString(kavrix::IDS_APP_TITLE)).c_str(),
                MB_OK | MB_ICONERROR);
  }

  void AttachSimulatedReceiver(kavrix::sim::ReceiverEmulator* emulator) override { m_pEmulator = emulator; }

 private:
  // Borrowed, never deleted here; it must outlive the window's plug callback. Null means no
  // simulated plug is installed.
  kavrix::sim::ReceiverEmulator* m_pEmulator = nullptr;
};

std::vector<std::string> Arguments() {
  std::vector<std::string> args;
  int argc = 0;
  LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  // A failed split gives an empty list, the same as a start without arguments.
  if (argv == nullptr) return args;
  for (int i = 1; i < argc; ++i) args.push_back(kavrix::win32::Narrow(argv[i]));
  // The array and its strings are one block, so a single LocalFree releases them, after the loop
  // has made its narrow copies.
  LocalFree(argv);
  return args;
}

}  // namespace

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE /*previous*/, LPWSTR /*commandLine*/, int /*show*/) {
  g_hInstance = instance;
  // Texts come from the program's string table, in the language the
  // user's interface is in (asked afresh at every text).
  kavrix::SetStringSource(&LoadProgramString);
  kavrix::SetUiLanguageSource([] { return static_cast<std::uint16_t>(GetUserDefaultUILanguage()); });

  std::string error;
  const std::optional<kavrix::GuiOptions> options = kavrix::ParseGuiArguments(Arguments(), &error);
  if (!options) {
    const std::string usage = error + "\n\nusage: kavrix-update [--simulate[=PLAN]] [--record FILE]";
    MessageBoxW(nullptr, kavrix::win32::Widen(usage).c_str(), L"kavrix-update", MB_OK | MB_ICONERROR);
    // Bad arguments end the process with 2 before theApp is initialised.
    return 2;
  }
  Win32FrontEnd frontEnd;
  kavrix::theApp.InitInstance(*options, frontEnd);
  return kavrix::theApp.ExitCode();
}
