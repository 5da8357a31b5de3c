// The installer's settings, from the environment and from the settings file
// korvella.conf in the program's folder. A variable set in the environment
// wins over the same setting in the file.
//
//   KORVELLA_DB_PASSWORD       the database password (empty: not encrypted)
//   KORVELLA_DB_PASSWORD_FILE  a file whose first line is the password, used
//                              when KORVELLA_DB_PASSWORD is unset
//   KORVELLA_KEY_TEXT_U/_R     the de-scrambler's key texts
//   KORVELLA_CODEPAGE          874 or 1250-1258 (default 1252)
//   KORVELLA_UI                "window" or "terminal" (default: window when
//                              DISPLAY or WAYLAND_DISPLAY is set)
//
// The settings file holds lines NAME=value with the names above; the value
// is everything after the first '=' up to the line's end (a trailing CR
// dropped; a UTF-8 mark at the file's start ignored). A relative
// KORVELLA_DB_PASSWORD_FILE in the file is taken from the folder that holds
// the file itself (where korvella.conf leads when it is a link), one in the
// environment from the current folder. Empty lines and lines starting with
// '#' are skipped. Anything
// else (an unknown name, a line without '=', a name given twice, spaces
// around the name) is an error with the file's path and line number. A file
// that other users may write, or that holds a password and other users may
// read, is refused: the group may read it, which is how a deployment shares
// the password with the users allowed to install dictionaries.
#pragma once

#include <string>

#include "importer/import_sequence.h"

namespace korvella::shell {

inline constexpr char kSettingsFileName[] = "korvella.conf";

enum class UiMode { kWindow, kTerminal };

// The import's settings, and the front end to show it on.
struct Settings : importer::ImportSettings {
  // The setting that gave the password, and where, for a person to check
  // when it does not open the database ("KORVELLA_DB_PASSWORD in settings
  // file /etc/korvella/korvella.conf"). Never the password itself.
  std::string password_setting;
  UiMode ui = UiMode::kTerminal;
  // KORVELLA_UI chose the front end (a window that cannot be shown is then
  // an error); the settings file that chose it, or empty for the
  // environment.
  bool ui_chosen = false;
  std::string ui_settings_file;
};

// Reads the settings from the process environment and from the settings file
// at `settings_file` when it exists (a missing file is no error; a link
// that leads nowhere is one, naming where it leads).
// Raises Error(kInvalidArgument) naming the setting for a code page or UI
// mode that is not supported, and with the file's path and line for a
// malformed settings file; Error(kFileAccess) with the path for a settings
// file or password file that is a folder, cannot be read, or (the settings
// file) is open to other users as described above. No description ever
// holds the password.
Settings ReadSettings(const std::string& settings_file);

// ReadSettings with the settings file beside the running program: the
// folder of the real program file, so a link elsewhere finds the same file.
Settings ReadSettings();

}  // namespace korvella::shell
