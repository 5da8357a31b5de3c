/*
 * Checks how the package path is rebuilt from the command line's words, and that the program
 * folder is the one holding shell_core_test, given without a trailing slash.
 */
#include "shell/process_facts.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

namespace korvella::shell {
namespace {

TEST(ProcessFactsTest, PackagePathJoinsWordsAndDropsEveryQuote) {
  struct Case {
    std::vector<const char*> argv;
    std::string expected;
  };
  // The program's own name is left out. Separate words are joined with one space, while a double
  // space inside one word stays.
  const Case cases[] = {
      {{"korvella-install"}, ""},
      {{"korvella-install", "/tmp/a.dic"}, "/tmp/a.dic"},
      {{"korvella-install", "\"/tmp/my", "dict.dic\""}, "/tmp/my dict.dic"},
      {{"korvella-install", "/tmp/\"odd\"/x.dic"}, "/tmp/odd/x.dic"},
      {{"korvella-install", "/tmp/a  b.dic"}, "/tmp/a  b.dic"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PackagePathFromArguments(static_cast<int>(c.argv.size()),
                                       c.argv.data()),
              c.expected);
  }
}

TEST(ProcessFactsTest, ProgramFolderHoldsThisTest) {
  const std::filesystem::path folder = ProgramFolder();
  EXPECT_TRUE(std::filesystem::exists(folder / "shell_core_test"));
  EXPECT_NE(ProgramFolder().back(), '/');
}

}  // namespace
}  // namespace korvella::shell
