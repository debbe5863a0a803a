// The program's body, whatever its entry point: runs the command line
// (the arguments after the program's name, UTF-8) and returns the exit code.
#pragma once

#include <string>
#include <vector>

namespace kavrix::cli {

int CliMain(const std::vector<std::string>& args);

}  // namespace kavrix::cli
