/*
 * Finds the folder the settings are read from, answers the two informational options and turns the
 * arguments into the package path, keeping no state between calls.
 */
#include "shell/process_facts.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "common/error.h"
#include "korvella_version.h"

namespace korvella::shell {

std::string ProgramFolder() {
  std::error_code error;
  // With the error_code overload a failed read does not throw filesystem_error, so it can leave as
  // the program's own Error.
  const std::filesystem::path program =
      std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) {
    throw Error(
        ErrorCode::kFileAccess,
        "cannot find the program's folder: /proc/self/exe: " + error.message());
  }
  return program.parent_path().string();
}

bool AnswerHelpOrVersion(int argc, const char* const* argv,
                         std::string_view program, std::string_view usage,
                         std::ostream& out) {
  // With "--help x" argc is 3, so both words become the package path.
  if (argc != 2) return false;
  const std::string_view argument = argv[1];
  if (argument == "--help") {
    out << usage;
  } else if (argument == "--version") {
    out << program << ' ' << kVersion << '\n';
  } else {
    return false;
  }
  return true;
}

std::string PackagePathFromArguments(int argc, const char* const* argv) {
  std::string path;
  for (int i = 1; i < argc; ++i) {
    // An empty word still adds its space: a, an empty word and b give two spaces between a and b.
    if (i > 1) path += ' ';
    for (const char* c = argv[i]; *c != '\0'; ++c) {
      if (*c != '"') path += *c;
    }
  }
  return path;
}

}  // namespace korvella::shell
