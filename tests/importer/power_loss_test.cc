// The import sequence in this process, over an encrypted database whose
// storage loses power at random moments: of a large import, of an import
// that replaces a dictionary, of compaction, and just after the run. After
// each cut the disk holds what the power-loss simulation says survived
// (unsynced writes lost, kept or torn; files created or deleted since their
// folder's last sync gone or back), and the database must open with the
// password, pass SQLite's integrity check, hold the old dictionaries or
// those plus one new dictionary holding a prefix of its package, leave no
// other file in the folder, and take the next install.
//
// The moments are random but seeded: the seed is printed and in every
// failure message, and KORVELLA_CRASH_SEED repeats it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include "appdb/app_database.h"
#include "importer/exit_codes.h"
#include "importer/import_sequence.h"
#include "tests/appdb/failing_vfs.h"
#include "tests/e2e/e2e_support.h"
#include "tests/importer/fake_toolkit.h"
#include "tests/support/program.h"

namespace korvella::importer {
namespace {

namespace fs = std::filesystem;
using appdb::testing::FailingVfs;
using e2e::InterruptedInstall;
using e2e::NumberedDictionary;
using e2e::TestDatabase;

constexpr char kNewName[] = "Neu";
// Large enough that its commit writes a few thousand pages.
constexpr int kLargeEntries = 10'000;
constexpr int kCutsPerRun = 50;
constexpr int kNextRunEvery = 5;

// Notes how many storage operations had been done when compaction began.
class CompactionWatch : public FakeToolkit {
 public:
  explicit CompactionWatch(const FailingVfs& vfs) : vfs_(vfs) {}

  void SetStatus(const std::u16string& text) override {
    if (text == u"Repairing Database...") {
      compaction_start = vfs_.storage_operations();
    }
    FakeToolkit::SetStatus(text);
  }

  int compaction_start = -1;

 private:
  const FailingVfs& vfs_;
};

class PowerLossTest : public ::testing::Test {
 protected:
  PowerLossTest() : seed_(e2e::CrashSeed()), random_(seed_) {}

  void SetUp() override {
    std::cout << "seed " << seed_ << " (KORVELLA_CRASH_SEED repeats it)\n";
    folder_ = testing_support::ScratchFolder("power_loss_");
    database_ = appdb::AppDatabasePath(folder_.string());
    settings_.database_password = e2e::kPassword;
    appdb::AppDatabase::CreateSample(database_, e2e::kPassword);
    ASSERT_EQ(Install(Package("old", NumberedDictionary("Ancien", 3, 'a')))
                  .exit_code,
              kExitInstalled);
  }

  std::string Package(const std::string& name, const std::string& xml) {
    const fs::path path = folder_ / (name + ".kdic");
    e2e::WritePlainPackage(path, xml);
    return path.string();
  }

  // One run of the installer as it is started: open, import, compact. An
  // open that fails ends the run as start-up would.
  ImportResult Install(const std::string& package, FakeToolkit& toolkit) {
    std::unique_ptr<appdb::AppDatabase> db;
    try {
      db = appdb::AppDatabase::Open(database_, e2e::kPassword);
    } catch (const Error& error) {
      toolkit.ReportUnhandledError(error);
      ImportResult failed;
      failed.exit_code = kExitFailed;
      return failed;
    }
    ImportRequest request;
    request.package_path = package;
    request.database_path = database_;
    request.settings = &settings_;
    request.database = db.get();
    return RunImportSequence(toolkit, request);
  }
  ImportResult Install(const std::string& package) {
    FakeToolkit toolkit;
    return Install(package, toolkit);
  }

  // Nothing but the database, its saved copy and the packages, after a
  // connection has opened the database, which rolls back a hot journal and
  // deletes it. A journal whose header never reached the disk is not hot:
  // SQLite leaves it and overwrites it at the next write. Returns whether
  // such a journal is there.
  bool ExpectNoOtherFile() {
    bool cold_journal = false;
    for (const auto& file : fs::directory_iterator(folder_)) {
      const fs::path name = file.path().filename();
      if (name == std::string(appdb::kDatabaseFileName) + "-journal") {
        static constexpr char kJournalMagic[] = "\xd9\xd5\x05\xf9\x20\xa1\x63\xd7";
        EXPECT_FALSE(testing_support::ReadFile(file.path())
                         .starts_with(std::string_view(kJournalMagic, 8)))
            << "a hot journal is left after the database was opened";
        cold_journal = true;
        continue;
      }
      EXPECT_TRUE(name == appdb::kDatabaseFileName || name == "base.accdb" ||
                  name.extension() == ".kdic")
          << name << " is left in the folder";
    }
    return cold_journal;
  }

  // Runs `package` (answering Yes to the replace question when `replace`)
  // from the database as it is now, `cuts` times with the power cut at a
  // random storage operation, during compaction only when
  // `during_compaction`, and about one time in ten just after the run.
  // Checks the disk after each cut and prints what the cuts left.
  void CutRuns(const std::string& package, int entries, bool replace,
               bool during_compaction, int cuts) {
    const fs::path base = folder_ / "base.accdb";
    fs::copy_file(database_, base, fs::copy_options::overwrite_existing);
    const std::string next = Package("next", NumberedDictionary("Next", 2, 'x'));
    std::unique_ptr<InterruptedInstall> before;
    {
      TestDatabase db(database_);
      before = std::make_unique<InterruptedInstall>(db, kNewName);
    }

    // An uncut run counts the operations.
    vfs_.SimulatePowerLoss(seed_);
    CompactionWatch watch(vfs_);
    watch.answers = {true};
    const ImportResult whole = Install(package, watch);
    ASSERT_EQ(whole.exit_code, kExitInstalled);
    ASSERT_TRUE(whole.compacted);
    const int total = vfs_.storage_operations();
    vfs_.Reboot();
    ASSERT_GT(watch.compaction_start, 0);
    const int first = during_compaction ? watch.compaction_start + 1 : 1;
    const int last = total + (total - first) / 10 + 1;

    int none = 0, prefix = 0, whole_import = 0, after_run = 0;
    for (int run = 0; run < cuts && !HasFailure(); ++run) {
      const int n = std::uniform_int_distribution<int>(first, last)(random_);
      SCOPED_TRACE("seed " + std::to_string(seed_) + ", run " +
                   std::to_string(run) + ": power cut at storage operation " +
                   std::to_string(n) + " of " + std::to_string(total));
      fs::remove(database_ + "-journal");
      fs::copy_file(base, database_, fs::copy_options::overwrite_existing);
      vfs_.SimulatePowerLoss(random_());
      vfs_.CutPowerAt(n);
      FakeToolkit toolkit;
      toolkit.answers = {replace};
      const ImportResult result = Install(package, toolkit);
      const bool cut = vfs_.power_cut();
      vfs_.Reboot();
      if (!cut) {
        ++after_run;
        EXPECT_EQ(result.exit_code, kExitInstalled);
      }

      int64_t stored;
      {
        TestDatabase db(database_);
        stored = before->Check(db, entries);
      }
      (stored < 0 ? none : stored < entries ? prefix : whole_import)++;
      // The import has committed before compaction begins, and a run that
      // said it installed keeps it.
      if (during_compaction || !cut) {
        EXPECT_EQ(stored, entries) << "the committed import was lost";
      }
      const bool cold_journal = ExpectNoOtherFile();
      // Each run costs a few key derivations; some of them are enough.
      if (cold_journal || run % kNextRunEvery == 0) {
        EXPECT_EQ(Install(next).exit_code, kExitInstalled)
            << "the next run after the cut failed";
        EXPECT_FALSE(fs::exists(database_ + "-journal"));
      }
    }
    std::cout << cuts << " power cuts in " << total
              << " storage operations (from operation " << first
              << "): " << none << " left no new dictionary, " << prefix
              << " a prefix, " << whole_import << " the whole import; "
              << after_run << " just after the run\n";
  }

  FailingVfs vfs_;
  const uint64_t seed_;
  std::mt19937_64 random_;
  fs::path folder_;
  std::string database_;
  ImportSettings settings_;
};

TEST_F(PowerLossTest, LargeImport) {
  CutRuns(Package("large", NumberedDictionary(kNewName, kLargeEntries)),
          kLargeEntries, false, false, kCutsPerRun);
}

TEST_F(PowerLossTest, ImportThatReplacesADictionary) {
  // Deleting the old dictionary's rows rewrites pages the database already
  // had, so the journal holds many of them.
  ASSERT_EQ(Install(Package("old-neu",
                            NumberedDictionary(kNewName, kLargeEntries, 'r')))
                .exit_code,
            kExitInstalled);
  CutRuns(Package("large", NumberedDictionary(kNewName, kLargeEntries)),
          kLargeEntries, true, false, kCutsPerRun);
}

TEST_F(PowerLossTest, Compaction) {
  // A large dictionary already in gives compaction much to rewrite.
  ASSERT_EQ(Install(Package("gross",
                            NumberedDictionary("Gross", kLargeEntries, 'g')))
                .exit_code,
            kExitInstalled);
  constexpr int kSmallEntries = 20;
  CutRuns(Package("small", NumberedDictionary(kNewName, kSmallEntries)),
          kSmallEntries, false, true, kCutsPerRun);
}

}  // namespace
}  // namespace korvella::importer
