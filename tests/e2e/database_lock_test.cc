// The real installer while another process (this test) holds the database:
// it waits a bounded time for the lock, then either goes on or stops with a
// clear report; nothing the other process or the database held is lost.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/e2e_support.h"

namespace korvella::e2e {
namespace {


struct LockCase {
  const char* what;
  // Run by the other process before the installer starts.
  std::vector<std::string> hold;
  // When the other process commits: none, after the installer ends.
  std::chrono::milliseconds release_after;
  int exit_code;
  std::string reported;  // a failure: part of the error report
};

TEST(DatabaseLockTest, InstallerWaitsThenGoesOnOrStopsClearly) {
  InstallerFolder installation("korvella_lock");
  WriteFile(installation.folder() / "old.kdic",
            "<?xml version=\"1.0\"?><Dictionary DictionaryName=\"Ancien\">"
            "<E Word=\"a0\" Meaning=\"m0\"/></Dictionary>");
  ASSERT_EQ(
      installation.Install({(installation.folder() / "old.kdic").string()})
          .exit_code,
      0);
  const fs::path base = installation.folder() / "base.accdb";
  fs::copy_file(installation.database(), base);
  const fs::path package = installation.folder() / "neu.kdic";
  WriteFile(package, kNeuPackage);

  constexpr std::chrono::milliseconds kAfterTheRun{0};
  const std::vector<std::string> reader = {"BEGIN",
                                           "SELECT count(*) FROM words"};
  const std::string writer = "INSERT INTO words VALUES ('held', 'xx', 0, 11)";
  const LockCase cases[] = {
      {"a reader in a transaction", reader, kAfterTheRun, 1,
       "committing the transaction: database is locked"},
      {"a writer holding its lock",
       {"BEGIN IMMEDIATE", writer},
       kAfterTheRun,
       1,
       "beginning a transaction: database is locked"},
      {"a writer holding the database whole",
       {"BEGIN EXCLUSIVE", writer},
       kAfterTheRun,
       1,
       "korvella.accdb: database is locked"},
      {"a reader that ends within the wait", reader,
       std::chrono::milliseconds(1000), 0, ""},
      {"a writer that commits within the wait",
       {"BEGIN IMMEDIATE", writer},
       std::chrono::milliseconds(1000),
       0,
       ""},
  };
  for (const LockCase& c : cases) {
    SCOPED_TRACE(c.what);
    fs::copy_file(base, installation.database(),
                  fs::copy_options::overwrite_existing);
    std::vector<std::string> rows_before;
    Outcome outcome;
    {
      TestDatabase other(installation.database());
      rows_before = other.Rows("SELECT * FROM words ORDER BY rowid");
      for (const std::string& sql : c.hold) {
        const std::vector<std::string> rows = other.Rows(sql);
        ASSERT_TRUE(rows.empty() || rows[0].find("<error") != 0) << sql;
      }
      std::thread release;
      if (c.release_after != kAfterTheRun) {
        release = std::thread([&other, delay = c.release_after] {
          std::this_thread::sleep_for(delay);
          other.Rows("COMMIT");
        });
      }
      outcome = installation.Install({package.string()}, "",
                                     std::chrono::seconds(60));
      if (release.joinable()) release.join();
      other.Rows("COMMIT");
    }
    // A new connection: compaction may have put a new file in place.
    TestDatabase db(installation.database());

    EXPECT_FALSE(outcome.timed_out);
    EXPECT_EQ(outcome.exit_code, c.exit_code) << outcome.err;
    EXPECT_EQ(db.Text("PRAGMA integrity_check"), "ok");
    std::vector<std::string> words = rows_before;
    if (c.hold.back() == writer) words.push_back("held|xx|0|11");
    if (c.exit_code == 0) {
      EXPECT_EQ(db.Text("SELECT group_concat(word || '=' || wordmeaning) "
                        "FROM wordmeaning WHERE dictionaryid = (SELECT id "
                        "FROM dictionaries WHERE dictionaryname = 'Neu')"),
                "n0=m0,n1=m1");
      words.push_back("n0|de|0|11");
      words.push_back("n1|de|0|11");
    } else {
      EXPECT_NE(outcome.err.find(c.reported), std::string::npos) << outcome.err;
      EXPECT_EQ(db.Text("SELECT count(*) FROM dictionaries"), "1");
      EXPECT_EQ(db.Text("SELECT count(*) FROM wordmeaning"), "1");
    }
    EXPECT_EQ(db.Rows("SELECT * FROM words ORDER BY rowid"), words);
  }
}

}  // namespace
}  // namespace korvella::e2e
