// What the installer takes from its process.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>

namespace korvella::shell {

// The folder that holds the running program file, without a trailing '/'
// (except for the root). It is the real file's folder: a program started
// through a link (<prefix>/bin/korvella-install) finds the folder the link
// points into, where its database and settings file lie. Raises
// Error(kFileAccess) when it cannot be found.
std::string ProgramFolder();

// "--help" or "--version" as the whole argument list: writes `usage`, or
// `program` and the project's version on one line, to `out` and returns true.
// Anything else is the program's normal run and returns false (a package
// named "--help" is reached as "./--help").
bool AnswerHelpOrVersion(int argc, const char* const* argv,
                         std::string_view program, std::string_view usage,
                         std::ostream& out);

// The package path: the words after the program name joined by single
// spaces, with every double quote removed.
std::string PackagePathFromArguments(int argc, const char* const* argv);

}  // namespace korvella::shell
