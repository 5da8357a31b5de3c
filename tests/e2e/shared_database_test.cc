// The real installer on a database that is not its alone: the application
// holds it open, an administrator linked it from elsewhere or owns it as
// another user, or set it up with settings of its own. The installer adds
// its dictionary and compacts without changing what the file is or breaking
// the application's connection.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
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

}  // namespace
}  // namespace korvella::e2e
