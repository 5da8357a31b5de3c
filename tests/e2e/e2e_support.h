// Running the built programs as a user would, and reading the database they
// leave: shared by the end-to-end tests.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/program.h"

struct sqlite3;

namespace korvella::e2e {

namespace fs = std::filesystem;

// The settings every program gets.
inline constexpr char kPassword[] = "e2e-password-0123456";
inline constexpr char kKeyU[] = "{11111111-2222-3333-4444-555555555555}";
inline constexpr char kKeyR[] = "{AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE}";

// A plain package of the dictionary "Neu" (German) with entries n0=m0 and
// n1=m1.
inline constexpr char kNeuPackage[] =
    "<?xml version=\"1.0\"?><Dictionary DictionaryName=\"Neu\" "
    "SourceLanguage=\"de\"><E Word=\"n0\" Meaning=\"m0\"/>"
    "<E Word=\"n1\" Meaning=\"m1\"/></Dictionary>";

using testing_support::ReadFile;
using testing_support::WriteFile;

// A new folder of this process's own under the test's temporary folder,
// named after the test: runs of the same test in other builds may go on at
// the same time.
fs::path TestFolder(const std::string& prefix);

// One running program: the test settings in its environment (terminal mode),
// each "NAME=value" of `environment` added or put in place of the setting of
// that name, the file `input` on its standard input, standard output
// discarded and standard error collected. The destructor kills and reaps it
// if it still runs.
class Process {
 public:
  Process(const std::vector<std::string>& argv, const fs::path& input,
          const std::vector<std::string>& environment = {});
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // Collects standard error until `text` appears in it (true), it ends or
  // `timeout` passes (false).
  bool WaitForError(std::string_view text, std::chrono::milliseconds timeout);

  void Kill();
  // Ctrl+C: SIGINT to the program.
  void Interrupt();
  // Whether the program has `path` open (seen in /proc).
  bool HasOpen(const fs::path& path) const;

  // Collects standard error until the program ends and returns its exit
  // code, or -1 when a signal ended it. Past `timeout` the program is killed
  // and timed_out() is true.
  int Wait(std::chrono::milliseconds timeout);

  bool running() const { return pid_ > 0; }
  bool timed_out() const { return timed_out_; }
  const std::string& err() const { return err_; }

 private:
  // Reads what standard error has until `deadline`; false at its end.
  bool ReadError(std::chrono::steady_clock::time_point deadline);

  pid_t pid_ = -1;
  int err_fd_ = -1;
  int status_ = 0;
  bool timed_out_ = false;
  std::string err_;
};

struct Outcome {
  int exit_code = -1;  // -1: ended by a signal
  std::string err;
  bool timed_out = false;
};

// Runs `argv` to its end with `input` on standard input (through a file in
// `scratch`), killing it after `timeout`.
Outcome RunProgram(const std::vector<std::string>& argv,
                   const std::string& input, const fs::path& scratch,
                   std::chrono::milliseconds timeout = std::chrono::minutes(2));

// The database at `path`, opened read-write with the test password (or
// `password`; none when empty), as the application would open it: a journal
// left by a killed run is rolled back.
class TestDatabase {
 public:
  explicit TestDatabase(const fs::path& path,
                        std::string_view password = kPassword);
  ~TestDatabase();
  TestDatabase(const TestDatabase&) = delete;
  TestDatabase& operator=(const TestDatabase&) = delete;

  // Every row of `sql`, its columns joined by '|' (NULL as "<null>"). On
  // failure one row "<error: SQLite's message>".
  std::vector<std::string> Rows(const std::string& sql);
  // The first row of Rows, or "<none>".
  std::string Text(const std::string& sql);

 private:
  sqlite3* db_ = nullptr;
};

// One query on a connection of its own.
std::string Query(const fs::path& database, const std::string& sql);

// Writes `xml` at `path` as a plain package: UTF-16LE, not scrambled.
void WritePlainPackage(const fs::path& path, const std::string& xml);

// UTF-16LE bytes of `text`, lone surrogates kept.
std::string Utf16(const std::u16string& text);

// The seed of a test's random moments: KORVELLA_CRASH_SEED, or a new one.
uint64_t CrashSeed();

// A dictionary document named `name` (source language "de") whose entry i
// is numbered k = i * stride % entries: the word `first` followed by k and
// the meaning "meaning of entry k". A stride prime to `entries` gives each
// number once, in no order an index keeps.
std::string NumberedDictionary(const std::string& name, int entries,
                               char first = 'n', int64_t stride = 1);

// What an interrupted run that installs a NumberedDictionary named `name`
// with words "n0", "n1", ... may leave, checked against the database before
// it. Words of other dictionaries must not start with "n" and a digit.
class InterruptedInstall {
 public:
  // Reads the database before the run.
  InterruptedInstall(TestDatabase& before, std::string name);

  // Checks (as test failures) that `after` passes SQLite's integrity check,
  // holds every row the run must leave as it was, and either what the
  // dictionaries named `name` were before (an earlier one being replaced,
  // or none) or one new dictionary of that name holding the package's
  // first k <= `entries` entries, each with its word row. Returns k, or -1
  // when the database is as it was before.
  // `stride` is the NumberedDictionary's.
  int64_t Check(TestDatabase& after, int entries, int64_t stride = 1) const;

 private:
  // Every other dictionary with its meaning rows, and every word row not of
  // the new dictionary.
  std::vector<std::string> KeptRows(TestDatabase& db) const;
  // The dictionary rows named `name_` with their meaning rows.
  std::vector<std::string> NamedRows(TestDatabase& db) const;

  std::string name_;
  std::vector<std::string> kept_;
  std::vector<std::string> named_;
};

// A test's own folder holding a copy of the built installer and a new
// database beside it, made by korvella-db, as an installation has them.
// REQUIRES: the test target defines KORVELLA_INSTALL_BIN and KORVELLA_DB_BIN.
// The folder is removed at the end unless the test failed.
class InstallerFolder {
 public:
  explicit InstallerFolder(const std::string& prefix);
  ~InstallerFolder();
  InstallerFolder(const InstallerFolder&) = delete;
  InstallerFolder& operator=(const InstallerFolder&) = delete;

  // The installer's command line for `words`.
  std::vector<std::string> Command(const std::vector<std::string>& words) const;
  // Runs the installer to its end, `answer` on its standard input.
  Outcome Install(const std::vector<std::string>& words,
                  const std::string& answer = "",
                  std::chrono::milliseconds timeout = std::chrono::minutes(2));

  const fs::path& folder() const { return folder_; }
  const fs::path& database() const { return database_; }

 private:
  fs::path folder_;
  fs::path installer_;
  fs::path database_;
};

}  // namespace korvella::e2e
