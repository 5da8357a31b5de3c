/*
 * Starts the built programs as child processes, collects what they write to standard error, and
 * reads the encrypted SQLite database through a connection of the test's own. An InstallerFolder
 * sets up the folder, and its runs pass through RunProgram to a Process, whose one reading loop
 * serves both waiting for a message and waiting for the end. InterruptedInstall takes its snapshot
 * when constructed and compares it later, so it must be built before the run it judges. A pipe or
 * start that fails is recorded as a test failure, and Wait then returns -1.
 */
#include "tests/e2e/e2e_support.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sqlcipher/sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <random>
#include <utility>

#include "package/package_builder.h"

namespace korvella::e2e {

using Clock = std::chrono::steady_clock;

// Needs a running test, since current_test_info() is null outside one. mkdtemp replaces the six
// X's inside `pattern` itself, so the same string is first the template and then the result.
fs::path TestFolder(const std::string& prefix) {
  std::string pattern =
      testing::TempDir() + prefix + "_" +
      testing::UnitTest::GetInstance()->current_test_info()->name() + "_XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) {
    ADD_FAILURE() << "cannot make " << pattern << ": " << strerror(errno);
  }
  return pattern;
}

Process::Process(const std::vector<std::string>& argv, const fs::path& input,
                 const std::vector<std::string>& environment) {
  // The child gets this list instead of the test's own environment, so settings in the caller's
  // shell cannot change a result. The sanitizer options below are the exception.
  std::vector<std::string> env = {
      std::string("KORVELLA_DB_PASSWORD=") + kPassword,
      std::string("KORVELLA_KEY_TEXT_U=") + kKeyU,
      std::string("KORVELLA_KEY_TEXT_R=") + kKeyR, "KORVELLA_UI=terminal",
      "PATH=/usr/bin:/bin"};
  // A sanitizer build's programs take their options from the test's.
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (const char* value = getenv(name)) {
      env.push_back(std::string(name) + "=" + value);
    }
  }
  for (const std::string& setting : environment) {
    // The name keeps its '=', so replacing "KORVELLA_UI=" would leave a longer name such as
    // "KORVELLA_UI_X=" alone. Erasing before adding leaves one entry per name.
    const std::string name = setting.substr(0, setting.find('=') + 1);
    std::erase_if(env,
                  [&](const std::string& e) { return e.starts_with(name); });
    env.push_back(setting);
  }
  std::vector<char*> envp = testing_support::Pointers(env);
  // posix_spawn wants pointers to non-const characters, hence the copy. `env` and `args` own the
  // text and must stay unchanged until the spawn call returns.
  std::vector<std::string> args = argv;
  std::vector<char*> argp = testing_support::Pointers(args);

  int pipe_fds[2];
  // Close-on-exec keeps both ends out of other programs started meanwhile; an inherited write end
  // would hold back the end of the stream. The copy that dup2 makes on descriptor 2 does not carry
  // the flag, so the child keeps its standard error.
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << strerror(errno);
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, input.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 2);
  const int rc =
      posix_spawn(&pid_, argp[0], &actions, nullptr, argp.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // The child now has its own write end. If this one stayed open, reading would never reach the
  // end and Wait would run into its timeout.
  close(pipe_fds[1]);
  err_fd_ = pipe_fds[0];
  if (rc != 0) {
    ADD_FAILURE() << "cannot start " << argv[0] << ": " << strerror(rc);
    // The pid is unspecified after a failed spawn. With -1, running() is false and no signal goes
    // to an unrelated process.
    pid_ = -1;
  }
}

// Wait comes before the close because it still reads from err_fd_, and it reaps the child so that
// no zombie stays behind.
Process::~Process() {
  if (running()) {
    Kill();
    Wait(std::chrono::seconds(10));
  }
  if (err_fd_ >= 0) close(err_fd_);
}

// True means that more may come, not that something was read: a timeout or an interrupted call
// also gives true. Callers therefore check the deadline themselves.
bool Process::ReadError(Clock::time_point deadline) {
  if (err_fd_ < 0) return false;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - Clock::now());
  pollfd fd{err_fd_, POLLIN, 0};
  // A negative timeout would make poll wait without limit, so a deadline already past counts as 0.
  if (poll(&fd, 1, std::max<int>(0, static_cast<int>(left.count()))) <= 0) {
    return true;
  }
  char buffer[4096];
  const ssize_t got = read(err_fd_, buffer, sizeof(buffer));
  if (got > 0) {
    err_.append(buffer, static_cast<size_t>(got));
    return true;
  }
  if (got < 0 && errno == EINTR) return true;
  // End of stream or a read error. Setting -1 makes later calls return false at once and keeps the
  // destructor from closing the descriptor twice.
  close(err_fd_);
  err_fd_ = -1;
  return false;
}

// Searches everything collected so far, so a text split over two reads is found, and one that came
// earlier matches at once. ReadError returns false without having added anything, so the last
// bytes have been searched by then.
bool Process::WaitForError(std::string_view text,
                           std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (err_.find(text) == std::string::npos) {
    if (Clock::now() >= deadline || !ReadError(deadline)) return false;
  }
  return true;
}

// Sends the signal without reaping: running() stays true until Wait. After Wait nothing is sent,
// as the system may have given the pid to another process.
void Process::Kill() {
  if (running()) ::kill(pid_, SIGKILL);
}

void Process::Interrupt() {
  if (running()) ::kill(pid_, SIGINT);
}

// Compares with the link text the kernel gives, so `path` must be absolute and free of symbolic
// links. Once the program is reaped the folder does not exist, and the error code turns that into
// false instead of an exception.
bool Process::HasOpen(const fs::path& path) const {
  std::error_code ec;
  for (const auto& fd :
       fs::directory_iterator("/proc/" + std::to_string(pid_) + "/fd", ec)) {
    if (fs::read_symlink(fd.path(), ec) == path) return true;
  }
  return false;
}

// Reading comes before waitpid because a program that fills the pipe would block on its next write
// and never end. Also returns -1 when nothing is running.
int Process::Wait(std::chrono::milliseconds timeout) {
  if (!running()) return -1;
  const auto deadline = Clock::now() + timeout;
  // Standard error ends when the program does (and anything it started
  // that inherited it).
  while (ReadError(deadline)) {
    if (Clock::now() >= deadline) {
      timed_out_ = true;
      Kill();
      break;
    }
  }
  while (waitpid(pid_, &status_, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
  return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
}

// Each call overwrites stdin.txt in `scratch`, so runs going on at the same time need different
// folders.
Outcome RunProgram(const std::vector<std::string>& argv,
                   const std::string& input, const fs::path& scratch,
                   std::chrono::milliseconds timeout) {
  const fs::path in_path = scratch / "stdin.txt";
  WriteFile(in_path, input);
  Process process(argv, in_path);
  Outcome outcome;
  outcome.exit_code = process.Wait(timeout);
  outcome.err = process.err();
  outcome.timed_out = process.timed_out();
  return outcome;
}

// The key must be set before the first statement touches the file. A missing file is not created,
// and a wrong password shows only in the first query, as an error row.
TestDatabase::TestDatabase(const fs::path& path, std::string_view password) {
  if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr) ==
      SQLITE_OK) {
    if (!password.empty()) {
      sqlite3_key(db_, password.data(), static_cast<int>(password.size()));
    }
    sqlite3_busy_timeout(db_, 5000);
  }
}

TestDatabase::~TestDatabase() { sqlite3_close_v2(db_); }

// Runs the first statement in `sql` and ignores text after it. A statement without results, such
// as COMMIT, gives an empty list. An error part way through discards the rows already read, so a
// partial result cannot pass for a full one.
std::vector<std::string> TestDatabase::Rows(const std::string& sql) {
  sqlite3_stmt* statement = nullptr;
  std::vector<std::string> rows;
  int rc = sqlite3_prepare_v2(db_, sql.c_str(), -1, &statement, nullptr);
  while (rc == SQLITE_OK || rc == SQLITE_ROW) {
    rc = sqlite3_step(statement);
    if (rc != SQLITE_ROW) break;
    std::string row;
    for (int i = 0; i < sqlite3_column_count(statement); ++i) {
      const auto* text = sqlite3_column_text(statement, i);
      row += i ? "|" : "";
      row += text ? reinterpret_cast<const char*>(text) : "<null>";
    }
    rows.push_back(std::move(row));
  }
  if (rc != SQLITE_DONE) {
    rows = {std::string("<error: ") + sqlite3_errmsg(db_) + ">"};
  }
  sqlite3_finalize(statement);
  return rows;
}

// A failed query returns its error text here too, so a comparison in a test prints SQLite's
// message.
std::string TestDatabase::Text(const std::string& sql) {
  const std::vector<std::string> rows = Rows(sql);
  return rows.empty() ? "<none>" : rows.front();
}

std::string Query(const fs::path& database, const std::string& sql) {
  return TestDatabase(database).Text(sql);
}

void WritePlainPackage(const fs::path& path, const std::string& xml) {
  const std::vector<uint8_t> bytes =
      package::BuildPackage(xml, package::PackageOptions{}, {});
  // The length is passed explicitly because UTF-16 text is full of zero bytes.
  WriteFile(path, std::string_view(reinterpret_cast<const char*>(bytes.data()),
                                   bytes.size()));
}

// A value that is not a decimal number gives seed 0.
uint64_t CrashSeed() {
  if (const char* text = std::getenv("KORVELLA_CRASH_SEED")) {
    return std::strtoull(text, nullptr, 10);
  }
  return std::random_device()();
}

std::string Utf16(const std::u16string& text) {
  std::string bytes;
  for (const char16_t c : text) {
    // Low byte first: U+20AC becomes AC 20. No byte order mark is added.
    bytes.push_back(static_cast<char>(c & 0xFF));
    bytes.push_back(static_cast<char>(c >> 8));
  }
  return bytes;
}

std::string NumberedDictionary(const std::string& name, int entries, char first,
                               int64_t stride) {
  std::string xml = "<?xml version=\"1.0\"?><Dictionary DictionaryName=\"" +
                    name + "\" SourceLanguage=\"de\">";
  for (int i = 0; i < entries; ++i) {
    // With 5 entries and stride 2 the numbers run 0, 2, 4, 1, 3. The product is 64-bit: 2,000,000
    // entries at stride 7919 would overflow an int.
    const std::string n = std::to_string(i * stride % entries);
    xml += "<E Word=\"" + (first + n) + "\" Meaning=\"meaning of entry " + n +
           "\"/>";
  }
  return xml + "</Dictionary>";
}

// name_ must be initialised first, as both snapshot queries use it; the order of the members in
// the class ensures that.
InterruptedInstall::InterruptedInstall(TestDatabase& before, std::string name)
    : name_(std::move(name)),
      kept_(KeptRows(before)),
      named_(NamedRows(before)) {}

// The name goes into the SQL unescaped, so it must not contain a single quote. Fixed sorting lets
// two snapshots be compared as plain lists.
std::vector<std::string> InterruptedInstall::KeptRows(TestDatabase& db) const {
  std::vector<std::string> rows;
  const std::string others =
      "(SELECT id FROM dictionaries WHERE dictionaryname != '" + name_ + "')";
  for (const std::string& sql :
       {"SELECT * FROM dictionaries WHERE id IN " + others + " ORDER BY id",
        "SELECT * FROM wordmeaning WHERE dictionaryid IN " + others +
            " ORDER BY rowid",
        std::string("SELECT * FROM words WHERE word NOT GLOB 'n[0-9]*' "
                    "ORDER BY rowid")}) {
    for (std::string& row : db.Rows(sql)) rows.push_back(std::move(row));
  }
  return rows;
}

std::vector<std::string> InterruptedInstall::NamedRows(TestDatabase& db) const {
  std::vector<std::string> rows =
      db.Rows("SELECT * FROM dictionaries WHERE dictionaryname = '" + name_ +
              "' ORDER BY id");
  for (std::string& row :
       db.Rows("SELECT * FROM wordmeaning WHERE dictionaryid IN (SELECT id "
               "FROM dictionaries WHERE dictionaryname = '" +
               name_ + "') ORDER BY rowid")) {
    rows.push_back(std::move(row));
  }
  return rows;
}

int64_t InterruptedInstall::Check(TestDatabase& after, int entries,
                                  int64_t stride) const {
  EXPECT_EQ(after.Text("PRAGMA integrity_check"), "ok");
  EXPECT_EQ(KeptRows(after), kept_);
  // Rows are numbered in document order, so entry i is the row i after the
  // first new one. Each query gives the number of new rows and of rows that
  // are not the entry of their place.
  const auto number = [&](const std::string& table) {
    // For the fourth new row with stride 2 and 5 entries this gives 3 * 2 % 5 = 1, so the word
    // must be "n1".
    return "((" + table + ".rowid - first) * " + std::to_string(stride) +
           " % " + std::to_string(entries) + ")";
  };
  // total() gives 0.0 where sum() would give NULL, so having no new words reads "0|0.0".
  const std::string words = after.Text(
      "SELECT count(*), total(word != 'n' || " + number("words") +
      ") FROM "
      "words, "
      "(SELECT min(rowid) AS first FROM words WHERE word GLOB 'n[0-9]*') "
      "WHERE word GLOB 'n[0-9]*'");
  // named_ is empty if the name was not there before, so this covers both no dictionary then and
  // now, and an earlier one left untouched.
  if (NamedRows(after) == named_) {
    EXPECT_EQ(words, "0|0.0") << "word rows without their dictionary";
    return -1;
  }
  const std::vector<std::string> ids = after.Rows(
      "SELECT id FROM dictionaries WHERE dictionaryname = '" + name_ + "'");
  EXPECT_EQ(ids.size(), 1u) << "the dictionaries named " << name_
                            << " are neither the old ones nor one new one";
  // The expectation above does not stop the function, and ids.front() below needs an element.
  if (ids.empty()) return -1;
  const std::string meanings = after.Text(
      "SELECT count(*), total(word != 'n' || " + number("wordmeaning") +
      " OR wordmeaning != 'meaning of entry ' || " + number("wordmeaning") +
      " OR language != 'de') FROM wordmeaning, (SELECT min(rowid) AS first "
      "FROM "
      "wordmeaning WHERE dictionaryid = " +
      ids.front() + ") WHERE dictionaryid = " + ids.front());
  // Parsing stops at the '|': "37|0.0" gives 37. Rebuilding the text and comparing it then shows
  // that no row was wrong, and also catches an error row, which parses as 0.
  const int64_t stored = std::strtoll(meanings.c_str(), nullptr, 10);
  EXPECT_LE(stored, entries);
  EXPECT_EQ(meanings, std::to_string(stored) + "|0.0");
  // Equal texts mean as many word rows as meaning rows, with none out of place in either table.
  EXPECT_EQ(words, meanings);
  return stored;
}

InstallerFolder::InstallerFolder(const std::string& prefix)
    : folder_(TestFolder(prefix)),
      installer_(folder_ / "korvella-install"),
      database_(folder_ / "korvella.accdb") {
  fs::copy_file(KORVELLA_INSTALL_BIN, installer_);
  const Outcome created =
      RunProgram({KORVELLA_DB_BIN, "init", database_.string()}, "", folder_);
  EXPECT_EQ(created.exit_code, 0) << created.err;
}

InstallerFolder::~InstallerFolder() {
  if (!testing::Test::HasFailure()) fs::remove_all(folder_);
}

// The database path is not passed on the command line; the installer copy runs from the folder
// that holds it.
std::vector<std::string> InstallerFolder::Command(
    const std::vector<std::string>& words) const {
  std::vector<std::string> argv = {installer_.string()};
  argv.insert(argv.end(), words.begin(), words.end());
  return argv;
}

Outcome InstallerFolder::Install(const std::vector<std::string>& words,
                                 const std::string& answer,
                                 std::chrono::milliseconds timeout) {
  return RunProgram(Command(words), answer, folder_, timeout);
}

}  // namespace korvella::e2e
