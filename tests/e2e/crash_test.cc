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
constexpr int kShuffledImportKills = 12;
constexpr int kCompactionKills = 20;

class CrashTest : public ::testing::Test {
 protected:
  CrashTest()
      : installation_("korvella_crash"),
        folder_(installation_.folder()),
        database_(installation_.database()),
        seed_(CrashSeed()),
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

  InterruptedInstall Before() {
    TestDatabase db(database_);
    return InterruptedInstall(db, kNewName);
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
  int64_t CheckDatabase(const InterruptedInstall& before, int entries) {
    EXPECT_TRUE(fs::is_regular_file(database_));
    TestDatabase db(database_);
    return before.Check(db, entries, stride_);
  }

  // Sizes an import for this machine, then kills it `kills` times.
  void KillImports(int kills);

  // Runs the installer on `package` `runs` times from the database in
  // `base`, killing it at a random moment within `span` of its start (or of
  // its saying it compacts), and checks the database after each kill.
  // Returns what CheckDatabase found each time; stops at the first failure.
  std::vector<int64_t> KillRuns(int runs, const std::string& package,
                                Milliseconds span, bool after_repairing,
                                const fs::path& base,
                                const InterruptedInstall& before,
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
      stored.push_back(CheckDatabase(before, entries));
    }
    return stored;
  }

  InstallerFolder installation_;
  const fs::path folder_;
  const fs::path database_;
  const fs::path stdin_ = folder_ / "stdin.txt";
  const uint64_t seed_;
  std::mt19937_64 random_;
  int64_t stride_ = 1;  // the order of the new dictionary's entries
};

TEST_F(CrashTest, KilledDuringTheImport) { KillImports(kImportKills); }

// The words in no order an index keeps: each commit's entries are written in
// the index's order, and a kill must still leave a prefix of the document.
TEST_F(CrashTest, KilledDuringAShuffledImport) {
  stride_ = 7919;
  KillImports(kShuffledImportKills);
}

void CrashTest::KillImports(int kills) {
  SCOPED_TRACE("seed " + std::to_string(seed_));
  WriteFile(stdin_, "");
  const fs::path base = folder_ / "base.accdb";
  fs::copy_file(database_, base);
  const InterruptedInstall before = Before();

  // Uninterrupted runs size the package for this machine and build, and
  // give the span from the start to the end of the import.
  int entries = kFirstGuess;
  Milliseconds span;
  for (int sizing = 0; sizing < 4; ++sizing) {
    Write("large.kdic", NumberedDictionary(kNewName, entries, 'n', stride_));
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
    ASSERT_EQ(CheckDatabase(before, entries), entries);
    const Milliseconds loop = span - loop_start;
    if (loop >= kShortestLoop) break;
    entries = std::clamp(static_cast<int>(entries * (kImportLoop / loop)),
                         20'000, 2'000'000);
    if (entries % stride_ == 0) ++entries;
  }

  int none = 0, prefix = 0, whole = 0;
  for (const int64_t stored :
       KillRuns(kills, "large.kdic", span, false, base, before, entries)) {
    (stored < 0 ? none : stored < entries ? prefix : whole)++;
  }
  std::cout << kills << " kills in imports of " << entries
            << " entries taking " << span.count() << " ms: " << none
            << " left no new dictionary, " << prefix << " a prefix, " << whole
            << " the whole import\n";
}

TEST_F(CrashTest, KilledDuringCompaction) {
  SCOPED_TRACE("seed " + std::to_string(seed_));
  // A large dictionary already in makes compaction take long enough to be
  // hit; the small new one gets there at once.
  Write("large.kdic", NumberedDictionary("Gross", kOldEntries, 'g'));
  ASSERT_EQ(Install("large.kdic").exit_code, 0);
  constexpr int kSmallEntries = 20;
  Write("small.kdic", NumberedDictionary(kNewName, kSmallEntries));
  WriteFile(stdin_, "");
  const fs::path base = folder_ / "base.accdb";
  fs::copy_file(database_, base);
  const InterruptedInstall before = Before();

  Milliseconds span;
  {
    Process process(installation_.Command({(folder_ / "small.kdic").string()}),
                    stdin_);
    ASSERT_TRUE(process.WaitForError(kRepairing, std::chrono::minutes(1)));
    const auto start = Clock::now();
    ASSERT_EQ(process.Wait(std::chrono::minutes(1)), 0) << process.err();
    span = Clock::now() - start;
  }
  ASSERT_EQ(CheckDatabase(before, kSmallEntries), kSmallEntries);

  for (const int64_t stored : KillRuns(kCompactionKills, "small.kdic", span,
                                       true, base, before, kSmallEntries)) {
    // The import was committed before compaction began.
    EXPECT_EQ(stored, kSmallEntries);
  }
  std::cout << kCompactionKills << " kills in " << span.count()
            << " ms compactions\n";

  // A run after the kills clears whatever they left.
  Restore(base);
  ASSERT_EQ(Install("small.kdic").exit_code, 0);
  EXPECT_EQ(CheckDatabase(before, kSmallEntries), kSmallEntries);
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
