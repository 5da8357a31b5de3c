// korvella-install PACKAGE: imports one dictionary package into the
// application database beside the program.
#include <sqlcipher/sqlite3.h>
#include <unistd.h>

#include <QApplication>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <iostream>

#include "appdb/app_database.h"
#include "common/error.h"
#include "importer/exit_codes.h"
#include "shell/progress_frm.h"
#include "shell/startup.h"
#include "shell/terminal_toolkit.h"

using korvella::importer::ImportRequest;
using korvella::importer::ImportResult;
using korvella::importer::kExitFailed;
using korvella::importer::kExitInstalled;
using korvella::importer::RunImportSequence;
using korvella::importer::Summary;
using korvella::importer::Toolkit;

namespace {

constexpr char kUsage[] =
    "usage: korvella-install PACKAGE\n"
    "       korvella-install --help | --version\n"
    "Installs the dictionary package PACKAGE into the database korvella.accdb\n"
    "in the installer's folder. All arguments together, every double quote\n"
    "removed, are the package's path: a package named --help is ./--help.\n"
    "Settings come from the environment, else from korvella.conf in the\n"
    "installer's folder: KORVELLA_DB_PASSWORD, KORVELLA_DB_PASSWORD_FILE,\n"
    "KORVELLA_KEY_TEXT_U, KORVELLA_KEY_TEXT_R, KORVELLA_CODEPAGE, "
    "KORVELLA_UI.\n"
    "Exit status: 0 installed, 1 failed, 2 the existing dictionary kept,\n"
    "130 cancelled. See korvella-install(1).\n";

// An error before the front end runs, where the person who started the
// installer sees it: the terminal (or the log standard error goes to), and,
// when no terminal is there to show it (a file manager or a launcher started
// the installer) but a window can be shown, a message box with the same
// report. KORVELLA_UI=terminal in the environment asks for no window.
int ReportStartupError(const korvella::Error& error,
                       const korvella::shell::TerminalStreams& terminal,
                       const std::string& package_path, int argc, char** argv) {
  using namespace korvella::shell;
  TerminalToolkit(terminal).ReportUnhandledError(error);
  const char* ui = std::getenv("KORVELLA_UI");
  if (!terminal.out_is_terminal && NoDisplayReason().empty() &&
      (ui == nullptr || std::strcmp(ui, "terminal") != 0)) {
    QApplication application(argc, argv);
    WindowFrontEnd window(package_path);
    window.toolkit().ReportUnhandledError(error);
  }
  return kExitFailed;
}

// The database opened with the password setting; a password that does not
// open it (SQLite then finds no database in the file) names the setting to
// check.
std::unique_ptr<korvella::appdb::AppDatabase> OpenDatabase(
    const std::string& path, const korvella::shell::Settings& settings) {
  try {
    return korvella::appdb::AppDatabase::Open(path, settings.database_password);
  } catch (const korvella::Error& error) {
    if (error.code() != korvella::ErrorCode::kDatabase ||
        !error.description().ends_with(sqlite3_errstr(SQLITE_NOTADB))) {
      throw;
    }
    throw korvella::Error(error.code(),
                          error.description() +
                              "; if it is the application's database, the "
                              "password does not open it: check " +
                              settings.password_setting);
  }
}

}  // namespace

int main(int argc, char** argv) {
  using namespace korvella::shell;
  // A reader of the output that goes away (`korvella-install pkg | head`)
  // must not end the import half-way: writes then fail, and are let fail.
  std::signal(SIGPIPE, SIG_IGN);
  if (AnswerHelpOrVersion(argc, argv, "korvella-install", kUsage, std::cout)) {
    return kExitInstalled;
  }
  const TerminalStreams terminal{std::cin, std::cerr, isatty(0) == 1,
                                 isatty(2) == 1, TerminalColumns(2)};
  Startup startup;
  startup.package_path = PackagePathFromArguments(argc, argv);
  try {
    startup.settings = ReadSettings();
  } catch (const korvella::Error& error) {
    return ReportStartupError(error, terminal, startup.package_path, argc,
                              argv);
  }
  startup.open_database = [&settings = startup.settings](
                              const std::string& path, const std::string&) {
    return OpenDatabase(path, settings);
  };

  const InstallerRun run = [](Toolkit& toolkit, const ImportRequest& request) {
    const ImportResult result = RunImportSequence(toolkit, request);
    if (auto* terminal = dynamic_cast<TerminalToolkit*>(&toolkit);
        terminal != nullptr && result.exit_code == kExitInstalled) {
      terminal->WriteLine(Summary(result));
    }
    return std::optional<int>(result.exit_code);
  };

  if (startup.settings.ui == UiMode::kWindow) {
    if (const std::string reason = NoDisplayReason(); !reason.empty()) {
      if (startup.settings.ui_chosen) {
        korvella::Error error(
            korvella::ErrorCode::kInvalidArgument,
            "KORVELLA_UI is \"window\", but the window cannot be shown: " +
                reason);
        if (!startup.settings.ui_settings_file.empty()) {
          error = error.WithContext("settings file " +
                                    startup.settings.ui_settings_file);
        }
        TerminalToolkit(terminal).ReportUnhandledError(error);
        return kExitFailed;
      }
      std::cerr << "korvella-install: " << reason
                << "; showing the progress on the terminal\n";
      startup.settings.ui = UiMode::kTerminal;
    }
  }
  if (startup.settings.ui == UiMode::kWindow) {
    QApplication application(argc, argv);
    WindowFrontEnd window(startup.package_path);
    return StartInstaller(window, startup, run);
  }
  TerminalFrontEnd front_end(terminal);
  return StartInstaller(front_end, startup, run);
}
