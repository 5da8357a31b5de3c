/*
 * Starts the installer with a fake front end and checks the outcome when the database opens and
 * when it does not. The fixture's Startup points to a scratch folder, where a case puts a sample
 * database or leaves none. StartInstaller then either calls the run with an open database and
 * passes its exit code back, or reports one error through the toolkit and never shows the front
 * end.
 */
#include "shell/startup.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "common/error.h"
#include "importer/exit_codes.h"
#include "tests/importer/fake_toolkit.h"
#include "tests/support/program.h"

namespace korvella::shell {
namespace {

using importer::FakeToolkit;
using importer::ImportRequest;
using importer::kExitCancelled;
using importer::kExitDeclined;
using importer::kExitFailed;
using importer::kExitInstalled;
using importer::Toolkit;

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Runs at once; a run that gives no code counts as a Cancel.
class FakeFrontEnd : public FrontEnd {
 public:
  Toolkit& toolkit() override { return toolkit_; }
  // Sets the flag before the callback runs, so shown tells whether startup got this far, whatever
  // the callback returns.
  int Run(const RunFunction& run) override {
    shown = true;
    return run(toolkit_).value_or(kExitCancelled);
  }

  FakeToolkit toolkit_;
  bool shown = false;
};

class StartupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = testing_support::ScratchFolder("startup_");
    startup_.settings.database_password = "pass word";
    startup_.package_path = "/packages/de-en.dic";
    // Copies of startup_ share this fixture's folder_ through the captured pointer, so they must
    // not outlive the fixture.
    startup_.program_folder = [this] { return folder_.string(); };
  }

  std::string DatabasePath() const {
    return appdb::AppDatabasePath(folder_.string());
  }

  fs::path folder_;
  Startup startup_;
  FakeFrontEnd front_end_;
};

TEST_F(StartupTest, OpensTheDatabaseBesideTheProgramAndHandsItToTheRun) {
  appdb::AppDatabase::CreateSample(DatabasePath(), "pass word");
  int runs = 0;
  const int exit_code = StartInstaller(
      front_end_, startup_,
      [&](Toolkit& toolkit, const ImportRequest& request) {
        ++runs;
        EXPECT_EQ(&toolkit, &front_end_.toolkit());
        EXPECT_EQ(request.package_path, "/packages/de-en.dic");
        EXPECT_EQ(request.database_path, DatabasePath());
        // Compared by address: the run must see the caller's own settings, not a copy.
        EXPECT_EQ(request.settings, &startup_.settings);
        // Open and keyed: a read goes through.
        EXPECT_EQ(request.database->FindDictionaryByName(u"none"),
                  std::nullopt);
        return std::optional<int>(kExitDeclined);
      });
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(exit_code, kExitDeclined);
  EXPECT_TRUE(front_end_.toolkit_.calls.empty());
}

TEST_F(StartupTest, ALoadFailureIsReportedAndEndsBeforeTheFrontEndShows) {
  struct Case {
    const char* name;
    std::function<void(Startup&)> damage;
    int error_number;
    std::string cause;  // in the report's description
  };
  const Case cases[] = {
      {"missing database", [](Startup&) {},
       static_cast<int>(ErrorCode::kFileNotFound), DatabasePath()},
      {"wrong password",
       [&](Startup& startup) {
         appdb::AppDatabase::CreateSample(DatabasePath(), "pass word");
         startup.settings.database_password = "another";
       },
       static_cast<int>(ErrorCode::kDatabase), DatabasePath()},
      {"no program folder",
       [](Startup& startup) {
         startup.program_folder = []() -> std::string {
           throw Error(ErrorCode::kFileAccess,
                       "cannot find the program's folder: /proc/self/exe");
         };
       },
       static_cast<int>(ErrorCode::kFileAccess), "/proc/self/exe"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The wrong-password case leaves a database behind; each case has to start without one.
    fs::remove(DatabasePath());
    // Damage goes to a copy, so a changed password or folder callback does not reach the next
    // case.
    Startup startup = startup_;
    c.damage(startup);
    FakeFrontEnd front_end;
    bool ran = false;
    const int exit_code =
        StartInstaller(front_end, startup, [&](Toolkit&, const ImportRequest&) {
          ran = true;
          return std::optional<int>(kExitInstalled);
        });
    EXPECT_EQ(exit_code, kExitFailed);
    EXPECT_FALSE(front_end.shown);
    EXPECT_FALSE(ran);
    // Exactly one call may be logged. The bar after the number keeps 53 from matching 530, and the
    // assertion stops the test before calls[0] is read from an empty list.
    ASSERT_THAT(front_end.toolkit_.Log(),
                ElementsAre(StartsWith("ReportUnhandledError(" +
                                       std::to_string(c.error_number) + "|")));
    const std::string description = ToUtf8(front_end.toolkit_.calls[0].text);
    EXPECT_THAT(description, HasSubstr(c.cause));
    // Looks for the password in use after the damage: in the wrong-password case that is
    // "another", not the fixture's.
    EXPECT_THAT(description,
                Not(HasSubstr(startup.settings.database_password)));
    if (c.error_number == static_cast<int>(ErrorCode::kFileNotFound)) {
      EXPECT_FALSE(fs::exists(DatabasePath())) << "opening created it";
    }
  }
}

}  // namespace
}  // namespace korvella::shell
