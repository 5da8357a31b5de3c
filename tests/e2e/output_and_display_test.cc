// The real installer where its output or its display is not what it expects:
// no display to show the window on, or a reader of its output that goes
// away. Neither may end an import half-way.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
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

}  // namespace
}  // namespace korvella::e2e
