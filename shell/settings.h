// The installer's settings, read from the environment.
//
//   KORVELLA_DB_PASSWORD       the database password (empty: not encrypted)
//   KORVELLA_DB_PASSWORD_FILE  a file whose first line is the password, used
//                              when KORVELLA_DB_PASSWORD is unset
//   KORVELLA_KEY_TEXT_U/_R     the de-scrambler's key texts
//   KORVELLA_CODEPAGE          874 or 1250-1258 (default 1252)
//   KORVELLA_UI                "window" or "terminal" (default: window when
//                              DISPLAY or WAYLAND_DISPLAY is set)
#pragma once

#include <string>

#include "package/package_reader.h"

namespace korvella::shell {

enum class UiMode { kWindow, kTerminal };

struct Settings {
  std::string database_password;  // a secret: never print or log it
  package::KeyTexts key_texts;
  int code_page = 1252;
  UiMode ui = UiMode::kTerminal;
};

// Reads the settings from the process environment.
// Raises Error(kInvalidArgument) naming the setting for a code page or UI mode
// that is not supported, and Error(kFileAccess) with the path for a password
// file that cannot be read (the description never holds the password).
Settings ReadSettings();

}  // namespace korvella::shell
