// What the installer takes from its process.
#pragma once

#include <string>

namespace korvella::shell {

// The folder that holds the running program file, without a trailing '/'
// (except for the root). Raises Error(kFileAccess) when it cannot be found.
std::string ProgramFolder();

// The package path: the words after the program name joined by single
// spaces, with every double quote removed.
std::string PackagePathFromArguments(int argc, const char* const* argv);

}  // namespace korvella::shell
