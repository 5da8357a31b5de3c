// The real installer killed with SIGKILL at random moments of a large import
// and of the compaction after it. Each kill must leave a database that opens
// with the password, passes SQLite's integrity check and holds the old
// dictionaries, plus at most one new dictionary holding exactly the
// package's first k entries (all of them once compaction has begun).
//
// The moments are random but seeded: the seed is in every failure message
// and KORVELLA_CRASH_SEED repeats it. The kill delays are scaled by a first
// run that is not killed, so a slower build gets moments spread as widely.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/e2e_support.h"

namespace korvella::e2e {
namespace {

using Clock = std::chrono::steady_clock;
using Milliseconds = std::chrono::duration<double, std::milli>;

constexpr char kRepairing[] = "Repairing Database...";
constexpr char kNewName[] = "Neu";

// The import's entry loop is sized to take about 2 s, at least 1.5 s, so
// that it commits once or twice on the way (at the first yield after each
// second) and then at its end: a kill can find no new dictionary, a prefix
// of it, or all of it.
constexpr Milliseconds kImportLoop(2000);
constexpr Milliseconds kShortestLoop(1500);
constexpr int kFirstGuess = 100'000;
// Large enough that compaction takes a good part of a second.
constexpr int kOldEntries = 50'000;
constexpr int kImportKills = 30;
constexpr int kCompactionKills = 20;

// The new dictionary's words are "n0", "n1", ...; no old word looks so.
// CheckDatabase's queries spell out both forms.
std::string Word(int i, char first = 'n') { return first + std::to_string(i); }
std::string Meaning(int i) { return "meaning of entry " + std::to_string(i); }

std::string Package(const std::string& name, int entries, char first = 'n') {
  std::string xml = "<?xml version=\"1.0\"?><Dictionary DictionaryName=\"" +
                    name + "\" SourceLanguage=\"de\">";
  for (int i = 0; i < entries; ++i) {
    xml +=
        "<E Word=\"" + Word(i, first) + "\" Meaning=\"" + Meaning(i) + "\"/>";
  }
  return xml + "</Dictionary>";
}

// The rows that belong to no new dictionary: every kill must leave them.
std::vector<std::string> OldRows(TestDatabase& db) {
  std::vector<std::string> rows;
  const std::string old_ids =
      std::string("(SELECT id FROM dictionaries WHERE dictionaryname != '") +
      kNewName + "')";
  for (const std::string& sql :
       {"SELECT * FROM dictionaries WHERE id IN " + old_ids + " ORDER BY id",
        "SELECT * FROM wordmeaning WHERE dictionaryid IN " + old_ids +
            " ORDER BY rowid",
        std::string("SELECT * FROM words WHERE word NOT GLOB 'n[0-9]*' "
                    "ORDER BY rowid")}) {
    for (std::string& row : db.Rows(sql)) rows.push_back(std::move(row));
  }
  return rows;
}

uint64_t Seed() {
  if (const char* text = std::getenv("KORVELLA_CRASH_SEED")) {
    return std::strtoull(text, nullptr, 10);
  }
  return std::random_device()();
}

class CrashTest : public ::testing::Test {
 protected:
  CrashTest()
      : installation_("korvella_crash"),
        folder_(installation_.folder()),
        database_(installation_.database()),
        seed_(Seed()),
        random_(seed_) {}

  void SetUp() override {
    std::cout << "seed " << seed_ << " (KORVELLA_CRASH_SEED repeats it)\n";
    WriteFile(folder_ / "old.kdic",
              "<?xml version=\"1.0\"?><Dictionary DictionaryName=\"Ancien\" "
              "SourceLanguage=\"fr\"><E Word=\"a0\" Meaning=\"m0\"/>"
              "<E Word=\"a1\" Meaning=\"m1\"/></Dictionary>");
    ASSERT_EQ(Install("old.kdic").exit_code, 0);
  }

  fs::path Write(const std::string& name, const std::string& bytes) {
    WriteFile(folder_ / name, bytes);
    return folder_ / name;
  }

  Outcome Install(const std::string& package) {
    return installation_.Install({(folder_ / package).string()});
  }

  // The database as `base` holds it. A journal left by a killed run belongs
  // to the file replaced here and goes with it; what a killed compaction
  // left is for the next run to deal with.
  void Restore(const fs::path& base) {
    fs::remove(folder_ / "korvella.accdb-journal");
    fs::copy_file(base, database_, fs::copy_options::overwrite_existing);
  }

  std::vector<std::string> CurrentOldRows() {
    TestDatabase db(database_);
    return OldRows(db);
  }

  // Runs the installer on `package` and kills it `delay` after it starts,
  // or, with `after_repairing`, `delay` after it says it compacts.
  void RunAndKill(const std::string& package, Milliseconds delay,
                  bool after_repairing) {
    Process process(installation_.Command({(folder_ / package).string()}),
                    stdin_);
    if (after_repairing) {
      ASSERT_TRUE(process.WaitForError(kRepairing, std::chrono::minutes(1)))
          << process.err();
    }
    std::this_thread::sleep_for(delay);
    process.Kill();
    const int code = process.Wait(std::chrono::minutes(1));
    // Done before the kill, or killed: never a failure of its own.
    EXPECT_TRUE(code == 0 || code == -1) << code << "\n" << process.err();
  }

  // Checks the database after a kill and returns how many entries of the
  // new dictionary it holds, or -1 for no new dictionary.
  int64_t CheckDatabase(const std::vector<std::string>& old_rows, int entries) {
    EXPECT_TRUE(fs::is_regular_file(database_));
    TestDatabase db(database_);
    EXPECT_EQ(db.Text("PRAGMA integrity_check"), "ok");
    EXPECT_EQ(OldRows(db), old_rows);
    const std::vector<std::string> ids = db.Rows(
        std::string("SELECT id FROM dictionaries WHERE dictionaryname = '") +
        kNewName + "'");
    // Rows are numbered in the order they were written, so entry i is the
    // row i after the first new one. Each query gives the number of new
    // rows and of rows that are not the entry of their place.
    const std::string words = db.Text(
        "SELECT count(*), total(word != 'n' || (words.rowid - first)) FROM "
        "words, "
        "(SELECT min(rowid) AS first FROM words WHERE word GLOB 'n[0-9]*') "
        "WHERE word GLOB 'n[0-9]*'");
    if (ids.empty()) {
      EXPECT_EQ(words, "0|0.0") << "word rows without their dictionary";
      return -1;
    }
    EXPECT_EQ(ids.size(), 1u);
    const std::string meanings = db.Text(
        "SELECT count(*), total(word != 'n' || (wordmeaning.rowid - first) OR "
        "wordmeaning != 'meaning of entry ' || (wordmeaning.rowid - first) OR "
        "language != 'de') FROM wordmeaning, (SELECT min(rowid) AS first FROM "
        "wordmeaning WHERE dictionaryid = " +
        ids.front() + ") WHERE dictionaryid = " + ids.front());
    const int64_t stored = std::strtoll(meanings.c_str(), nullptr, 10);
    EXPECT_LE(stored, entries);
    EXPECT_EQ(meanings, std::to_string(stored) + "|0.0");
    EXPECT_EQ(words, meanings);
    return stored;
  }

  // Runs the installer on `package` `runs` times from the database in
  // `base`, killing it at a random moment within `span` of its start (or of
  // its saying it compacts), and checks the database after each kill.
  // Returns what CheckDatabase found each time; stops at the first failure.
  std::vector<int64_t> KillRuns(int runs, const std::string& package,
                                Milliseconds span, bool after_repairing,
                                const fs::path& base,
                                const std::vector<std::string>& old_rows,
                                int entries) {
    std::vector<int64_t> stored;
    for (int run = 0; run < runs && !HasFailure(); ++run) {
      const Milliseconds delay(
          std::uniform_real_distribution<double>(0, span.count())(random_));
      SCOPED_TRACE("run " + std::to_string(run) + ", killed " +
                   std::to_string(delay.count()) + " ms after " +
                   (after_repairing ? "compaction began" : "the start"));
      Restore(base);
      RunAndKill(package, delay, after_repairing);
      stored.push_back(CheckDatabase(old_rows, entries));
    }
    return stored;
  }

  InstallerFolder installation_;
  const fs::path folder_;
  const fs::path database_;
  const fs::path stdin_ = folder_ / "stdin.txt";
  const uint64_t seed_;
  std::mt19937_64 random_;
};

TEST_F(CrashTest, KilledDuringTheImport) {
  SCOPED_TRACE("seed " + std::to_string(seed_));
  WriteFile(stdin_, "");
  const fs::path base = folder_ / "base.accdb";
  fs::copy_file(database_, base);
  const std::vector<std::string> old_rows = CurrentOldRows();

  // Uninterrupted runs size the package for this machine and build, and
  // give the span from the start to the end of the import.
  int entries = kFirstGuess;
  Milliseconds span;
  for (int sizing = 0; sizing < 4; ++sizing) {
    Write("large.kdic", Package(kNewName, entries));
    Restore(base);
    const auto start = Clock::now();
    Process process(installation_.Command({(folder_ / "large.kdic").string()}),
                    stdin_);
    ASSERT_TRUE(process.WaitForError("Importing dictionary...",
                                     std::chrono::minutes(1)));
    const Milliseconds loop_start = Clock::now() - start;
    ASSERT_TRUE(process.WaitForError(kRepairing, std::chrono::minutes(2)));
    span = Clock::now() - start;
    ASSERT_EQ(process.Wait(std::chrono::minutes(1)), 0) << process.err();
    ASSERT_EQ(CheckDatabase(old_rows, entries), entries);
    const Milliseconds loop = span - loop_start;
    if (loop >= kShortestLoop) break;
    entries = std::clamp(static_cast<int>(entries * (kImportLoop / loop)),
                         20'000, 2'000'000);
  }

  int none = 0, prefix = 0, whole = 0;
  for (const int64_t stored : KillRuns(kImportKills, "large.kdic", span, false,
                                       base, old_rows, entries)) {
    (stored < 0 ? none : stored < entries ? prefix : whole)++;
  }
  std::cout << kImportKills << " kills in imports of " << entries
            << " entries taking " << span.count() << " ms: " << none
            << " left no new dictionary, " << prefix << " a prefix, " << whole
            << " the whole import\n";
}

TEST_F(CrashTest, KilledDuringCompaction) {
  SCOPED_TRACE("seed " + std::to_string(seed_));
  // A large dictionary already in makes compaction take long enough to be
  // hit; the small new one gets there at once.
  Write("large.kdic", Package("Gross", kOldEntries, 'g'));
  ASSERT_EQ(Install("large.kdic").exit_code, 0);
  constexpr int kSmallEntries = 20;
  Write("small.kdic", Package(kNewName, kSmallEntries));
  WriteFile(stdin_, "");
  const fs::path base = folder_ / "base.accdb";
  fs::copy_file(database_, base);
  const std::vector<std::string> old_rows = CurrentOldRows();

  Milliseconds span;
  {
    Process process(installation_.Command({(folder_ / "small.kdic").string()}),
                    stdin_);
    ASSERT_TRUE(process.WaitForError(kRepairing, std::chrono::minutes(1)));
    const auto start = Clock::now();
    ASSERT_EQ(process.Wait(std::chrono::minutes(1)), 0) << process.err();
    span = Clock::now() - start;
  }
  ASSERT_EQ(CheckDatabase(old_rows, kSmallEntries), kSmallEntries);

  for (const int64_t stored : KillRuns(kCompactionKills, "small.kdic", span,
                                       true, base, old_rows, kSmallEntries)) {
    // The import was committed before compaction began.
    EXPECT_EQ(stored, kSmallEntries);
  }
  std::cout << kCompactionKills << " kills in " << span.count()
            << " ms compactions\n";

  // A run after the kills clears whatever they left.
  Restore(base);
  ASSERT_EQ(Install("small.kdic").exit_code, 0);
  EXPECT_EQ(CheckDatabase(old_rows, kSmallEntries), kSmallEntries);
  for (const auto& file : fs::directory_iterator(folder_)) {
    const std::string name = file.path().filename().string();
    EXPECT_TRUE(name.find("Compact.mdb") == std::string::npos &&
                name.find("-journal") == std::string::npos &&
                name.find("-mj") == std::string::npos)
        << name << " is left in the folder";
  }
}

}  // namespace
}  // namespace korvella::e2e
