// korvella-install PACKAGE: imports one dictionary package into the
// application database beside the program.
#include <unistd.h>

#include <QApplication>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <iostream>

#include "common/error.h"
#include "shell/exit_codes.h"
#include "shell/progress_frm.h"
#include "shell/startup.h"
#include "shell/terminal_toolkit.h"

int main(int argc, char** argv) {
  using namespace korvella::shell;
  // A reader of the output that goes away (`korvella-install pkg | head`)
  // must not end the import half-way: writes then fail, and are let fail.
  std::signal(SIGPIPE, SIG_IGN);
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
