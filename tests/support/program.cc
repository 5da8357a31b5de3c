/*
 * Runs a program as a child process for a test and handles the files tests need. RunProgram gives
 * the child a file as standard input, collects its output and errors in two more, waits for its
 * end and returns both texts with the exit code.
 */
#include "tests/support/program.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace korvella::testing_support {
namespace fs = std::filesystem;

// The result ends in a null, as posix_spawn expects, and points into the given strings, which must
// stay alive and unchanged while it is used.
std::vector<char*> Pointers(std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  for (std::string& s : strings) pointers.push_back(s.data());
  pointers.push_back(nullptr);
  return pointers;
}

void WriteFile(const fs::path& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary)
      .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

ProgramResult RunProgram(const std::vector<std::string>& argv,
                         const std::vector<std::string>& environment,
                         const std::string& input) {
  // Files rather than pipes: nothing can block on a full pipe.
  char pattern[] = "/tmp/korvella_program_XXXXXX";
  const fs::path io = mkdtemp(pattern);
  const fs::path in = io / "in", out = io / "out", err = io / "err";
  // The temporary stream closes at the end of the statement, so the input is complete before the
  // child starts.
  std::ofstream(in, std::ios::binary) << input;

  std::vector<std::string> args = argv, env = environment;
  std::vector<char*> arg_pointers = Pointers(args);
  std::vector<char*> env_pointers = Pointers(env);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, in.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ProgramResult result;
  pid_t pid = 0;
  // The path is used as given, without a PATH search, and the child gets just the variables in
  // environment.
  const int spawned = posix_spawn(&pid, arg_pointers[0], &actions, nullptr,
                                  arg_pointers.data(), env_pointers.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned == 0) {
    int status = 0;
    waitpid(pid, &status, 0);
    // A child ended by a signal has no exit code and gives -1.
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  } else {
    ADD_FAILURE() << "cannot start " << argv[0];
  }
  result.out = ReadFile(out);
  result.err = ReadFile(err);
  fs::remove_all(io);
  return result;
}

// The folder is named after the running test, so call this only inside one; leftovers of an
// earlier run go first.
fs::path ScratchFolder(const std::string& prefix) {
  const fs::path folder =
      fs::path(::testing::TempDir()) /
      (prefix +
       ::testing::UnitTest::GetInstance()->current_test_info()->name());
  fs::remove_all(folder);
  fs::create_directories(folder);
  return folder;
}

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream content;
  // A file that cannot be opened gives an empty string.
  content << in.rdbuf();
  return content.str();
}

}  // namespace korvella::testing_support
