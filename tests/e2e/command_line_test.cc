// --help and --version of the three programs, and their manual pages kept
// true to --help.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>

#include "korvella_version.h"
#include "tests/e2e/e2e_support.h"

namespace korvella::e2e {
namespace {

using ::testing::HasSubstr;
using testing_support::RunProgram;

struct Program {
  std::string name;
  std::string binary;
};

const Program kPrograms[] = {{"korvella-install", KORVELLA_INSTALL_BIN},
                             {"korvella-db", KORVELLA_DB_BIN},
                             {"korvella-pack", KORVELLA_PACK_BIN}};

TEST(CommandLineTest, HelpAndVersionAloneAnswerAndExitZero) {
  for (const Program& program : kPrograms) {
    const auto version = RunProgram({program.binary, "--version"}, {});
    EXPECT_EQ(version.exit_code, 0) << program.name;
    EXPECT_EQ(version.out, program.name + " " + kVersion + "\n");
    const auto help = RunProgram({program.binary, "--help"}, {});
    EXPECT_EQ(help.exit_code, 0) << program.name;
    EXPECT_THAT(help.out, HasSubstr("usage: " + program.name));
    EXPECT_EQ(help.err, "") << program.name;
  }
}

// Every option and setting that --help names is in the manual page.
TEST(CommandLineTest, ManualPagesNameWhatHelpNames) {
  const std::regex word(R"((--?[a-z][a-z0-9-]*|KORVELLA_[A-Z_]+))");
  for (const Program& program : kPrograms) {
    const auto help = RunProgram({program.binary, "--help"}, {});
    std::string page = ReadFile(fs::path(KORVELLA_MAN_DIR) /
                                (program.name + ".1"));
    ASSERT_FALSE(page.empty()) << program.name;
    EXPECT_THAT(page, HasSubstr(std::string(" ") + kVersion + "\""));
    // roff writes a hyphen as "\-".
    page = std::regex_replace(page, std::regex(R"(\\-)"), "-");
    std::set<std::string> named;
    for (auto it = std::sregex_iterator(help.out.begin(), help.out.end(), word);
         it != std::sregex_iterator(); ++it) {
      named.insert(it->str());
    }
    EXPECT_FALSE(named.empty()) << program.name;
    for (const std::string& name : named) {
      EXPECT_THAT(page, HasSubstr(name)) << program.name << " --help";
    }
    for (const char* section : {".SH SYNOPSIS", ".SH EXIT STATUS",
                                ".SH EXAMPLES", ".SH SETTINGS"}) {
      EXPECT_THAT(page, HasSubstr(section)) << program.name;
    }
  }
}

// Anything but the one word is the normal run: a package really named
// "--help" is the package path, and fails as a missing file.
TEST(CommandLineTest, OtherArgumentsAreThePackagePath) {
  InstallerFolder installation("command_line");
  for (const std::vector<std::string>& words :
       std::vector<std::vector<std::string>>{
           {"./--help"}, {"--help", "--version"}, {"--Version"}}) {
    const Outcome outcome = installation.Install(words);
    EXPECT_EQ(outcome.exit_code, 1);
    std::string path;
    for (const std::string& w : words) path += (path.empty() ? "" : " ") + w;
    EXPECT_THAT(outcome.err, HasSubstr(path));
  }
}

}  // namespace
}  // namespace korvella::e2e
