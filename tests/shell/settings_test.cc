#include "shell/settings.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "common/error.h"

namespace korvella::shell {
namespace {

class SettingsTest : public ::testing::Test {
 protected:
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
  const Settings settings = ReadSettings();
  EXPECT_EQ(settings.database_password, "");
  EXPECT_FALSE(settings.key_texts.u.has_value());
  EXPECT_FALSE(settings.key_texts.r.has_value());
  EXPECT_EQ(settings.code_page, 1252);
  EXPECT_EQ(settings.ui, UiMode::kTerminal);
  setenv("DISPLAY", ":0", 1);
  EXPECT_EQ(ReadSettings().ui, UiMode::kWindow);
  setenv("KORVELLA_UI", "terminal", 1);
  EXPECT_EQ(ReadSettings().ui, UiMode::kTerminal);
}

TEST_F(SettingsTest, PasswordFromVariableOrFirstLineOfFile) {
  const auto file =
      std::filesystem::path(testing::TempDir()) / "korvella_password";
  std::ofstream(file) << "s3cret pass\r\nsecond line\n";
  setenv("KORVELLA_DB_PASSWORD_FILE", file.c_str(), 1);
  EXPECT_EQ(ReadSettings().database_password, "s3cret pass");
  setenv("KORVELLA_DB_PASSWORD", "from variable", 1);
  EXPECT_EQ(ReadSettings().database_password, "from variable");
}

TEST_F(SettingsTest, BadValuesNameTheSetting) {
  struct Case {
    const char* name;
    const char* value;
    const char* named;
  };
  const Case cases[] = {
      {"KORVELLA_CODEPAGE", "65001", "KORVELLA_CODEPAGE"},
      {"KORVELLA_CODEPAGE", "1252x", "KORVELLA_CODEPAGE"},
      {"KORVELLA_UI", "web", "KORVELLA_UI"},
      {"KORVELLA_DB_PASSWORD_FILE", "/nonexistent/pw", "/nonexistent/pw"},
  };
  for (const Case& c : cases) {
    SetUp();
    setenv(c.name, c.value, 1);
    try {
      ReadSettings();
      ADD_FAILURE() << c.name << "=" << c.value << " was accepted";
    } catch (const Error& e) {
      EXPECT_NE(e.description().find(c.named), std::string::npos)
          << e.description();
    }
  }
  SetUp();
  setenv("KORVELLA_CODEPAGE", "1251", 1);
  EXPECT_EQ(ReadSettings().code_page, 1251);
}

}  // namespace
}  // namespace korvella::shell
