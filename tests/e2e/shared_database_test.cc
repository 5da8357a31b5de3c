// The real installer on a database that is not its alone: the application
// holds it open, an administrator linked it from elsewhere or owns it as
// another user, or set it up with settings of its own. The installer adds
// its dictionary and compacts without changing what the file is or breaking
// the application's connection.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "tests/e2e/e2e_support.h"

namespace korvella::e2e {
namespace {

constexpr char kNewMeanings[] =
    "SELECT group_concat(word || '=' || wordmeaning) FROM wordmeaning WHERE "
    "dictionaryid = (SELECT id FROM dictionaries WHERE dictionaryname = "
    "'Neu')";

// What makes the file the application's, besides its rows.
struct FileFacts {
  bool link = false;
  ino_t inode = 0;
  uid_t owner = 0;
  gid_t group = 0;
  mode_t mode = 0;
  std::vector<std::string> settings;

  bool operator==(const FileFacts&) const = default;
};

void PrintTo(const FileFacts& f, std::ostream* out) {
  *out << (f.link ? "link, " : "") << "inode " << f.inode << ", owner "
       << f.owner << ":" << f.group << ", mode " << std::oct << f.mode
       << std::dec;
  for (const std::string& s : f.settings) *out << ", " << s;
}

FileFacts Facts(const fs::path& path, TestDatabase& db) {
  FileFacts facts;
  facts.link = fs::is_symlink(path);
  struct stat st;
  if (stat(path.c_str(), &st) == 0) {
    facts.inode = st.st_ino;
    facts.owner = st.st_uid;
    facts.group = st.st_gid;
    facts.mode = st.st_mode & 07777;
  }
  for (const char* pragma : {"page_size", "auto_vacuum", "journal_mode",
                             "user_version", "application_id"}) {
    facts.settings.push_back(std::string(pragma) + " " +
                             db.Text(std::string("PRAGMA ") + pragma));
  }
  return facts;
}

struct SharedCase {
  const char* what;
  // Run on the fresh database before the application opens it.
  std::function<void(InstallerFolder&)> prepare;
  // The application's statements before the installer starts; it keeps
  // its connection (and any transaction) open until the installer ends.
  std::vector<std::string> hold;
};

TEST(SharedDatabaseTest, InstallKeepsTheFileAndTheApplicationsConnection) {
  const auto settings = [](std::vector<std::string> statements) {
    return [statements](InstallerFolder& installation) {
      TestDatabase db(installation.database());
      for (const std::string& sql : statements) {
        ASSERT_NE(db.Text(sql).rfind("<error", 0), 0u) << sql;
      }
    };
  };
  const auto link = [](InstallerFolder& installation) {
    const fs::path shared = installation.folder() / "shared" / "real.accdb";
    fs::create_directory(shared.parent_path());
    fs::rename(installation.database(), shared);
    fs::create_symlink(shared, installation.database());
  };
  const std::string idle = "SELECT count(*) FROM dictionaries";
  const std::vector<SharedCase> cases = {
      {"the application holds it open, idle", nullptr, {idle}},
      {"a link to a shared file", link, {idle}},
      {"settings of the application's own",
       settings({"PRAGMA auto_vacuum = INCREMENTAL", "PRAGMA user_version = 42",
                 "PRAGMA application_id = 1263555916", "VACUUM"}),
       {idle}},
      {"write-ahead logging, read in a transaction throughout",
       settings({"PRAGMA journal_mode = WAL"}),
       {"BEGIN", idle}},
  };
  for (const SharedCase& c : cases) {
    SCOPED_TRACE(c.what);
    InstallerFolder installation("korvella_shared");
    if (c.prepare) c.prepare(installation);
    if (HasFatalFailure()) return;
    const fs::path package = installation.folder() / "neu.kdic";
    WriteFile(package, kNeuPackage);

    TestDatabase app(installation.database());
    const FileFacts before = Facts(installation.database(), app);
    for (const std::string& sql : c.hold) {
      ASSERT_NE(app.Text(sql).rfind("<error", 0), 0u) << sql;
    }
    const Outcome outcome = installation.Install({package.string()});
    EXPECT_EQ(outcome.exit_code, 0) << outcome.err;
    EXPECT_EQ(outcome.err.find("not compacted"), std::string::npos)
        << outcome.err;
    app.Rows("COMMIT");

    EXPECT_EQ(Facts(installation.database(), app), before);
    EXPECT_EQ(app.Text(kNewMeanings), "n0=m0,n1=m1");
    EXPECT_EQ(app.Rows("INSERT INTO words VALUES ('app', 'xx', 0, 11)"),
              std::vector<std::string>{});
    EXPECT_EQ(app.Text("SELECT count(*) FROM words"), "3");
    EXPECT_EQ(app.Text("PRAGMA integrity_check"), "ok");
  }
}

// The installer runs as root or an administrator; the application as the
// file's owner, who must still be able to write it afterwards.
TEST(SharedDatabaseTest, AnotherOwnersDatabaseKeepsItsOwnerAndMode) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give the file away";
  InstallerFolder installation("korvella_owner");
  ASSERT_EQ(chown(installation.database().c_str(), 4321, 8765), 0);
  ASSERT_EQ(chmod(installation.database().c_str(), 0640), 0);
  const fs::path package = installation.folder() / "neu.kdic";
  WriteFile(package, kNeuPackage);

  const Outcome outcome = installation.Install({package.string()});
  EXPECT_EQ(outcome.exit_code, 0) << outcome.err;
  EXPECT_EQ(outcome.err.find("not compacted"), std::string::npos)
      << outcome.err;
  struct stat st;
  ASSERT_EQ(stat(installation.database().c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 4321u);
  EXPECT_EQ(st.st_gid, 8765u);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  TestDatabase db(installation.database());
  EXPECT_EQ(db.Text(kNewMeanings), "n0=m0,n1=m1");
  EXPECT_EQ(db.Text("PRAGMA integrity_check"), "ok");
}

std::string Package(const std::string& name, int entries) {
  std::string xml = "<?xml version=\"1.0\"?><Dictionary DictionaryName=\"" +
                    name + "\" SourceLanguage=\"de\">";
  for (int i = 0; i < entries; ++i) {
    xml += "<E Word=\"" + name + std::to_string(i) + "\" Meaning=\"m" +
           std::to_string(i) + "\"/>";
  }
  return xml + "</Dictionary>";
}

// Dictionaries with their meaning counts, and meaning rows that belong to
// no dictionary.
std::vector<std::string> Dictionaries(const fs::path& database) {
  TestDatabase db(database);
  std::vector<std::string> rows = db.Rows(
      "SELECT dictionaryname, (SELECT count(*) FROM wordmeaning WHERE "
      "dictionaryid = dictionaries.id) FROM dictionaries ORDER BY id");
  rows.push_back("orphans " +
                 db.Text("SELECT count(*) FROM wordmeaning WHERE dictionaryid "
                         "NOT IN (SELECT id FROM dictionaries)"));
  rows.push_back(db.Text("PRAGMA integrity_check"));
  return rows;
}

// Two installers started together, as a file manager does for two selected
// packages: the same package ends as one dictionary (the second run waits
// for the first, then asks and replaces it), two packages both install.
TEST(SharedDatabaseTest, TwoInstallersStartedTogether) {
  constexpr int kEntries = 20'000;
  const std::string n = std::to_string(kEntries);
  struct Case {
    const char* what;
    std::string first, second;
    std::vector<std::string> dictionaries;
  };
  const Case cases[] = {
      {"the same package", "Neu", "Neu", {"Neu|" + n}},
      {"two packages", "Neu", "Alt", {"Neu|" + n, "Alt|" + n}},
  };
  for (const Case& c : cases) {
    for (int round = 0; round < 3; ++round) {
      SCOPED_TRACE(std::string(c.what) + ", round " + std::to_string(round));
      InstallerFolder installation("korvella_two");
      const fs::path first = installation.folder() / "first.kdic";
      const fs::path second = installation.folder() / "second.kdic";
      WriteFile(first, Package(c.first, kEntries));
      WriteFile(second, Package(c.second, kEntries));
      const fs::path yes = installation.folder() / "yes.txt";
      WriteFile(yes, "y\n");
      Process a(installation.Command({first.string()}), yes);
      Process b(installation.Command({second.string()}), yes);
      const int code_a = a.Wait(std::chrono::minutes(1));
      const int code_b = b.Wait(std::chrono::minutes(1));
      EXPECT_EQ(code_a, 0) << a.err();
      EXPECT_EQ(code_b, 0) << b.err();
      std::vector<std::string> expected = c.dictionaries;
      std::vector<std::string> found = Dictionaries(installation.database());
      // Either run may come first.
      if (expected.size() == 2 && found.size() == 4 && found[0] != expected[0]) {
        std::swap(expected[0], expected[1]);
      }
      expected.push_back("orphans 0");
      expected.push_back("ok");
      EXPECT_EQ(found, expected);
      if (HasFailure()) return;
    }
  }
}

// A trigger of the application's schema that undoes the transaction ends
// the import with the database's reason; nothing of it stays.
TEST(SharedDatabaseTest, ATransactionRolledBackByATriggerFailsTheImport) {
  InstallerFolder installation("korvella_trigger");
  {
    TestDatabase db(installation.database());
    ASSERT_EQ(db.Rows("CREATE TRIGGER no_m7 BEFORE INSERT ON wordmeaning "
                      "WHEN NEW.wordmeaning = 'm7' BEGIN "
                      "SELECT RAISE(ROLLBACK, 'm7 is not allowed'); END"),
              std::vector<std::string>{});
  }
  const fs::path package = installation.folder() / "neu.kdic";
  WriteFile(package, Package("Neu", 2000));
  const Outcome outcome = installation.Install({package.string()});
  EXPECT_EQ(outcome.exit_code, 1) << outcome.err;
  EXPECT_NE(outcome.err.find("0 of 2000 entries were stored"),
            std::string::npos)
      << outcome.err;
  EXPECT_NE(outcome.err.find("m7 is not allowed"), std::string::npos)
      << outcome.err;
  EXPECT_EQ(Dictionaries(installation.database()),
            (std::vector<std::string>{"orphans 0", "ok"}));
  EXPECT_EQ(Query(installation.database(), "SELECT count(*) FROM words"),
            "0");
}

}  // namespace
}  // namespace korvella::e2e
