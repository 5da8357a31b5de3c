// What the installer takes from its process.
#pragma once

#include <string>

namespace korvella::shell {

// The folder that holds the running program file, without a trailing '/'
// (except for the root). It is the real file's folder: a program started
// through a link (<prefix>/bin/korvella-install) finds the folder the link
// points into, where its database and settings file lie. Raises Error(kFileAccess) when it cannot be found.
std::string ProgramFolder();

// What a program's command line asks for: "--help" or "--version" as the
// whole argument list, or anything else, which is the program's normal run
// (a package named "--help" is reached as "./--help").
enum class ProgramRequest { kRun, kHelp, kVersion };
ProgramRequest RequestFromArguments(int argc, const char* const* argv);

// The package path: the words after the program name joined by single
// spaces, with every double quote removed.
std::string PackagePathFromArguments(int argc, const char* const* argv);

}  // namespace korvella::shell
