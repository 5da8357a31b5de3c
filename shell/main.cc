// korvella-install PACKAGE: imports one dictionary package into the
// application database beside the program.
#include <unistd.h>

#include <QApplication>
#include <csignal>
#include <iostream>

#include "importer/exit_codes.h"
#include "shell/installer_program.h"
#include "shell/process_facts.h"
#include "shell/progress_frm.h"

namespace {

// The rule for the package path restates what PackagePathFromArguments does, so the two must
// change together.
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

int main(int argc, char** argv) {
  using namespace korvella::shell;
  // A reader of the output that goes away (`korvella-install pkg | head`)
  // must not end the import half-way: writes then fail, and are let fail.
  std::signal(SIGPIPE, SIG_IGN);
  // Answered before any QApplication exists, so help needs no display. It goes to standard output,
  // while the run's own messages go to standard error.
  if (AnswerHelpOrVersion(argc, argv, "korvella-install", kUsage, std::cout)) {
    return korvella::importer::kExitInstalled;
  }
  // Descriptor 2 is asked for the terminal and its columns because the run writes to std::cerr.
  // program_folder is left out and so keeps its default, ProgramFolder.
  const InstallerProgram program{
      .terminal = {std::cin, std::cerr, isatty(0) == 1, isatty(2) == 1,
                   TerminalColumns(2)},
      .window = {
          .run_window =
              [&](const std::string& package_path,
                  const std::function<int(FrontEnd&)>& use) {
                // QApplication keeps a reference to argc and may remove arguments it knows; Run
                // has read the package path by then. Declared before the window, it outlives it,
                // as widgets require.
                QApplication application(argc, argv);
                WindowFrontEnd window(package_path);
                return use(window);
              },
          .report_error =
              [&](const std::string& package_path,
                  const korvella::Error& error) {
                QApplication application(argc, argv);
                WindowFrontEnd window(package_path);
                // The window is never started, so it stays hidden and the box opens without a
                // parent.
                window.toolkit().ReportUnhandledError(error);
              },
      }};
  return RunInstallerProgram(argc, argv, program);
}
