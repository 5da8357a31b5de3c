#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <filesystem>
#include <string>

#include "appdb/app_database.h"
#include "common/error.h"

namespace korvella::appdb {
namespace {

constexpr char kPassword[] = "Tool-Password-7";

struct Result {
  int status;
  std::string output;  // stdout and stderr together
};

Result RunTool(const std::string& arguments) {
  const std::string command =
      std::string(KORVELLA_DB_BINARY) + " " + arguments + " 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return {-1, "popen failed"};
  Result result{0, ""};
  char buffer[4096];
  for (size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) {
    result.output.append(buffer, n);
  }
  const int status = pclose(pipe);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

TEST(KorvellaDbTest, InitMakesAKeyedDatabaseOnceAndListShowsItsDictionaries) {
  for (const char* name :
       {"KORVELLA_DB_PASSWORD_FILE", "KORVELLA_CODEPAGE", "KORVELLA_UI"}) {
    unsetenv(name);
  }
  setenv("KORVELLA_DB_PASSWORD", kPassword, 1);
  std::string dir = ::testing::TempDir() + "korvella_db_XXXXXX";
  ASSERT_NE(mkdtemp(dir.data()), nullptr);
  const std::string path = AppDatabasePath(dir);

  EXPECT_EQ(RunTool("init " + path).status, 0);
  const Result again = RunTool("init " + path);
  EXPECT_EQ(again.status, 1);
  EXPECT_NE(again.output.find("already exists"), std::string::npos)
      << again.output;

  {
    auto db = AppDatabase::Open(path, kPassword);
    const std::u16string names[] = {u"DictionaryName", u"SourceLanguage"};
    const std::u16string values[] = {u"Tool's Test", u"en"};
    const int64_t id = db->AddDictionaryRow(names, values);
    db->OpenEntryTables();
    db->AddMeaningRow(u"first", u"one", id, u"en");
    db->AddMeaningRow(u"second", u"two", id, u"en");
  }
  const Result list = RunTool("list " + path);
  EXPECT_EQ(list.status, 0);
  EXPECT_EQ(list.output,
            "id\tname\tsource language\tmeanings\n"
            "1\tTool's Test\ten\t2\n");

  EXPECT_THROW(AppDatabase::Open(path, ""), Error);
  unsetenv("KORVELLA_DB_PASSWORD");
  const Result unkeyed = RunTool("list " + path);
  EXPECT_EQ(unkeyed.status, 1);
  EXPECT_NE(unkeyed.output.find(path), std::string::npos) << unkeyed.output;
  EXPECT_EQ(RunTool("list").status, 2);
  EXPECT_EQ(RunTool("drop " + path).status, 2);

  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace korvella::appdb
