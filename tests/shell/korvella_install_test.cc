// The built installer, run as a user would run it: copied into a folder of
// its own, in terminal mode.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// The constructor forks and returns at once, so the program runs alongside the test. Call Wait
// before Stderr, or the report may be read half-written, and call it only once, since it reaps the
// child.
class InstallerRun {
 public:
  // Starts `program` with `args` and exactly `environment`, stdin from
  // /dev/null and stderr into a file.
  InstallerRun(const fs::path& program, const std::vector<std::string>& args,
               const std::vector<std::string>& environment)
      : stderr_path_(program.parent_path() / "stderr.txt") {
    // These arrays hold pointers into the caller's strings, not copies, and end in a null pointer
    // as execve requires.
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const std::string& arg : args)
      argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const std::string& entry : environment) {
      envp.push_back(const_cast<char*>(entry.c_str()));
    }
    envp.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      const int in = open("/dev/null", O_RDONLY);
      const int err =
          open(stderr_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(in, 0);
      dup2(err, 2);
      execve(argv[0], argv.data(), envp.data());
      // Reached only when execve fails. _exit leaves the test's exit handlers and copied stdio
      // buffers alone, and Wait then returns 127.
      _exit(127);
    }
  }

  // The exit code (-1 for a death by signal).
  int Wait() {
    int wstatus = 0;
    waitpid(pid_, &wstatus, 0);
    return WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
  }

  std::string Stderr() const {
    std::ifstream in(stderr_path_);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }

 private:
  fs::path stderr_path_;
  pid_t pid_ = -1;
};

class KorvellaInstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The test's name keeps folders apart, and the space in "installer " puts one in every path
    // used.
    folder_ =
        fs::path(testing::TempDir()) /
        ("installer " +
         std::string(
             testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::remove_all(folder_);
    fs::create_directories(folder_);
    program_ = folder_ / "korvella-install";
    // The copy gives the program a folder without a database, the one whose path the report must
    // name.
    fs::copy_file(KORVELLA_INSTALL, program_);
  }

  fs::path folder_;
  fs::path program_;
};

TEST_F(KorvellaInstallTest, AMissingDatabaseEndsWithOneAndNamesTheFile) {
  InstallerRun run(program_, {"/tmp/some package.dic"},
                   {"KORVELLA_UI=terminal", "KORVELLA_DB_PASSWORD=pw-1234"});
  EXPECT_EQ(run.Wait(), 1);
  const std::string report = run.Stderr();
  EXPECT_THAT(report, StartsWith("Error 53: "));
  EXPECT_THAT(report, HasSubstr((folder_ / "korvella.accdb").string()));
  // The password is passed in the environment and must not leak into the report.
  EXPECT_THAT(report, Not(HasSubstr("pw-1234")));
  // A failed run must not leave an empty database behind.
  EXPECT_FALSE(fs::exists(folder_ / "korvella.accdb"));
}

}  // namespace
