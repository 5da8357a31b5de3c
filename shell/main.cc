// korvella-install PACKAGE: imports one dictionary package into the
// application database beside the program.
#include <unistd.h>

#include <QApplication>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <iostream>

#include "common/error.h"
#include "importer/exit_codes.h"
#include "shell/progress_frm.h"
#include "shell/startup.h"
#include "shell/terminal_toolkit.h"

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

}  // namespace

using korvella::importer::ImportRequest;
using korvella::importer::ImportResult;
using korvella::importer::kExitFailed;
using korvella::importer::kExitInstalled;
using korvella::importer::RunImportSequence;
using korvella::importer::Summary;
using korvella::importer::Toolkit;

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
  try {
    startup.settings = ReadSettings();
  } catch (const korvella::Error& error) {
    TerminalToolkit(terminal).ReportUnhandledError(error);
    return kExitFailed;
  }
  startup.package_path = PackagePathFromArguments(argc, argv);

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
      const char* ui = std::getenv("KORVELLA_UI");
      if (ui != nullptr && std::strcmp(ui, "window") == 0) {
        TerminalToolkit(terminal).ReportUnhandledError(korvella::Error(
            korvella::ErrorCode::kInvalidArgument,
            "KORVELLA_UI is \"window\", but the window cannot be shown: " +
                reason));
        return kExitFailed;
      }
      std::cerr << "korvella-install: " << reason
                << "; showing the progress on the terminal\n";
      startup.settings.ui = UiMode::kTerminal;
    }
  }
  if (startup.settings.ui == UiMode::kWindow) {
    QApplication application(argc, argv);
    WindowFrontEnd window;
    return StartInstaller(window, startup, run);
  }
  TerminalFrontEnd front_end(terminal);
  return StartInstaller(front_end, startup, run);
}
