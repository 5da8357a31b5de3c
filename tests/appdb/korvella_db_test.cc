/*
 * Runs the database tool as a separate program and checks its exit codes and output against a
 * database file that AppDatabase also opens. The steps build on one file in order: the tool
 * creates it, AppDatabase fills it, and the tool lists the rows. The failure cases come last and
 * reuse that file.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "appdb/app_database.h"
#include "common/error.h"
#include "tests/support/program.h"

namespace korvella::appdb {
namespace {

constexpr char kPassword[] = "Tool-Password-7";

using testing_support::ProgramResult;

// Runs korvella-db with `arguments` and, unless `keyed` is false, the
// password setting.
ProgramResult RunTool(const std::vector<std::string>& arguments,
                      bool keyed = true) {
  std::vector<std::string> argv = {KORVELLA_DB_BINARY};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  std::vector<std::string> environment;
  if (keyed)
    environment.push_back(std::string("KORVELLA_DB_PASSWORD=") + kPassword);
  return testing_support::RunProgram(argv, environment);
}

TEST(KorvellaDbTest, InitMakesAKeyedDatabaseOnceAndListShowsItsDictionaries) {
  const std::string dir = testing_support::ScratchFolder("korvella_db_");
  const std::string path = AppDatabasePath(dir);

  EXPECT_EQ(RunTool({"init", path}).exit_code, 0);
  const ProgramResult again = RunTool({"init", path});
  EXPECT_EQ(again.exit_code, 1);
  EXPECT_NE(again.err.find("already exists"), std::string::npos) << again.err;

  {
    // The inner scope destroys db before the tool opens the same file. The two meanings added
    // under id become the 2 in the list's last column.
    auto db = AppDatabase::Open(path, kPassword);
    const std::u16string names[] = {u"DictionaryName", u"SourceLanguage"};
    const std::u16string values[] = {u"Tool's Test", u"en"};
    const int64_t id = db->AddDictionaryRow(names, values);
    db->OpenEntryTables();
    db->AddMeaningRow(u"first", u"one", id, u"en");
    db->AddMeaningRow(u"second", u"two", id, u"en");
  }
  const ProgramResult list = RunTool({"list", path});
  EXPECT_EQ(list.exit_code, 0);
  EXPECT_EQ(list.out,
            "id\tname\tsource language\tmeanings\n"
            "1\tTool's Test\ten\t2\n");

  // An empty password must throw, which shows that init applied the key from the environment.
  EXPECT_THROW(AppDatabase::Open(path, ""), Error);
  const ProgramResult unkeyed = RunTool({"list", path}, /*keyed=*/false);
  EXPECT_EQ(unkeyed.exit_code, 1);
  EXPECT_NE(unkeyed.err.find(path), std::string::npos) << unkeyed.err;
  // Exit code 2 marks a malformed command line, here a missing path or an unknown command; 1 marks
  // a well-formed command that failed.
  EXPECT_EQ(RunTool({"list"}).exit_code, 2);
  EXPECT_EQ(RunTool({"drop", path}).exit_code, 2);

  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace korvella::appdb
