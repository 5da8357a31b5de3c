#include "shell/process_facts.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string_view>
#include <system_error>

#include "common/error.h"

namespace korvella::shell {

std::string ProgramFolder() {
  std::error_code error;
  const std::filesystem::path program =
      std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) {
    throw Error(
        ErrorCode::kFileAccess,
        "cannot find the program's folder: /proc/self/exe: " + error.message());
  }
  return program.parent_path().string();
}

ProgramRequest RequestFromArguments(int argc, const char* const* argv) {
  if (argc != 2) return ProgramRequest::kRun;
  const std::string_view argument = argv[1];
  if (argument == "--help") return ProgramRequest::kHelp;
  if (argument == "--version") return ProgramRequest::kVersion;
  return ProgramRequest::kRun;
}

std::string PackagePathFromArguments(int argc, const char* const* argv) {
  std::string path;
  for (int i = 1; i < argc; ++i) {
    if (i > 1) path += ' ';
    for (const char* c = argv[i]; *c != '\0'; ++c) {
      if (*c != '"') path += *c;
    }
  }
  return path;
}

}  // namespace korvella::shell
