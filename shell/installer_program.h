// korvella-install's program: from its arguments and settings to the exit
// code, with the window system behind one seam so that the whole of it runs
// without Qt in tests.
#pragma once

#include <functional>
#include <string>

#include "common/error.h"
#include "shell/process_facts.h"
#include "shell/startup.h"
#include "shell/terminal_toolkit.h"

namespace korvella::shell {

// What the program needs of the window system; main's starts Qt's
// application and makes the progress window only when called.
struct WindowSystem {
  // Runs `use` with the progress window, reporting for `package_path`, and
  // gives what `use` gives.
  std::function<int(const std::string& package_path,
                    const std::function<int(FrontEnd&)>& use)>
      run_window;
  // Shows `error` in a message box (for an error before the run that no
  // terminal shows).
  std::function<void(const std::string& package_path, const Error& error)>
      report_error;
};

struct InstallerProgram {
  TerminalStreams terminal;
  WindowSystem window;
  std::function<std::string()> program_folder = ProgramFolder;
};

// korvella-install PACKAGE once --help and --version are answered: the
// package path from the arguments, the settings (from the environment and the
// settings file in the program's folder), the front end they choose, then
// StartInstaller with the import; its summary line on the terminal. Returns
// the exit code. Memory that runs out anywhere here, before the run as in it,
// is reported as "out of memory" (error 7) and gives kExitFailed.
int RunInstallerProgram(int argc, const char* const* argv,
                        const InstallerProgram& program);

}  // namespace korvella::shell
