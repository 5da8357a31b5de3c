// Running the built programs from tests, and folders for their files.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace korvella::testing_support {

struct ProgramResult {
  int exit_code = -1;  // -1 when the program died by a signal
  std::string out;     // standard output
  std::string err;     // standard error
};

// Runs argv[0] with `argv`, exactly the variables of `environment`, and
// `input` on its standard input; waits for it to end.
ProgramResult RunProgram(const std::vector<std::string>& argv,
                         const std::vector<std::string>& environment,
                         const std::string& input = "");

// A new, empty folder for the running test: `prefix` plus the test's name,
// under the test temporary folder.
std::filesystem::path ScratchFolder(const std::string& prefix);

// The whole content of a file ("" when it cannot be read).
std::string ReadFile(const std::filesystem::path& path);

// Replaces the file's content with `bytes`.
void WriteFile(const std::filesystem::path& path, std::string_view bytes);

// The strings' char pointers followed by a null pointer, as exec and
// posix_spawn take them; valid while `strings` lives unchanged.
std::vector<char*> Pointers(std::vector<std::string>& strings);

}  // namespace korvella::testing_support
