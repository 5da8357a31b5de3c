// Start-up: what runs before the progress window (or the terminal) shows,
// and the hand-over to the run.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "appdb/app_database.h"
#include "importer/import_sequence.h"
#include "importer/toolkit.h"
#include "shell/process_facts.h"
#include "shell/settings.h"

namespace korvella::shell {

// What a front end runs once it is up: returns the exit code to end with, or
// none to leave the front end waiting for Cancel.
using RunFunction = std::function<std::optional<int>(importer::Toolkit&)>;

// One of the two front ends: the progress window or the terminal.
class FrontEnd {
 public:
  virtual ~FrontEnd() = default;

  // The toolkit, usable before Run (for a report made at start-up, while
  // nothing is shown yet).
  virtual importer::Toolkit& toolkit() = 0;

  // Shows the front end, calls `run` once (the window from its timer, about
  // 100 ms after it shows), and returns the code `run` gave. When `run` gives
  // none, waits for the user to cancel and returns kExitCancelled.
  virtual int Run(const RunFunction& run) = 0;
};

using DatabaseOpener = std::function<std::unique_ptr<appdb::AppDatabase>(
    const std::string& path, const std::string& password)>;

struct Startup {
  Settings settings;
  std::string package_path;  // as PackagePathFromArguments gives it
  std::function<std::string()> program_folder = ProgramFolder;
  DatabaseOpener open_database = appdb::AppDatabase::Open;
};

// The installer's run once the database is open: the exit code, or none to
// wait for Cancel. `request` and the database it points to live until the
// front end's Run returns.
using InstallerRun = std::function<std::optional<int>(
    importer::Toolkit&, const importer::ImportRequest&)>;

// Load, then the run: records the program's folder and opens the database
// in it with the password. A failure there (memory running out too) is reported
// through front_end.toolkit() as an unhandled error and gives kExitFailed
// before the front end shows. Otherwise hands `run` to front_end.Run and
// returns its exit code. The database is owned here and closed (when `run` has
// not closed it) on return.
int StartInstaller(FrontEnd& front_end, const Startup& startup,
                   const InstallerRun& run);

// Why the progress window cannot be shown, naming the display, or empty when
// it can. Qt ends the process when its platform cannot reach a display, so
// this is asked first: with QT_QPA_PLATFORM set Qt is trusted; otherwise the
// window needs the X display that DISPLAY names (Wayland sessions provide
// one too).
std::string NoDisplayReason();

}  // namespace korvella::shell
