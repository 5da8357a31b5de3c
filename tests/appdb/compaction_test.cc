#include "appdb/compaction.h"

#include <gtest/gtest.h>
#include <sqlcipher/sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <ostream>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "appdb/app_database.h"
#include "common/error.h"
#include "tests/appdb/failing_vfs.h"

namespace korvella::appdb {
namespace {

namespace fs = std::filesystem;

constexpr char kPassword[] = "Kq7#vR2!pL9zW4xN8sT1";
constexpr char kPlainHeader[] = "SQLite format 3";  // with its '\0', 16 bytes

struct Closer {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using Db = std::unique_ptr<sqlite3, Closer>;

Db OpenDb(const fs::path& path, const std::string& password,
          int flags = SQLITE_OPEN_READWRITE) {
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
  Db db(raw);
  if (rc != SQLITE_OK) throw std::runtime_error(sqlite3_errmsg(raw));
  if (!password.empty()) {
    sqlite3_key(raw, password.data(), static_cast<int>(password.size()));
  }
  // As an application may do: in WAL mode its frames then stay in the "-wal"
  // file after it closes, for compaction to deal with.
  int persist = 1;
  sqlite3_file_control(raw, "main", SQLITE_FCNTL_PERSIST_WAL, &persist);
  return db;
}

void Exec(sqlite3* db, const std::string& sql) {
  char* message = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
    const std::string text = message ? message : sqlite3_errmsg(db);
    sqlite3_free(message);
    throw std::runtime_error(sql + ": " + text);
  }
}

// Each row as its columns joined by '|'.
std::vector<std::string> Rows(sqlite3* db, const std::string& sql) {
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) !=
      SQLITE_OK) {
    throw std::runtime_error(sql + ": " + sqlite3_errmsg(db));
  }
  std::vector<std::string> rows;
  int rc;
  while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
    std::string row;
    for (int i = 0; i < sqlite3_column_count(statement); ++i) {
      const auto* text = sqlite3_column_text(statement, i);
      row += (i ? "|" : "");
      row += text ? reinterpret_cast<const char*>(text) : "NULL";
    }
    rows.push_back(row);
  }
  sqlite3_finalize(statement);
  if (rc != SQLITE_DONE) throw std::runtime_error(sql + ": step failed");
  return rows;
}

std::string Value(sqlite3* db, const std::string& sql) {
  const std::vector<std::string> rows = Rows(db, sql);
  return rows.empty() ? "" : rows.front();
}

// Everything that must survive: header values, schema and every row.
std::vector<std::string> Snapshot(sqlite3* db) {
  std::vector<std::string> lines = {
      "user_version " + Value(db, "PRAGMA user_version"),
      "application_id " + Value(db, "PRAGMA application_id")};
  for (const std::string& object :
       Rows(db, "SELECT type, name, sql FROM sqlite_master ORDER BY name")) {
    lines.push_back(object);
  }
  for (const std::string& table :
       Rows(db, "SELECT name FROM sqlite_master WHERE type = 'table'")) {
    std::vector<std::string> rows = Rows(db, "SELECT * FROM " + table);
    std::sort(rows.begin(), rows.end());
    for (const std::string& row : rows) lines.push_back(table + ": " + row);
  }
  return lines;
}

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void WriteFile(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

ino_t Inode(const fs::path& path) {
  struct stat facts;
  return stat(path.c_str(), &facts) == 0 ? facts.st_ino : 0;
}

// Every file and folder under `dir` with its bytes.
std::map<std::string, std::string> Files(const fs::path& dir) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    files[entry.path().lexically_relative(dir).string()] =
        entry.is_directory() ? "<folder>" : ReadFile(entry.path());
  }
  return files;
}

// Compacts an encrypted database as the import does: on a connection of
// the installer's that has read every row (its page cache warm), or none
// (`warm` false), rather than on one of compaction's own.
bool CompactOnAConnection(const fs::path& database, const std::string& password,
                          const std::atomic<bool>* stop = nullptr,
                          bool warm = true) {
  const auto db = AppDatabase::Open(database.string(), password);
  if (warm) {
    Rows(db->handle(), "SELECT * FROM words");
    Rows(db->handle(), "SELECT * FROM wordmeaning");
  }
  return CompactEncryptedDatabase(*db, database.string(), stop);
}

class CompactionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string name =
        ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::replace(name.begin(), name.end(), '/', '_');
    dir_ = fs::path(::testing::TempDir()) / ("compaction_" + name);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    database_ = dir_ / "korvella.accdb";
    compact_ = dir_ / kCompactFileName;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The sample schema with three dictionaries of which the last is deleted
  // (so the next id differs from max(id) + 1), and many entries of which
  // most are deleted (so there is free space to reclaim).
  void CreateSample(const fs::path& path, const std::string& password,
                    const std::string& journal_mode = "delete") {
    const Db db =
        OpenDb(path, password, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    Exec(db.get(), "PRAGMA journal_mode = " + journal_mode);
    Exec(db.get(), R"(
      CREATE TABLE dictionaries(id INTEGER PRIMARY KEY AUTOINCREMENT,
        dictionaryname TEXT COLLATE NOCASE, sourcelanguage TEXT,
        targetlanguage TEXT, author TEXT, version TEXT, description TEXT,
        copyright TEXT, category TEXT, createdate TEXT, website TEXT,
        email TEXT);
      CREATE INDEX dictionaries_name ON dictionaries(dictionaryname);
      CREATE TABLE words(word TEXT, language TEXT, wordfunction INTEGER,
        rank INTEGER);
      CREATE INDEX words_word_language ON words(word, language);
      CREATE TABLE wordmeaning(wordmeaning TEXT, word TEXT,
        dictionaryid INTEGER, language TEXT, wordfunction INTEGER);
      CREATE INDEX wordmeaning_dictionaryid ON wordmeaning(dictionaryid);
      CREATE INDEX wordmeaning_word ON wordmeaning(word);
      PRAGMA user_version = 7;
      PRAGMA application_id = 1263555916;
      INSERT INTO dictionaries(dictionaryname, sourcelanguage)
        VALUES ('Česko-anglický', 'cs'), ('Deutsch', 'de'), ('Gone', 'fr');
      DELETE FROM dictionaries WHERE id = 3;
      WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n
                              WHERE i < 2000)
        INSERT INTO wordmeaning
          SELECT printf('meaning %d %.200c', i, 'x'), 'word' || i,
                 1 + i % 2, 'cs', 0 FROM n;
      INSERT INTO words SELECT word, language, 0, 11 FROM wordmeaning;
      DELETE FROM wordmeaning WHERE rowid % 10 != 0;
      DELETE FROM words WHERE rowid % 10 != 0;
    )");
  }

  fs::path dir_;
  fs::path database_;
  fs::path compact_;
};

struct CopyCase {
  const char* name;
  std::string password;
  std::string journal_mode;
  // Run before the schema is made: settings the file must keep.
  std::string file_settings;
  // On a connection that has read the database, as the import compacts an
  // encrypted one.
  bool on_a_connection = false;
};

void PrintTo(const CopyCase& c, std::ostream* out) { *out << c.name; }

class CompactionCopyTest : public CompactionTest,
                           public ::testing::WithParamInterface<CopyCase> {};

// Everything the file carries besides its rows.
std::vector<std::string> FileSettings(sqlite3* db) {
  std::vector<std::string> settings;
  for (const char* pragma : {"page_size", "auto_vacuum", "journal_mode",
                             "user_version", "application_id"}) {
    settings.push_back(pragma + std::string(" ") +
                       Value(db, std::string("PRAGMA ") + pragma));
  }
  return settings;
}

TEST_P(CompactionCopyTest, CompactsTheSameFileKeepingItsRowsAndSettings) {
  const CopyCase& c = GetParam();
  {
    const Db db = OpenDb(database_, c.password,
                         SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    if (!c.file_settings.empty()) Exec(db.get(), c.file_settings);
  }
  CreateSample(database_, c.password, c.journal_mode);
  fs::permissions(database_, fs::perms::owner_read | fs::perms::owner_write |
                                 fs::perms::group_read);
  WriteFile(compact_, "left over from an earlier version's run");
  const auto size_before = fs::file_size(database_);
  const auto inode_before = Inode(database_);
  std::vector<std::string> before, settings_before;
  {
    const Db db = OpenDb(database_, c.password);
    before = Snapshot(db.get());
    settings_before = FileSettings(db.get());
  }

  if (c.on_a_connection) {
    CompactOnAConnection(database_, c.password);
  } else {
    CompactDatabase(database_.string(), c.password);
  }

  EXPECT_FALSE(fs::exists(fs::symlink_status(compact_)));
  EXPECT_EQ(Inode(database_), inode_before);
  EXPECT_LT(fs::file_size(database_), size_before);
  EXPECT_EQ(fs::status(database_).permissions(), fs::perms::owner_read |
                                                     fs::perms::owner_write |
                                                     fs::perms::group_read);
  const std::string header = ReadFile(database_).substr(0, 16);
  EXPECT_EQ(header == std::string(kPlainHeader, 16), c.password.empty());

  const Db copy = OpenDb(database_, c.password);
  EXPECT_EQ(Value(copy.get(), "PRAGMA integrity_check"), "ok");
  EXPECT_EQ(Snapshot(copy.get()), before);
  EXPECT_EQ(FileSettings(copy.get()), settings_before);
  EXPECT_EQ(Value(copy.get(), "PRAGMA journal_mode"), c.journal_mode);
  Exec(copy.get(), "INSERT INTO dictionaries(dictionaryname) VALUES ('New')");
  EXPECT_EQ(sqlite3_last_insert_rowid(copy.get()), 4);
}

INSTANTIATE_TEST_SUITE_P(
    Modes, CompactionCopyTest,
    ::testing::Values(
        CopyCase{"PlainRollbackJournal", "", "delete", ""},
        CopyCase{"EncryptedRollbackJournal", kPassword, "delete", ""},
        CopyCase{"EncryptedWriteAheadLog", kPassword, "wal", ""},
        CopyCase{"EncryptedOnAConnection", kPassword, "delete", "", true},
        CopyCase{"EncryptedWriteAheadLogOnAConnection", kPassword, "wal", "",
                 true},
        CopyCase{"PlainLargePagesIncrementalVacuum", "", "delete",
                 "PRAGMA page_size = 16384; PRAGMA auto_vacuum = INCREMENTAL"},
        CopyCase{"PlainFullAutoVacuumWriteAheadLog", "", "wal",
                 "PRAGMA page_size = 8192; PRAGMA auto_vacuum = FULL"}),
    [](const auto& info) { return std::string(info.param.name); });

// A killed compaction leaves at most its journal, which the next open rolls
// back, and a plain database's temporary copy, made beside it where the
// room was checked (never in the system's temporary folder), is gone from
// the folder as soon as it is made. No page of an encrypted database
// reaches any file unencrypted, not even a temporary one.
TEST_F(CompactionTest, WritesOnlyBesideTheDatabaseAndNothingUnencrypted) {
  for (const std::string& password : {std::string(kPassword), std::string()}) {
    SCOPED_TRACE(password.empty() ? "plain" : "encrypted");
    SetUp();
    CreateSample(database_, password);
    // More than SQLite's page cache holds, so that a temporary database
    // kept in a file is written to it.
    Exec(OpenDb(database_, password).get(), R"(
      WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n
                              WHERE i < 20000)
        INSERT INTO words
        SELECT printf('meaning %d %.200c', i, 'y'), 'cs', 0, 11 FROM n;
    )");
    // Compacted on a connection of its own, then, encrypted, as the import
    // does it: on a connection that has read it all.
    for (const bool on_a_connection : {false, true}) {
      if (on_a_connection && password.empty()) continue;
      SCOPED_TRACE(on_a_connection ? "on a connection" : "");
      if (on_a_connection) {
        Exec(OpenDb(database_, password).get(), "DELETE FROM words");
      }
      testing::FailingVfs vfs;
      size_t plain_writes = 0;
      size_t writes = 0;
      vfs.WatchWrites([&](std::string_view bytes) {
        ++writes;
        if (bytes.find("meaning 1") != std::string_view::npos ||
            bytes.find("Deutsch") != std::string_view::npos ||
            bytes.find(kPlainHeader) != std::string_view::npos) {
          ++plain_writes;
        }
      });
      EXPECT_TRUE(on_a_connection
                      ? CompactOnAConnection(database_, password)
                      : CompactDatabase(database_.string(), password));
      EXPECT_GT(writes, 0u);
      if (!password.empty()) {
        EXPECT_EQ(plain_writes, 0u);
      }
      std::set<std::string> opened(vfs.opened().begin(), vfs.opened().end());
      std::set<std::string> expected = {database_.string(),
                                        database_.string() + "-journal"};
      if (password.empty()) {
        expected.insert((fs::canonical(dir_) / kCompactFileName).string());
      }
      EXPECT_EQ(opened, expected);
      EXPECT_EQ(Files(dir_).count(kCompactFileName), 0u);
    }
  }
}

// The application's connection, open and idle across compaction, reads the
// compacted database and goes on writing to it.
TEST_F(CompactionTest, AnIdleConnectionReadsTheCompactedDatabaseAndWrites) {
  CreateSample(database_, kPassword);
  const Db idle = OpenDb(database_, kPassword);
  EXPECT_EQ(Value(idle.get(), "SELECT count(*) FROM words"), "200");
  const auto size_before = fs::file_size(database_);
  CompactDatabase(database_.string(), kPassword);
  EXPECT_LT(fs::file_size(database_), size_before);
  EXPECT_EQ(Value(idle.get(), "PRAGMA page_count"),
            std::to_string(fs::file_size(database_) / 1024));
  Exec(idle.get(), "INSERT INTO words VALUES ('w', 'cs', 0, 11)");
  EXPECT_EQ(Value(idle.get(), "SELECT count(*) FROM words"), "201");
  EXPECT_EQ(Value(idle.get(), "PRAGMA integrity_check"), "ok");
}

struct StopCase {
  const char* name;
  std::string password;
  std::string journal_mode;
  // The stop flag is set at this read of the database file (counted from
  // 1), or at the first write to any file; -1: before the call.
  int stop_at_read;
  bool compacted;
  // On a connection of the installer's, which has read nothing yet (so
  // that compaction reads the file as a new connection does).
  bool on_a_connection = false;
};

// A stop asked for while the compacted copy is built leaves the database
// exactly as committed, every file byte for byte as it was (no journal, no
// copy left), and an idle connection of another part of the program, open
// across it, reads and writes on. Asked for once the copy is taking the
// database's place, it changes nothing: the database is compacted.
TEST_F(CompactionTest, AStopLeavesTheDatabaseAsCommitted) {
  const StopCase cases[] = {
      {"plain, before the call", "", "delete", -1, false},
      {"plain, at the first read", "", "delete", 1, false},
      {"plain, a third through", "", "delete", 125, false},
      {"encrypted, at the first read", kPassword, "delete", 1, false},
      {"encrypted, a third through", kPassword, "delete", 1100, false},
      {"encrypted write-ahead log, a third through", kPassword, "wal", 1100,
       false},
      {"encrypted, as the copy is written back", kPassword, "delete", 0, true},
      {"plain, as the copy is written back", "", "delete", 0, true},
      {"encrypted on a connection, before the call", kPassword, "delete", -1,
       false, true},
      {"encrypted on a connection, a third through", kPassword, "delete", 1100,
       false, true},
      {"encrypted on a connection, as the copy is written back", kPassword,
       "delete", 0, true, true},
  };
  for (const StopCase& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    CreateSample(database_, c.password, c.journal_mode);
    const Db idle = OpenDb(database_, c.password);
    // Enough to read that a stop can come a third through.
    Exec(idle.get(), R"(
      WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n
                              WHERE i < 3000)
        INSERT INTO words
        SELECT printf('word %d %.200c', i, 'y'), 'cs', 0, 11 FROM n;
    )");
    const std::vector<std::string> before = Snapshot(idle.get());
    const auto files_before = Files(dir_);
    const auto size_before = fs::file_size(database_);

    std::atomic<bool> stop{c.stop_at_read < 0};
    bool compacted;
    {
      testing::FailingVfs vfs;
      int reads = 0;
      vfs.WatchReads([&](const std::string& name) {
        if (name == database_.string() && ++reads == c.stop_at_read) {
          stop = true;
        }
      });
      vfs.WatchWrites([&](std::string_view) {
        if (c.stop_at_read == 0) stop = true;
      });
      compacted = c.on_a_connection
                      ? CompactOnAConnection(database_, c.password, &stop,
                                             /*warm=*/false)
                      : CompactDatabase(database_.string(), c.password, &stop);
      ASSERT_TRUE(stop);
      if (c.stop_at_read > 0) {
        ASSERT_GE(reads, c.stop_at_read);
      }
    }
    EXPECT_EQ(compacted, c.compacted);
    if (!c.compacted && c.journal_mode == "delete") {
      EXPECT_EQ(Files(dir_), files_before);
    }
    EXPECT_EQ(fs::file_size(database_) < size_before, c.compacted);
    EXPECT_FALSE(fs::exists(compact_));
    EXPECT_EQ(Snapshot(idle.get()), before);
    EXPECT_EQ(Value(idle.get(), "PRAGMA integrity_check"), "ok");
    Exec(idle.get(), "INSERT INTO words VALUES ('w', 'cs', 0, 11)");
    EXPECT_EQ(Value(idle.get(), "SELECT count(*) FROM words"), "3201");
  }
}

TEST_F(CompactionTest, PathWithoutFolderUsesTheCurrentFolder) {
  CreateSample(database_, "");
  WriteFile(compact_, "left over");
  const fs::path previous = fs::current_path();
  fs::current_path(dir_);
  EXPECT_NO_THROW(CompactDatabase("korvella.accdb", ""));
  fs::current_path(previous);
  EXPECT_EQ(Files(dir_).count(kCompactFileName), 0u);
  EXPECT_EQ(Value(OpenDb(database_, "").get(), "PRAGMA quick_check"), "ok");
}

struct FailureCase {
  const char* name;
  // Prepares the folder; what it returns stays open during the call.
  std::function<Db(const fs::path& dir)> prepare;
  const char* database_name;
  std::string password;
  ErrorCode code;
  // Every write during the call fails with this SQLite result; 0: none.
  int write_rc = 0;
  // What the description names besides the database.
  std::string names = {};
};

TEST_F(CompactionTest, FailureLeavesEveryFileAsItWas) {
  const auto sample = [this](const fs::path& dir) {
    CreateSample(dir / "korvella.accdb", kPassword);
    return Db();
  };
  const FailureCase cases[] = {
      {"wrong password", sample, "korvella.accdb", "Wrong#Password#12345",
       ErrorCode::kDatabase},
      {"missing database", [](const fs::path&) { return Db(); },
       "korvella.accdb", kPassword, ErrorCode::kFileNotFound},
      {"not a database",
       [](const fs::path& dir) {
         WriteFile(dir / "korvella.accdb", std::string(4096, 'z'));
         return Db();
       },
       "korvella.accdb", kPassword, ErrorCode::kDatabase},
      {"leftover that cannot be deleted",
       [&](const fs::path& dir) {
         sample(dir);
         fs::create_directory(dir / kCompactFileName);
         WriteFile(dir / kCompactFileName / "keep.txt", "the user's file");
         return Db();
       },
       "korvella.accdb", kPassword, ErrorCode::kFileAccess},
      {"database named like the copy",
       [this](const fs::path& dir) {
         CreateSample(dir / kCompactFileName, kPassword);
         return Db();
       },
       kCompactFileName, kPassword, ErrorCode::kFileAccess},
      {"writer holding its lock",
       [&](const fs::path& dir) {
         sample(dir);
         Db writer = OpenDb(dir / "korvella.accdb", kPassword);
         Exec(writer.get(),
              "BEGIN IMMEDIATE; INSERT INTO words VALUES ('w', 'cs', 0, 11)");
         return writer;
       },
       "korvella.accdb", kPassword, ErrorCode::kDatabase},
      {"reader in a transaction",
       [&](const fs::path& dir) {
         sample(dir);
         Db reader = OpenDb(dir / "korvella.accdb", kPassword);
         Exec(reader.get(), "BEGIN; SELECT count(*) FROM words");
         return reader;
       },
       "korvella.accdb", kPassword, ErrorCode::kDatabase},
      // The folder is named, whichever file in it (the journal, the copy or
      // the database) found it full.
      {"full folder, encrypted", sample, "korvella.accdb", kPassword,
       ErrorCode::kDatabase, SQLITE_FULL,
       "database or disk is full: the folder " + fs::canonical(dir_).string() +
           ", which holds the database's journal while it is compacted, "
           "has "},
      {"full folder, plain",
       [this](const fs::path& dir) {
         CreateSample(dir / "korvella.accdb", "");
         return Db();
       },
       "korvella.accdb", "", ErrorCode::kDatabase, SQLITE_FULL,
       "database or disk is full: the folder " + fs::canonical(dir_).string() +
           ", which holds the database's journal and its compacted copy "
           "while it is compacted, has "},
  };
  testing::FailingVfs vfs;
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    const Db holder = c.prepare(dir_);
    const fs::path database = dir_ / c.database_name;
    const auto files_before = Files(dir_);
    vfs.FailNth(testing::FailingVfs::Operation::kWrite, c.write_rc ? 1 : 0,
                c.write_rc, true);
    try {
      CompactDatabase(database.string(), c.password);
      ADD_FAILURE() << "no error";
    } catch (const Error& e) {
      EXPECT_EQ(e.code(), c.code) << e.description();
      EXPECT_NE(e.description().find(database.string()), std::string::npos)
          << e.description();
      EXPECT_NE(e.description().find(c.names), std::string::npos)
          << e.description();
      if (!c.password.empty()) {
        EXPECT_EQ(e.description().find(c.password), std::string::npos);
      }
    }
    vfs.FailNth(testing::FailingVfs::Operation::kWrite, 0, 0);
    EXPECT_EQ(Files(dir_), files_before);
  }
}

}  // namespace
}  // namespace korvella::appdb
