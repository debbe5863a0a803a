// The Windows entry point: wide arguments (any file name, whatever the
// ANSI code page), UTF-8 on the console, control sequences where the
// console takes them, and LF line ends on standard output and error as on
// other systems.
#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <string>
#include <vector>

#include "app/cli/cli_main.h"
#include "device/win32/wide_text.h"

namespace {

// A standard stream the parent did not hand over (closed, or a parent
// without a console) gets NUL, as a descriptor and as the standard
// handle, so that writes to it succeed as they do to /dev/null elsewhere.
void OpenMissingStandardStreams() {
  const DWORD which[3] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
  for (int fd = 0; fd < 3; ++fd) {
    const HANDLE given = GetStdHandle(which[fd]);
    if (_get_osfhandle(fd) >= 0 && given != nullptr && given != INVALID_HANDLE_VALUE) continue;
    const int nul = _wopen(L"NUL", fd == 0 ? _O_RDONLY | _O_BINARY : _O_WRONLY | _O_BINARY);
    if (nul < 0) continue;
    if (nul != fd) {
      _dup2(nul, fd);
      _close(nul);
    }
    SetStdHandle(which[fd], reinterpret_cast<HANDLE>(_get_osfhandle(fd)));
  }
}

void PrepareConsole() {
  SetConsoleOutputCP(CP_UTF8);
  SetConsoleCP(CP_UTF8);
  for (DWORD which : {STD_OUTPUT_HANDLE, STD_ERROR_HANDLE}) {
    const HANDLE h = GetStdHandle(which);
    DWORD mode = 0;
    if (GetConsoleMode(h, &mode)) SetConsoleMode(h, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
  }
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  _setmode(_fileno(stdin), _O_BINARY);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  OpenMissingStandardStreams();
  PrepareConsole();
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.push_back(kavrix::win32::Narrow(argv[i]));
  return kavrix::cli::CliMain(args);
}
