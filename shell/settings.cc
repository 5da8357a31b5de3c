#include "shell/settings.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>

#include "common/error.h"
#include "package/text_decoding.h"

namespace korvella::shell {
namespace {

std::optional<std::string> Variable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::string ReadPasswordFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    throw Error(ErrorCode::kFileAccess,
                "KORVELLA_DB_PASSWORD_FILE: cannot read " + path + ": " +
                    std::strerror(errno));
  }
  std::string line;
  std::getline(in, line);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

UiMode ParseUi(const std::optional<std::string>& text) {
  if (!text || text->empty()) {
    const bool display =
        std::getenv("DISPLAY") || std::getenv("WAYLAND_DISPLAY");
    return display ? UiMode::kWindow : UiMode::kTerminal;
  }
  if (*text == "window") return UiMode::kWindow;
  if (*text == "terminal") return UiMode::kTerminal;
  throw Error(ErrorCode::kInvalidArgument,
              "KORVELLA_UI is \"" + *text +
                  "\"; it must be \"window\" or \"terminal\"");
}

}  // namespace

Settings ReadSettings() {
  Settings settings;
  if (auto password = Variable("KORVELLA_DB_PASSWORD")) {
    settings.database_password = std::move(*password);
  } else if (auto file = Variable("KORVELLA_DB_PASSWORD_FILE")) {
    settings.database_password = ReadPasswordFile(*file);
  }
  settings.key_texts.u = Variable("KORVELLA_KEY_TEXT_U");
  settings.key_texts.r = Variable("KORVELLA_KEY_TEXT_R");
  settings.code_page = package::CodePageFromSetting(
      Variable("KORVELLA_CODEPAGE").value_or(""));
  settings.ui = ParseUi(Variable("KORVELLA_UI"));
  return settings;
}

}  // namespace korvella::shell
