// The installer's program (arguments, settings, the front end's start-up,
// import, compaction) in this process with memory running out at the Nth
// allocation, for every N, in each allocator it goes through: SQLite's, the
// document reader's (the XML parser's and its own model's) and operator new;
// and with the Nth thread start failing. Every run must end with "out of
// memory" (error 7, exit code 1, or 0 with a "Notice" when only compaction
// was hit) or succeed whole, never crash, and leave the database passing its
// integrity check with exactly what the run reported. A thread that cannot
// be started costs nothing but time: the run succeeds whole.
//
// This executable replaces operator new, pthread_create and SQLite's
// allocator for its whole process, so it holds no other test.
#include <dlfcn.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sqlcipher/sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <new>
#include <optional>
#include <sstream>
#include <streambuf>
#include <string>
#include <utility>
#include <vector>

#include "appdb/app_database.h"
#include "common/error.h"
#include "common/text.h"
#include "importer/exit_codes.h"
#include "package/dictionary_document.h"
#include "shell/installer_program.h"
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

enum Allocator { kSqlite, kXml, kNew, kThreadStart, kAllocators };
constexpr const char* kAllocatorNames[] = {"SQLite", "the document reader",
                                           "operator new", "thread start"};

// Which allocation (or thread start) fails. Counted only while armed, and
// not while the test's own code runs (Paused); threads of the run count
// theirs too.
struct Injection {
  std::atomic<bool> armed{false};
  std::atomic<int> count[kAllocators] = {};
  Allocator target = kSqlite;
  int fail_at = 0;  // counted from 1; 0: none
  bool sticky = false;
  std::atomic<int> failed{0};

  void Arm(Allocator new_target, int new_fail_at, bool new_sticky) {
    for (auto& counted : count) counted = 0;
    target = new_target;
    fail_at = new_fail_at;
    sticky = new_sticky;
    failed = 0;
    armed = true;
  }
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
  Paused() : armed_(injection.armed.exchange(false)) {}
  ~Paused() { injection.armed = armed_; }

 private:
  const bool armed_;
};

}  // namespace
}  // namespace korvella::shell

using korvella::shell::Fails;
using korvella::shell::kNew;
using korvella::shell::kThreadStart;

// SQLCipher 3.4 does not survive its own allocations failing: its set-up
// uses what it got without looking (a crash at the first key), and a copy
// of a key context that fails half-way leaves a pointer held twice (freed
// twice at the close). A fault of the library that no caller can mend, so
// its own allocations, all made through this function, never fail here;
// SQLite's others on an encrypted database do.
extern "C" void* sqlcipher_malloc(int size) {
  using Malloc = void* (*)(int);
  static const auto real_malloc =
      reinterpret_cast<Malloc>(dlsym(RTLD_NEXT, "sqlcipher_malloc"));
  const korvella::shell::Paused paused;
  return real_malloc(size);
}

// Every thread the process starts, std::thread's included, starts here; a
// failing start is what the system gives when no room is left for the
// thread's stack.
extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr,
                              void* (*start)(void*), void* argument) noexcept {
  using Create =
      int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
  static const auto create =
      reinterpret_cast<Create>(dlsym(RTLD_NEXT, "pthread_create"));
  if (Fails(kThreadStart)) return EAGAIN;
  return create(thread, attr, start, argument);
}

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
  ASSERT_EQ(sqlite3_config(SQLITE_CONFIG_GETMALLOC, &sqlite_memory), SQLITE_OK);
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

// Enough entries, and text, that the import parses, sorts and commits on
// threads of its own.
constexpr int kThreadedEntries = 70'000;

// The front end the program runs: the progress window (a recording fake
// behind the program's window seam) or the real terminal front end on
// string streams.
enum class Shown { kWindow, kTerminal };

// What the program writes on its terminal, kept in the test's own memory:
// a write that failed for want of memory would go unseen.
class Collected : public std::streambuf {
 public:
  std::string text;

 protected:
  int_type overflow(int_type c) override {
    Paused paused;
    if (!traits_type::eq_int_type(c, traits_type::eof())) {
      text.push_back(traits_type::to_char_type(c));
    }
    return traits_type::not_eof(c);
  }
  std::streamsize xsputn(const char* data, std::streamsize size) override {
    Paused paused;
    text.append(data, static_cast<size_t>(size));
    return size;
  }
};

struct SweepKind {
  Allocator allocator;
  bool sticky;
  int first = 0;   // only the first this many allocations; 0: every one
  int stride = 1;  // every stride-th allocation from the first
};
const std::vector<SweepKind> kEveryAllocator = {{kSqlite, false},
                                                {kSqlite, true},
                                                {kXml, false},
                                                {kXml, true},
                                                {kNew, false}};

// What one run of the program said and gave.
struct Outcome {
  int exit_code = -1;
  std::vector<std::pair<int, std::string>> errors;  // number, description
  std::vector<std::string> notices;
};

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
    Use("", Shown::kWindow);
  }

  void TearDown() override {
    if (!HasFailure()) fs::remove_all(folder_);
  }

  // The settings the program finds in its environment.
  void Use(const std::string& password, Shown shown) {
    password_ = password;
    shown_ = shown;
    setenv("KORVELLA_DB_PASSWORD", password.c_str(), 1);
    unsetenv("KORVELLA_DB_PASSWORD_FILE");
    setenv("KORVELLA_UI", shown == Shown::kWindow ? "window" : "terminal", 1);
    // The window seam stands for the window: no display is looked for.
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
  }

  std::string Package(const std::string& name, const std::string& xml) {
    const fs::path path = folder_ / name;
    e2e::WritePlainPackage(path, xml);
    return path.string();
  }

  // korvella-install PACKAGE, answering Yes to the question to replace.
  // Allocations count from the program's start, when armed.
  Outcome Install(const std::string& package) {
    std::optional<Paused> paused(std::in_place);
    FakeFrontEnd window;
    window.toolkit_.answers = {true};
    std::istringstream in("y\n");
    Collected collected;
    std::ostream out(&collected);
    const InstallerProgram program{
        .terminal = {in, out, false, false, 0},
        .window = {.run_window =
                       [&window](const std::string&,
                                 const std::function<int(FrontEnd&)>& use) {
                         return use(window);
                       },
                   .report_error =
                       [&window](const std::string&, const Error& error) {
                         window.toolkit_.ReportUnhandledError(error);
                       }},
        .program_folder = [this] { return folder_.string(); }};
    const char* argv[] = {"korvella-install", package.c_str()};
    Outcome outcome;
    paused.reset();
    try {
      outcome.exit_code = RunInstallerProgram(2, argv, program);
    } catch (...) {
      ADD_FAILURE() << "the run raised past its end (the program would "
                       "end abnormally)";
    }
    paused.emplace();
    for (const auto& report :
         window.toolkit_.CallsOf(Kind::kReportUnhandledError)) {
      outcome.errors.emplace_back(report.error_number, ToUtf8(report.text));
    }
    for (const auto& notice : window.toolkit_.CallsOf(Kind::kShowInformation)) {
      outcome.notices.push_back(ToUtf8(notice.text));
    }
    // The terminal's "Error N: description" and "Notice: message" lines.
    std::istringstream lines(collected.text);
    for (std::string line; std::getline(lines, line);) {
      if (line.starts_with("Error ")) {
        const size_t colon = line.find(": ");
        outcome.errors.emplace_back(std::atoi(line.c_str() + 6),
                                    line.substr(colon + 2));
      } else if (line.starts_with("Notice: ")) {
        outcome.notices.push_back(line.substr(8));
      }
    }
    return outcome;
  }

  // Every row, and SQLite's verdict on the file.
  std::string Contents() {
    sqlite3* db = nullptr;
    std::string contents;
    if (sqlite3_open_v2(database_.c_str(), &db, SQLITE_OPEN_READWRITE,
                        nullptr) == SQLITE_OK) {
      sqlite3_key(db, password_.data(), static_cast<int>(password_.size()));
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

  // A new database with the dictionary "Petit" of `package` in it.
  void Prepare(const std::string& package) {
    appdb::AppDatabase::CreateSample(database_, password_);
    ASSERT_EQ(Install(package).exit_code, kExitInstalled);
  }

  // Runs `package` from the database as it is now with allocation N of
  // `target` failing (once, or from then on when `sticky`), for N = 1, 2, ...
  // until a run has no allocation left to fail, or up to `first` when not 0;
  // N steps by `stride`. Returns how many runs had one fail.
  int Sweep(const std::string& package, Allocator target, bool sticky,
            int first, int stride) {
    const fs::path base = folder_ / "base.accdb";
    fs::copy_file(database_, base, fs::copy_options::overwrite_existing);
    const std::string before = Contents();
    EXPECT_EQ(Install(package).exit_code, kExitInstalled);
    const std::string after = Contents();
    EXPECT_THAT(before, ::testing::StartsWith("ok|"));
    EXPECT_NE(after, before);

    int injected = 0;
    for (int n = 1; !HasFailure() && (first == 0 || n <= first); n += stride) {
      SCOPED_TRACE(std::string("allocation ") + std::to_string(n) + " of " +
                   kAllocatorNames[target] +
                   (sticky ? " and every one after it" : ""));
      fs::remove(database_ + "-journal");
      fs::copy_file(base, database_, fs::copy_options::overwrite_existing);
      injection.Arm(target, n, sticky);
      const Outcome outcome = Install(package);
      const int failed = injection.failed;
      injection.armed = false;
      if (failed == 0) {
        EXPECT_EQ(outcome.exit_code, kExitInstalled);
        EXPECT_EQ(Contents(), after);
        break;
      }
      ++injected;
      if (outcome.exit_code == kExitFailed && target != kThreadStart) {
        EXPECT_TRUE(outcome.notices.empty());
        EXPECT_EQ(outcome.errors.size(), 1u);
        for (const auto& [number, description] : outcome.errors) {
          EXPECT_EQ(number, static_cast<int>(ErrorCode::kOutOfMemory))
              << description;
          EXPECT_THAT(description, HasSubstr("out of memory"));
        }
        EXPECT_EQ(Contents(), before);
      } else {
        // SQLite gets by without some allocations; compaction may be
        // what failed; a thread's work is done without it.
        EXPECT_EQ(outcome.exit_code, kExitInstalled);
        EXPECT_TRUE(outcome.errors.empty());
        EXPECT_LE(outcome.notices.size(), target == kThreadStart ? 0u : 1u);
        for (const std::string& notice : outcome.notices) {
          EXPECT_THAT(notice, HasSubstr("out of memory"));
        }
        EXPECT_EQ(Contents(), after);
      }
    }
    return injected;
  }

  void SweepAll(const std::string& package, const std::string& what,
                const std::vector<SweepKind>& sweeps) {
    for (const auto& sweep : sweeps) {
      const int injected = Sweep(package, sweep.allocator, sweep.sticky,
                                 sweep.first, sweep.stride);
      std::cout << what << ": " << injected << " runs with "
                << kAllocatorNames[sweep.allocator] << " failing"
                << (sweep.sticky ? " from one on" : " once") << "\n";
      EXPECT_GT(injected, 0)
          << what << ": nothing of " << kAllocatorNames[sweep.allocator]
          << " was ever made to fail";
      if (HasFailure()) return;
    }
  }

  fs::path folder_;
  std::string database_;
  std::string password_;
  Shown shown_ = Shown::kWindow;
};

TEST_F(OutOfMemoryTest, ReplacingImport) {
  Prepare(Package("old", Dictionary("Petit", 4, 'o')));
  SweepAll(Package("new", Dictionary("Petit", 5, 'n')), "replacing import",
           kEveryAllocator);
}

// The terminal front end's own start-up, and its summary, are the
// program's too.
TEST_F(OutOfMemoryTest, ReplacingImportOnTheTerminal) {
  Use("", Shown::kTerminal);
  Prepare(Package("old", Dictionary("Petit", 4, 'o')));
  SweepAll(Package("new", Dictionary("Petit", 5, 'n')),
           "replacing import, terminal", {{kNew, false}});
}

// An encrypted database takes other ways through SQLite (compaction keeps
// its temporary copy in memory). Every run derives the key a few times at
// 64,000 iterations each, so every 11th allocation is failed, not each.
TEST_F(OutOfMemoryTest, ReplacingImportIntoAnEncryptedDatabase) {
  Use(e2e::kPassword, Shown::kWindow);
  Prepare(Package("old", Dictionary("Petit", 4, 'o')));
  SweepAll(Package("new", Dictionary("Petit", 5, 'n')),
           "replacing import, encrypted",
           {{kSqlite, false, 0, 11}, {kSqlite, true, 0, 11}});
}

// A large import parses, sorts and commits on threads of its own: a thread
// that cannot start leaves its work to the run's thread, and memory that
// runs out on the parse's thread is reported as on the run's.
TEST_F(OutOfMemoryTest, LargeImportOnThreads) {
  Prepare(Package("old", Dictionary("Petit", 4, 'o')));
  SweepAll(Package("new", Dictionary("Petit", kThreadedEntries, 'n')),
           "replacing a large import",
           {{kThreadStart, false}, {kThreadStart, true}, {kXml, false, 12}});
}

}  // namespace
}  // namespace korvella::shell
