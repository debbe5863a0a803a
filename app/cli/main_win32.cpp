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
  PrepareConsole();
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.push_back(kavrix::win32::Narrow(argv[i]));
  return kavrix::cli::CliMain(args);
}
