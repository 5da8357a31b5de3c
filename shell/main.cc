// korvella-install PACKAGE: imports one dictionary package into the
// application database beside the program.
#include <unistd.h>

#include <QApplication>
#include <iostream>

#include "common/error.h"
#include "shell/exit_codes.h"
#include "shell/progress_frm.h"
#include "shell/startup.h"
#include "shell/terminal_toolkit.h"

int main(int argc, char** argv) {
  using namespace korvella::shell;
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
    QApplication application(argc, argv);
    WindowFrontEnd window;
    return StartInstaller(window, startup, run);
  }
  TerminalFrontEnd front_end(terminal);
  return StartInstaller(front_end, startup, run);
}
