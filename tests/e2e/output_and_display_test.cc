// The real installer where its output or its display is not what it expects:
// no display to show the window on, or a reader of its output that goes
// away. Neither may end an import half-way.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/e2e_support.h"

namespace korvella::e2e {
namespace {

constexpr char kMeanings[] =
    "SELECT count(*) FROM wordmeaning WHERE dictionaryid = (SELECT id FROM "
    "dictionaries WHERE dictionaryname = 'Neu')";

std::string Package(int entries) {
  std::string xml =
      "<?xml version=\"1.0\"?><Dictionary DictionaryName=\"Neu\" "
      "SourceLanguage=\"de\">";
  for (int i = 0; i < entries; ++i) {
    xml += "<E Word=\"n" + std::to_string(i) + "\" Meaning=\"m\"/>";
  }
  return xml + "</Dictionary>";
}

TEST(OutputAndDisplayTest, WithoutADisplayTheTerminalServesOrTheRunEnds) {
  struct Case {
    const char* what;
    std::vector<std::string> environment;
    int exit_code;
    std::string said;
    const char* meanings;
  };
  const Case cases[] = {
      {"DISPLAY names no X server",
       {"KORVELLA_UI=", "DISPLAY=:4913"},
       0,
       "cannot open the display \":4913\"; showing the progress on the "
       "terminal",
       "2"},
      {"the window asked for, no X server",
       {"KORVELLA_UI=window", "DISPLAY=:4913"},
       1,
       "KORVELLA_UI is \"window\", but the window cannot be shown: cannot "
       "open the display \":4913\"",
       "0"},
      {"the window asked for, no DISPLAY",
       {"KORVELLA_UI=window"},
       1,
       "DISPLAY is not set",
       "0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    InstallerFolder installation("korvella_display");
    const fs::path package = installation.folder() / "neu.kdic";
    WriteFile(package, kNeuPackage);
    const fs::path input = installation.folder() / "stdin.txt";
    WriteFile(input, "");
    Process process(installation.Command({package.string()}), input,
                    c.environment);
    EXPECT_EQ(process.Wait(std::chrono::minutes(1)), c.exit_code)
        << process.err();
    EXPECT_NE(process.err().find(c.said), std::string::npos) << process.err();
    EXPECT_EQ(Query(installation.database(), kMeanings), c.meanings);
    EXPECT_EQ(Query(installation.database(), "PRAGMA integrity_check"), "ok");
  }
}

// Output that cannot be written: a reader that is gone before the first
// line (`korvella-install pkg 2>&1 | true`), or a full device.
TEST(OutputAndDisplayTest, OutputThatFailsDoesNotEndTheImport) {
  const char* const scripts[] = {
      "\"$0\" \"$1\" 2>&1 | true; echo \"exit ${PIPESTATUS[0]}\" >&2",
      "\"$0\" \"$1\" 2>/dev/full; echo \"exit $?\" >&2",
  };
  for (const char* script : scripts) {
    SCOPED_TRACE(script);
    InstallerFolder installation("korvella_output");
    const fs::path package = installation.folder() / "neu.kdic";
    WriteFile(package, Package(5000));
    const fs::path input = installation.folder() / "stdin.txt";
    WriteFile(input, "");
    const std::vector<std::string> command =
        installation.Command({package.string()});
    Process process({"/bin/bash", "-c", script, command[0], command[1]},
                    input);
    EXPECT_EQ(process.Wait(std::chrono::minutes(1)), 0);
    EXPECT_EQ(process.err(), "exit 0\n");
    EXPECT_EQ(Query(installation.database(), kMeanings), "5000");
    EXPECT_EQ(Query(installation.database(), "PRAGMA integrity_check"), "ok");
  }
}

// Ctrl+C before any entry is written: while the package loads, after it
// loaded but before the replace question (while the run searches a database
// that another program holds), or at the question. The run ends with 130
// and the database as it was, and asks nothing after the Ctrl+C.
TEST(OutputAndDisplayTest, CtrlCBeforeTheEntriesWritesNothing) {
  InstallerFolder installation("korvella_interrupt");
  const fs::path old_package = installation.folder() / "old.kdic";
  WriteFile(old_package, Package(3));
  ASSERT_EQ(installation.Install({old_package.string()}).exit_code, 0);
  const fs::path package = installation.folder() / "neu.kdic";
  WriteFile(package, Package(300'000));
  const std::string rows =
      "SELECT group_concat(x, ';') FROM (SELECT id || dictionaryname AS x "
      "FROM dictionaries UNION ALL SELECT dictionaryid || word FROM "
      "wordmeaning UNION ALL SELECT word FROM words)";
  const std::string before = Query(installation.database(), rows);

  enum class When { kLoading, kBeforeTheQuestion, kAtTheQuestion };
  for (const When when :
       {When::kLoading, When::kBeforeTheQuestion, When::kAtTheQuestion}) {
    const bool at_question = when == When::kAtTheQuestion;
    SCOPED_TRACE(at_question                        ? "at the question"
                 : when == When::kBeforeTheQuestion ? "before the question"
                                                    : "while loading");
    // A pipe that no one writes to: the question waits for its answer.
    const fs::path input = installation.folder() / "input.fifo";
    fs::remove(input);
    ASSERT_EQ(mkfifo(input.c_str(), 0600), 0);
    const int keep_open = open(input.c_str(), O_RDWR | O_CLOEXEC);
    // Another installer, at its own replace question until told "n".
    std::optional<Process> other;
    if (when == When::kBeforeTheQuestion) {
      other.emplace(installation.Command({old_package.string()}), input);
      ASSERT_TRUE(other->WaitForError("replace it?", std::chrono::minutes(1)))
          << other->err();
    }
    Process process(installation.Command({package.string()}), input);
    if (when == When::kBeforeTheQuestion) {
      // Loaded, it waits for the other installer; then it searches the
      // database, which this test holds, and has no reason to look for a
      // Cancel until it asks.
      ASSERT_TRUE(process.WaitForError("Waiting for another installer",
                                       std::chrono::minutes(1)))
          << process.err();
      TestDatabase holder(installation.database());
      ASSERT_EQ(holder.Rows("BEGIN EXCLUSIVE"), std::vector<std::string>());
      ASSERT_EQ(write(keep_open, "n\n", 2), 2);
      EXPECT_EQ(other->Wait(std::chrono::minutes(1)), 2) << other->err();
      std::this_thread::sleep_for(std::chrono::seconds(1));
      process.Interrupt();
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      holder.Rows("COMMIT");
    } else if (at_question) {
      ASSERT_TRUE(process.WaitForError("replace it?", std::chrono::minutes(1)))
          << process.err();
      // Once it reads the answer: a Ctrl+C between the prompt and the read
      // is not seen until the read ends.
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    } else {
      const auto deadline =
          std::chrono::steady_clock::now() + std::chrono::minutes(1);
      while (!process.HasOpen(installation.database()) &&
             std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
    if (when != When::kBeforeTheQuestion) process.Interrupt();
    EXPECT_EQ(process.Wait(std::chrono::seconds(20)), 130) << process.err();
    if (!at_question) {
      EXPECT_EQ(process.err().find("replace it?"), std::string::npos)
          << process.err();
    }
    close(keep_open);
    EXPECT_EQ(Query(installation.database(), rows), before);
    EXPECT_EQ(Query(installation.database(), "PRAGMA integrity_check"), "ok");
  }
}

// Ctrl+C among the entries: the rows before it stay, and the run says how
// many of them, and whether it removed the earlier dictionary, in a line.
TEST(OutputAndDisplayTest, CtrlCDuringTheImportSaysWhatStays) {
  InstallerFolder installation("korvella_interrupt_report");
  constexpr int kEntries = 300'000;
  const fs::path package = installation.folder() / "neu.kdic";
  WriteFile(package, Package(kEntries));
  const fs::path input = installation.folder() / "yes.txt";
  WriteFile(input, "y\n");
  for (const bool replacing : {false, true}) {
    SCOPED_TRACE(replacing ? "replacing" : "new");
    if (replacing) {
      ASSERT_EQ(installation.Install({package.string()}, "y\n").exit_code, 0);
    }
    Process process(installation.Command({package.string()}), input);
    ASSERT_TRUE(process.WaitForError("Neu  [###", std::chrono::minutes(1)))
        << process.err();
    process.Interrupt();
    EXPECT_EQ(process.Wait(std::chrono::minutes(1)), 130) << process.err();
    const std::string stored = Query(installation.database(), kMeanings);
    const std::string kept =
        " stays installed with " + stored +
        " of 300000 entries; running the "
        "installer again with this package replaces it whole.\n";
    EXPECT_NE(
        process.err().find(
            replacing ? "\nNotice: The import was cancelled: the earlier "
                        "dictionary \"Neu\" was removed, and the new one" +
                            kept
                      : "\nNotice: The import was cancelled: \"Neu\"" + kept),
        std::string::npos)
        << process.err();
    EXPECT_GT(std::stoi(stored), 0);
    EXPECT_LT(std::stoi(stored), kEntries);
    EXPECT_EQ(
        Query(installation.database(), "SELECT count(*) FROM dictionaries"),
        "1");
    EXPECT_EQ(Query(installation.database(), "PRAGMA integrity_check"), "ok");
  }
}

}  // namespace
}  // namespace korvella::e2e
