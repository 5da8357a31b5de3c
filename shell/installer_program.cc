#include "shell/installer_program.h"

#include <sqlcipher/sqlite3.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>

#include "appdb/app_database.h"
#include "importer/exit_codes.h"
#include "importer/import_sequence.h"
#include "shell/settings.h"

namespace korvella::shell {
namespace {

using importer::ImportRequest;
using importer::ImportResult;
using importer::kExitFailed;
using importer::kExitInstalled;
using importer::Toolkit;

// An error before the front end runs, where the person who started the
// installer sees it: the terminal (or the log standard error goes to), and,
// when no terminal is there to show it (a file manager or a launcher started
// the installer) but a window can be shown, a message box with the same
// report. KORVELLA_UI=terminal in the environment asks for no window.
int ReportStartupError(const Error& error, const InstallerProgram& program,
                       const std::string& package_path) {
  TerminalToolkit(program.terminal).ReportUnhandledError(error);
  const char* ui = std::getenv("KORVELLA_UI");
  if (!program.terminal.out_is_terminal && NoDisplayReason().empty() &&
      (ui == nullptr || std::strcmp(ui, "terminal") != 0)) {
    program.window.report_error(package_path, error);
  }
  return kExitFailed;
}

// The database opened with the password setting; a password that does not
// open it (SQLite then finds no database in the file) names the setting to
// check.
std::unique_ptr<appdb::AppDatabase> OpenDatabase(const std::string& path,
                                                 const Settings& settings) {
  try {
    return appdb::AppDatabase::Open(path, settings.database_password);
  } catch (const Error& error) {
    if (error.code() != ErrorCode::kDatabase ||
        !error.description().ends_with(sqlite3_errstr(SQLITE_NOTADB))) {
      throw;
    }
    throw Error(error.code(),
                error.description() +
                    "; if it is the application's database, the password "
                    "does not open it: check " +
                    settings.password_setting);
  }
}

int Run(int argc, const char* const* argv, const InstallerProgram& program) {
  Startup startup;
  startup.program_folder = program.program_folder;
  startup.package_path = PackagePathFromArguments(argc, argv);
  try {
    startup.settings =
        ReadSettings(program.program_folder() + "/" + kSettingsFileName);
  } catch (const Error& error) {
    return ReportStartupError(error, program, startup.package_path);
  }
  startup.open_database = [&settings = startup.settings](
                              const std::string& path, const std::string&) {
    return OpenDatabase(path, settings);
  };

  const InstallerRun run = [&program](Toolkit& toolkit,
                                      const ImportRequest& request) {
    const ImportResult result = RunImportSequence(toolkit, request);
    if (auto* terminal = dynamic_cast<TerminalToolkit*>(&toolkit);
        terminal != nullptr && result.exit_code == kExitInstalled) {
      try {
        terminal->WriteLine(Summary(result));
      } catch (const std::bad_alloc&) {
        // The dictionary is installed all the same.
        program.terminal.out << "\nInstalled; memory ran out before the "
                                "counts could be shown\n"
                             << std::flush;
      }
    }
    return std::optional<int>(result.exit_code);
  };

  if (startup.settings.ui == UiMode::kWindow) {
    if (const std::string reason = NoDisplayReason(); !reason.empty()) {
      if (startup.settings.ui_chosen) {
        Error error(ErrorCode::kInvalidArgument,
                    "KORVELLA_UI is \"window\", but the window cannot be "
                    "shown: " +
                        reason);
        if (!startup.settings.ui_settings_file.empty()) {
          error = error.WithContext("settings file " +
                                    startup.settings.ui_settings_file);
        }
        TerminalToolkit(program.terminal).ReportUnhandledError(error);
        return kExitFailed;
      }
      program.terminal.out << "korvella-install: " << reason
                           << "; showing the progress on the terminal\n";
      startup.settings.ui = UiMode::kTerminal;
    }
  }
  if (startup.settings.ui == UiMode::kWindow) {
    return program.window.run_window(
        startup.package_path,
        [&](FrontEnd& window) { return StartInstaller(window, startup, run); });
  }
  TerminalFrontEnd front_end(program.terminal);
  return StartInstaller(front_end, startup, run);
}

}  // namespace

int RunInstallerProgram(int argc, const char* const* argv,
                        const InstallerProgram& program) {
  try {
    return Run(argc, argv, program);
  } catch (const std::bad_alloc&) {
    // Short enough to need no memory of its own.
    const Error error(ErrorCode::kOutOfMemory, "out of memory");
    try {
      TerminalToolkit(program.terminal).ReportUnhandledError(error);
    } catch (const std::bad_alloc&) {
      program.terminal.out << "Error " << error.number() << ": "
                           << error.description() << "\n"
                           << std::flush;
    }
    return kExitFailed;
  }
}

}  // namespace korvella::shell
