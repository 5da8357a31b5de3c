// The installer's run (start-up, import, compaction) in this process with
// memory running out at the Nth allocation, for every N, in each allocator
// it goes through: SQLite's, the XML parser's and operator new. Every run
// must end with "out of memory" (exit code 1, or 0 with a "Notice" when
// only compaction was hit) or succeed whole, never crash, and leave the
// database passing its integrity check with exactly what the run reported.
//
// This executable replaces operator new and SQLite's allocator for its
// whole process, so it holds no other test.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlcipher/sqlite3.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <new>
#include <string>
#include <vector>

#include "appdb/app_database.h"
#include "common/error.h"
#include "common/text.h"
#include "importer/exit_codes.h"
#include "package/dictionary_document.h"
#include "shell/startup.h"
#include "tests/e2e/e2e_support.h"
#include "tests/importer/fake_toolkit.h"
#include "tests/support/program.h"

namespace korvella::shell {
namespace {

using importer::FakeToolkit;
using importer::ImportRequest;
using importer::kExitCancelled;
using importer::kExitFailed;
using importer::kExitInstalled;
using importer::RunImportSequence;
using importer::Toolkit;

enum Allocator { kSqlite, kXml, kNew, kAllocators };
constexpr const char* kAllocatorNames[] = {"SQLite", "the XML parser",
                                           "operator new"};

// Which allocation fails. Allocations are counted only while armed, and
// not while the test's own code runs (Paused).
struct Injection {
  bool armed = false;
  int count[kAllocators] = {};
  Allocator target = kSqlite;
  int fail_at = 0;  // counted from 1; 0: none
  bool sticky = false;
  int failed = 0;
};
Injection injection;

bool Fails(Allocator allocator) {
  if (!injection.armed) return false;
  const int n = ++injection.count[allocator];
  if (allocator != injection.target || injection.fail_at == 0) return false;
  const bool fails =
      injection.sticky ? n >= injection.fail_at : n == injection.fail_at;
  injection.failed += fails ? 1 : 0;
  return fails;
}

class Paused {
 public:
  Paused() : armed_(injection.armed) { injection.armed = false; }
  ~Paused() { injection.armed = armed_; }

 private:
  const bool armed_;
};

}  // namespace
}  // namespace korvella::shell

using korvella::shell::Fails;
using korvella::shell::kNew;

// Every allocation through these is the C library's, so that the two pair
// up whichever of them SQLite, expat or the sanitizers see.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
  if (Fails(kNew)) throw std::bad_alloc();
  if (void* memory = std::malloc(size != 0 ? size : 1)) return memory;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return operator new(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return operator new(size, std::nothrow);
}
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete[](void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::size_t) noexcept {
  std::free(memory);
}
#pragma GCC diagnostic pop

namespace korvella::shell {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using Kind = FakeToolkit::Kind;

sqlite3_mem_methods sqlite_memory;

void* SqliteMalloc(int size) {
  return Fails(kSqlite) ? nullptr : sqlite_memory.xMalloc(size);
}
void* SqliteRealloc(void* memory, int size) {
  return Fails(kSqlite) ? nullptr : sqlite_memory.xRealloc(memory, size);
}
void* XmlMalloc(size_t size) { return Fails(kXml) ? nullptr : malloc(size); }
void* XmlRealloc(void* memory, size_t size) {
  return Fails(kXml) ? nullptr : realloc(memory, size);
}

// SQLite takes an allocator only before it starts.
void InstallAllocators() {
  ASSERT_EQ(sqlite3_shutdown(), SQLITE_OK);
  ASSERT_EQ(sqlite3_config(SQLITE_CONFIG_GETMALLOC, &sqlite_memory),
            SQLITE_OK);
  static sqlite3_mem_methods failing;
  failing = sqlite_memory;
  failing.xMalloc = SqliteMalloc;
  failing.xRealloc = SqliteRealloc;
  ASSERT_EQ(sqlite3_config(SQLITE_CONFIG_MALLOC, &failing), SQLITE_OK);
  ASSERT_EQ(sqlite3_initialize(), SQLITE_OK);
  package::SetXmlMemoryFunctions({XmlMalloc, XmlRealloc, free});
}

// The fake toolkit's own bookkeeping is the test's, not the installer's.
class PausedToolkit : public FakeToolkit {
 public:
  void SetStatus(const std::u16string& text) override {
    Paused paused;
    FakeToolkit::SetStatus(text);
  }
  void SetDictionaryName(const std::u16string& text) override {
    Paused paused;
    FakeToolkit::SetDictionaryName(text);
  }
  void SetProgressWidth(double twips) override {
    Paused paused;
    FakeToolkit::SetProgressWidth(twips);
  }
  bool AskYesNo(const std::u16string& message,
                const std::u16string& title) override {
    Paused paused;
    return FakeToolkit::AskYesNo(message, title);
  }
  void ShowInformation(const std::u16string& message,
                       const std::u16string& title) override {
    Paused paused;
    FakeToolkit::ShowInformation(message, title);
  }
  bool HandlePendingMessages() override {
    Paused paused;
    return FakeToolkit::HandlePendingMessages();
  }
  void ReportUnhandledError(const Error& error) override {
    Paused paused;
    FakeToolkit::ReportUnhandledError(error);
  }
};

class FakeFrontEnd : public FrontEnd {
 public:
  Toolkit& toolkit() override { return toolkit_; }
  int Run(const RunFunction& run) override {
    return run(toolkit_).value_or(kExitCancelled);
  }

  PausedToolkit toolkit_;
};

std::string Dictionary(const std::string& name, int entries, char first) {
  std::string xml = "<?xml version=\"1.0\"?><Dictionary DictionaryName=\"" +
                    name + "\" SourceLanguage=\"fr\" Author=\"A\">";
  for (int i = 0; i < entries; ++i) {
    xml += "<E Word=\"" + (first + std::to_string(i)) + "\" Meaning=\"m" +
           std::to_string(i) + "\"/>";
  }
  return xml + "</Dictionary>";
}

class OutOfMemoryTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { InstallAllocators(); }

  void SetUp() override {
    // Thousands of runs each sync the database a few times: in memory that
    // costs nothing.
    if (fs::is_directory("/dev/shm")) {
      folder_ = fs::path("/dev/shm") /
                ("korvella_out_of_memory_" + std::to_string(getpid()));
      fs::remove_all(folder_);
      fs::create_directory(folder_);
    } else {
      folder_ = testing_support::ScratchFolder("out_of_memory_");
    }
    database_ = appdb::AppDatabasePath(folder_.string());
    startup_.program_folder = [this] { return folder_.string(); };
  }

  void TearDown() override {
    if (!HasFailure()) fs::remove_all(folder_);
  }

  std::string Package(const std::string& name, const std::string& xml) {
    const fs::path path = folder_ / name;
    e2e::WritePlainPackage(path, xml);
    return path.string();
  }

  // Start-up and the run, as korvella-install does them.
  int Install(const std::string& package, FakeFrontEnd& front_end) {
    startup_.package_path = package;
    return StartInstaller(
        front_end, startup_, [](Toolkit& toolkit, const ImportRequest& request) {
          return std::optional<int>(RunImportSequence(toolkit, request).exit_code);
        });
  }

  // Every row, and SQLite's verdict on the file.
  std::string Contents() {
    sqlite3* db = nullptr;
    std::string contents;
    if (sqlite3_open_v2(database_.c_str(), &db, SQLITE_OPEN_READWRITE,
                        nullptr) == SQLITE_OK) {
      const std::string& password = startup_.settings.database_password;
      sqlite3_key(db, password.data(), static_cast<int>(password.size()));
      for (const char* sql :
           {"PRAGMA integrity_check", "SELECT * FROM dictionaries",
            "SELECT rowid, * FROM wordmeaning", "SELECT rowid, * FROM words",
            "SELECT * FROM sqlite_sequence"}) {
        sqlite3_exec(
            db, sql,
            [](void* out, int columns, char** values, char**) {
              auto& text = *static_cast<std::string*>(out);
              for (int i = 0; i < columns; ++i) {
                text += values[i] != nullptr ? values[i] : "<null>";
                text += '|';
              }
              text += '\n';
              return 0;
            },
            &contents, nullptr);
      }
    }
    sqlite3_close(db);
    return contents;
  }

  // Runs `package` from the database as it is now with allocation N of
  // `target` failing (once, or from then on when `sticky`), for N = 1, 2, ...
  // until a run has no allocation left to fail. Returns how many runs had
  // one fail.
  int Sweep(const std::string& package, Allocator target, bool sticky) {
    const fs::path base = folder_ / "base.accdb";
    fs::copy_file(database_, base, fs::copy_options::overwrite_existing);
    const std::string before = Contents();
    std::string after;
    {
      FakeFrontEnd front_end;
      front_end.toolkit_.answers = {true};
      EXPECT_EQ(Install(package, front_end), kExitInstalled);
      after = Contents();
    }
    EXPECT_THAT(before, ::testing::StartsWith("ok|"));
    EXPECT_NE(after, before);

    int injected = 0;
    for (int n = 1; !HasFailure(); ++n) {
      SCOPED_TRACE(std::string("allocation ") + std::to_string(n) + " of " +
                   kAllocatorNames[target] +
                   (sticky ? " and every one after it" : ""));
      fs::remove(database_ + "-journal");
      fs::copy_file(base, database_, fs::copy_options::overwrite_existing);
      FakeFrontEnd front_end;
      front_end.toolkit_.answers = {true};
      injection = Injection{true, {}, target, n, sticky, 0};
      int exit_code = -1;
      try {
        exit_code = Install(package, front_end);
      } catch (...) {
        ADD_FAILURE() << "the run raised past its end (the program would "
                         "end abnormally)";
      }
      const int failed = injection.failed;
      injection = Injection();
      if (failed == 0) {
        EXPECT_EQ(exit_code, kExitInstalled);
        EXPECT_EQ(Contents(), after);
        break;
      }
      ++injected;
      const FakeToolkit& toolkit = front_end.toolkit_;
      const auto reports = toolkit.CallsOf(Kind::kReportUnhandledError);
      const auto notices = toolkit.CallsOf(Kind::kShowInformation);
      if (exit_code == kExitFailed) {
        EXPECT_TRUE(notices.empty());
        EXPECT_EQ(reports.size(), 1u);
        if (!reports.empty()) {
          EXPECT_THAT(ToUtf8(reports[0].text), HasSubstr("out of memory"));
        }
        EXPECT_EQ(Contents(), before);
      } else {
        // SQLite gets by without some allocations; compaction may be
        // what failed.
        EXPECT_EQ(exit_code, kExitInstalled);
        EXPECT_TRUE(reports.empty());
        EXPECT_LE(notices.size(), 1u);
        if (!notices.empty()) {
          EXPECT_THAT(ToUtf8(notices[0].text), HasSubstr("out of memory"));
        }
        EXPECT_EQ(Contents(), after);
      }
    }
    return injected;
  }

  void SweepAll(const std::string& package, const std::string& what) {
    const struct {
      Allocator allocator;
      bool sticky;
    } sweeps[] = {{kSqlite, false}, {kSqlite, true}, {kXml, false},
                  {kXml, true},     {kNew, false}};
    for (const auto& sweep : sweeps) {
      const int injected = Sweep(package, sweep.allocator, sweep.sticky);
      std::cout << what << ": " << injected << " runs with "
                << kAllocatorNames[sweep.allocator] << " failing"
                << (sweep.sticky ? " from one allocation on" : " once")
                << "\n";
      if (HasFailure()) return;
    }
  }

  fs::path folder_;
  std::string database_;
  Startup startup_;
};

TEST_F(OutOfMemoryTest, ReplacingImport) {
  appdb::AppDatabase::CreateSample(database_, "");
  {
    FakeFrontEnd front_end;
    ASSERT_EQ(Install(Package("old", Dictionary("Petit", 4, 'o')), front_end),
              kExitInstalled);
  }
  SweepAll(Package("new", Dictionary("Petit", 5, 'n')), "replacing import");
}

}  // namespace
}  // namespace korvella::shell
