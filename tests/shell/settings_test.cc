/*
 * Checks how ReadSettings merges the environment with a settings file and what it refuses. Tests
 * write a file with a chosen mode, or name one that does not exist, set variables and compare the
 * result or the error's description. The environment wins over the file, and the result also
 * records where the password and the UI choice came from. Variables belong to the whole process,
 * so they are cleared before each test and between some cases.
 */
#include "shell/settings.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "common/error.h"
#include "tests/support/program.h"

namespace korvella::shell {
namespace {

namespace fs = std::filesystem;

// A settings file that does not exist is no error: the environment and the defaults are used
// alone.
constexpr char kNoFile[] = "/nonexistent/korvella.conf";
// Searched for in error messages, where it must not turn up. Its space has to survive reading.
constexpr char kPassword[] = "conf-pass 0123456789";

class SettingsTest : public ::testing::Test {
 protected:
  // A settings file with `text` and file mode `mode`, in a fresh folder.
  std::string WriteSettings(const std::string& text, mode_t mode = 0640) {
    const fs::path path =
        testing_support::ScratchFolder("settings") / kSettingsFileName;
    testing_support::WriteFile(path, text);
    // Set explicitly, because the umask would otherwise affect the mode. The default 0640 keeps
    // other users out, which a file holding a password needs.
    chmod(path.c_str(), mode);
    return path.string();
  }

  // The description of the error ReadSettings raises, or "" when it reads.
  static std::string ErrorOf(const std::string& settings_file) {
    try {
      ReadSettings(settings_file);
    } catch (const Error& e) {
      return e.description();
    }
    return "";
  }

  // DISPLAY is cleared too, since it turns the default UI from terminal to window. Some tests call
  // this themselves to drop the previous case's variables.
  void SetUp() override {
    for (const char* name :
         {"KORVELLA_DB_PASSWORD", "KORVELLA_DB_PASSWORD_FILE",
          "KORVELLA_KEY_TEXT_U", "KORVELLA_KEY_TEXT_R", "KORVELLA_CODEPAGE",
          "KORVELLA_UI", "DISPLAY", "WAYLAND_DISPLAY"}) {
      unsetenv(name);
    }
  }
};

TEST_F(SettingsTest, DefaultsWithNothingSet) {
  const Settings settings = ReadSettings(kNoFile);
  EXPECT_EQ(settings.database_password, "");
  EXPECT_FALSE(settings.key_texts.u.has_value());
  EXPECT_FALSE(settings.key_texts.r.has_value());
  EXPECT_EQ(settings.code_page, 1252);
  EXPECT_EQ(settings.ui, UiMode::kTerminal);
  setenv("DISPLAY", ":0", 1);
  EXPECT_EQ(ReadSettings(kNoFile).ui, UiMode::kWindow);
  setenv("KORVELLA_UI", "terminal", 1);
  EXPECT_EQ(ReadSettings(kNoFile).ui, UiMode::kTerminal);
}

TEST_F(SettingsTest, PasswordFromVariableOrFirstLineOfFile) {
  const auto file =
      std::filesystem::path(testing::TempDir()) / "korvella_password";
  // The stream is a temporary, so the file is closed and complete before it is read. The carriage
  // return goes with the line end, but the inner space is kept.
  std::ofstream(file) << "s3cret pass\r\nsecond line\n";
  setenv("KORVELLA_DB_PASSWORD_FILE", file.c_str(), 1);
  EXPECT_EQ(ReadSettings(kNoFile).database_password, "s3cret pass");
  setenv("KORVELLA_DB_PASSWORD", "from variable", 1);
  EXPECT_EQ(ReadSettings(kNoFile).database_password, "from variable");
}

TEST_F(SettingsTest, BadValuesNameTheSetting) {
  struct Case {
    const char* name;
    const char* value;
    const char* named;
  };
  // 1252x shows that the whole value must be a number, not just its start, and 65001 that a proper
  // number can still be refused. For the password file the error names the path.
  const Case cases[] = {
      {"KORVELLA_CODEPAGE", "65001", "KORVELLA_CODEPAGE"},
      {"KORVELLA_CODEPAGE", "1252x", "KORVELLA_CODEPAGE"},
      {"KORVELLA_UI", "web", "KORVELLA_UI"},
      {"KORVELLA_DB_PASSWORD_FILE", "/nonexistent/pw", "/nonexistent/pw"},
  };
  for (const Case& c : cases) {
    // Otherwise a bad code page from an earlier case would still be set and could raise its error
    // in place of the one under test.
    SetUp();
    setenv(c.name, c.value, 1);
    try {
      ReadSettings(kNoFile);
      ADD_FAILURE() << c.name << "=" << c.value << " was accepted";
    } catch (const Error& e) {
      EXPECT_NE(e.description().find(c.named), std::string::npos)
          << e.description();
    }
  }
  SetUp();
  setenv("KORVELLA_CODEPAGE", "1251", 1);
  EXPECT_EQ(ReadSettings(kNoFile).code_page, 1251);
}

TEST_F(SettingsTest, PasswordFileThatIsAFolderOrUnreadableSaysSo) {
  const fs::path folder = testing_support::ScratchFolder("password_folder");
  setenv("KORVELLA_DB_PASSWORD_FILE", folder.c_str(), 1);
  EXPECT_NE(
      ErrorOf(kNoFile).find("KORVELLA_DB_PASSWORD_FILE: " + folder.string() +
                            " is a folder, not a password file"),
      std::string::npos)
      << ErrorOf(kNoFile);
  if (geteuid() != 0) {  // root reads any file
    const fs::path file = folder / "password";
    testing_support::WriteFile(file, "secret\n");
    chmod(file.c_str(), 0);
    setenv("KORVELLA_DB_PASSWORD_FILE", file.c_str(), 1);
    EXPECT_NE(ErrorOf(kNoFile).find("cannot read " + file.string() +
                                    ": Permission denied"),
              std::string::npos)
        << ErrorOf(kNoFile);
  }
}

TEST_F(SettingsTest, SettingsFileGivesWhatTheEnvironmentLeavesUnset) {
  // The carriage return is dropped, {U}= is kept whole because only the first = splits the line,
  // an empty value counts as set, and the last line needs no line end.
  const std::string file = WriteSettings(
      "# korvella.conf\n"
      "\n"
      "KORVELLA_DB_PASSWORD=" +
      std::string(kPassword) +
      "\r\n"
      "KORVELLA_KEY_TEXT_U={U}=\n"
      "KORVELLA_KEY_TEXT_R=\n"
      "KORVELLA_CODEPAGE=1250\n"
      "KORVELLA_UI=window");
  Settings settings = ReadSettings(file);
  EXPECT_EQ(settings.database_password, kPassword);
  EXPECT_EQ(settings.password_setting,
            "KORVELLA_DB_PASSWORD in settings file " + file);
  EXPECT_EQ(settings.key_texts.u, "{U}=");
  EXPECT_EQ(settings.key_texts.r, "");
  EXPECT_EQ(settings.code_page, 1250);
  EXPECT_EQ(settings.ui, UiMode::kWindow);

  // KORVELLA_KEY_TEXT_R is left out, so its empty value must still come from the file: each
  // setting is looked up on its own.
  setenv("KORVELLA_DB_PASSWORD", "from variable", 1);
  setenv("KORVELLA_KEY_TEXT_U", "{env U}", 1);
  setenv("KORVELLA_CODEPAGE", "1251", 1);
  setenv("KORVELLA_UI", "terminal", 1);
  settings = ReadSettings(file);
  EXPECT_EQ(settings.database_password, "from variable");
  EXPECT_EQ(settings.password_setting,
            "KORVELLA_DB_PASSWORD in the environment");
  EXPECT_EQ(settings.key_texts.u, "{env U}");
  EXPECT_EQ(settings.key_texts.r, "");
  EXPECT_EQ(settings.code_page, 1251);
  EXPECT_EQ(settings.ui, UiMode::kTerminal);

  // A password file in the environment wins over the file's password too.
  unsetenv("KORVELLA_DB_PASSWORD");
  const fs::path password_file =
      testing_support::ScratchFolder("password") / "pw";
  testing_support::WriteFile(password_file, "from password file\n");
  // The settings file still holds a password of its own, so the environment must be searched for
  // both forms before the file is.
  setenv("KORVELLA_DB_PASSWORD_FILE", password_file.c_str(), 1);
  EXPECT_EQ(ReadSettings(file).database_password, "from password file");

  unsetenv("KORVELLA_DB_PASSWORD_FILE");
  const std::string by_file = WriteSettings(
      "KORVELLA_DB_PASSWORD_FILE=" + password_file.string() + "\n");
  settings = ReadSettings(by_file);
  EXPECT_EQ(settings.database_password, "from password file");
  EXPECT_EQ(settings.password_setting,
            "the first line of " + password_file.string() +
                " (KORVELLA_DB_PASSWORD_FILE in settings file " + by_file +
                ")");
  unsetenv("KORVELLA_DB_PASSWORD_FILE");
  EXPECT_EQ(ReadSettings(kNoFile).password_setting,
            std::string("KORVELLA_DB_PASSWORD, set neither in the environment "
                        "nor in settings file ") +
                kNoFile);
}

// Whatever a setting means in the environment it means in the file, and a
// file where a deployment puts it (beside the program through a link, with
// its password file beside it, written by an editor that marks UTF-8) reads
// as it was meant.
TEST_F(SettingsTest, TheFileAsADeploymentWritesIt) {
  const fs::path etc = testing_support::ScratchFolder("settings_etc");
  fs::create_directories(etc / "secret");
  // Lies beside the real settings file but not beside the link, so secret/pw is found through the
  // link only when resolved from the link's target.
  testing_support::WriteFile(etc / "secret" / "pw", "from the etc folder\n");
  const fs::path real = etc / kSettingsFileName;
  // Starts with the UTF-8 byte order mark, which must be skipped or the first line would not begin
  // with a setting's name.
  testing_support::WriteFile(real,
                             "\xEF\xBB\xBFKORVELLA_CODEPAGE=1250\n"
                             "KORVELLA_DB_PASSWORD_FILE=secret/pw\n"
                             "KORVELLA_UI=window\n");
  chmod(real.c_str(), 0640);
  const fs::path programs = testing_support::ScratchFolder("settings_lib");
  const fs::path link = programs / kSettingsFileName;
  fs::create_symlink(real, link);
  for (const fs::path& file : {real, link}) {
    SCOPED_TRACE(file);
    const Settings settings = ReadSettings(file.string());
    EXPECT_EQ(settings.code_page, 1250);
    EXPECT_EQ(settings.database_password, "from the etc folder");
    EXPECT_EQ(settings.ui, UiMode::kWindow);
    EXPECT_TRUE(settings.ui_chosen);
    // The path is reported as it was given: for the link, the link itself and not its target.
    EXPECT_EQ(settings.ui_settings_file, file.string());
  }

  // The same choice from the environment, and none.
  setenv("KORVELLA_UI", "window", 1);
  Settings settings = ReadSettings(kNoFile);
  EXPECT_TRUE(settings.ui_chosen);
  EXPECT_EQ(settings.ui_settings_file, "");
  // An empty value counts as no choice, so DISPLAY decides: the UI is a window, but ui_chosen
  // stays false.
  setenv("KORVELLA_UI", "", 1);
  setenv("DISPLAY", ":0", 1);
  settings = ReadSettings(kNoFile);
  EXPECT_EQ(settings.ui, UiMode::kWindow);
  EXPECT_FALSE(settings.ui_chosen);

  // A link whose file is gone is named, with where it leads.
  fs::remove(link);
  // The removal took away the link, not the file behind it. A link that leads nowhere is an error,
  // though a plain missing file is not.
  fs::create_symlink(etc / "gone.conf", link);
  EXPECT_NE(ErrorOf(link.string())
                .find("settings file: " + link.string() + " is a link to " +
                      (etc / "gone.conf").string() + ", which does not exist"),
            std::string::npos)
      << ErrorOf(link.string());
}

TEST_F(SettingsTest, MalformedSettingsFileNamesItsLineAndNeverThePassword) {
  struct Case {
    std::string text;
    std::string expected;
  };
  const std::string password_line =
      "KORVELLA_DB_PASSWORD=" + std::string(kPassword) + "\n";
  const Case cases[] = {
      {password_line + kPassword + "\n", ", line 2: is not NAME=value"},
      {password_line + " KORVELLA_UI=window\n", ", line 2: is not NAME=value"},
      {password_line + "KORVELLA_UI =window\n", ", line 2: is not NAME=value"},
      {"korvella_ui=window\n", ", line 1: is not NAME=value"},
      {"\n#\n" + password_line + password_line,
       ", line 4: sets KORVELLA_DB_PASSWORD a second time"},
      {password_line + "KORVELLA_CODEPAGE=65001\n", "KORVELLA_CODEPAGE"},
      {password_line + "KORVELLA_UI=web\n", "KORVELLA_UI"},
  };
  for (const Case& c : cases) {
    const std::string file = WriteSettings(c.text);
    const std::string error = ErrorOf(file);
    EXPECT_NE(error.find("settings file " + file), std::string::npos)
        << c.text << " gave: " << error;
    EXPECT_NE(error.find(c.expected), std::string::npos)
        << c.text << " gave: " << error;
    // This holds even where the password stands alone on a bad line, so the message may give the
    // line's number but not its text.
    EXPECT_EQ(error.find(kPassword), std::string::npos) << error;
  }
}

TEST_F(SettingsTest, SettingsFileOpenToOtherUsersIsRefusedWhereItMatters) {
  struct Case {
    std::string text;
    mode_t mode;
    std::string expected;  // "" when it is read
  };
  const std::string password_line =
      "KORVELLA_DB_PASSWORD=" + std::string(kPassword) + "\n";
  const std::string code_page_line = "KORVELLA_CODEPAGE=1250\n";
  // The last octal digit decides: 4 lets other users read, which is refused only with a password
  // in the file, and 2 lets them write, which is refused even for a code page alone. Group access,
  // as in 0660, is accepted.
  const Case cases[] = {
      {password_line, 0600, ""},
      {password_line, 0660, ""},
      {password_line, 0644,
       "holds the database password and may be read by "
       "every user"},
      {code_page_line, 0644, ""},
      {code_page_line, 0642, "may be written by every user"},
      {password_line, 0662, "may be written by every user"},
  };
  for (const Case& c : cases) {
    const std::string file = WriteSettings(c.text, c.mode);
    const std::string error = ErrorOf(file);
    if (c.expected.empty()) {
      EXPECT_EQ(error, "") << std::oct << c.mode;
    } else {
      EXPECT_NE(error.find(file + " " + c.expected), std::string::npos)
          << std::oct << c.mode << " gave: " << error;
    }
  }
  const std::string folder =
      testing_support::ScratchFolder("settings_folder").string();
  EXPECT_NE(ErrorOf(folder).find(folder + " is a folder"), std::string::npos);
}

}  // namespace
}  // namespace korvella::shell
