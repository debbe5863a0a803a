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
    // A handle that is there but leads nowhere counts as missing too.
    const auto usable = [](HANDLE h) {
      if (h == nullptr || h == INVALID_HANDLE_VALUE) return false;
      SetLastError(NO_ERROR);
      return GetFileType(h) != FILE_TYPE_UNKNOWN || GetLastError() == NO_ERROR;
    };
    const intptr_t crt = _get_osfhandle(fd);
    if (crt != -1 && crt != -2 && usable(reinterpret_cast<HANDLE>(crt)) && usable(GetStdHandle(which[fd]))) {
      continue;
    }
    const int nul = _wopen(L"NUL", fd == 0 ? _O_RDONLY | _O_BINARY : _O_WRONLY | _O_BINARY);
    if (nul < 0) continue;
    if (nul != fd) {
      if (_dup2(nul, fd) != 0) {
        _close(nul);
        continue;
      }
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
