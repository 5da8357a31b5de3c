#include "shell/startup.h"

#include "common/error.h"
#include "shell/exit_codes.h"

namespace korvella::shell {

int StartInstaller(FrontEnd& front_end, const Startup& startup,
                   const InstallerRun& run) {
  ImportRequest request;
  request.package_path = startup.package_path;
  request.settings = &startup.settings;
  std::unique_ptr<appdb::AppDatabase> database;
  try {
    request.database_path = appdb::AppDatabasePath(startup.program_folder());
    database = startup.open_database(request.database_path,
                                     startup.settings.database_password);
  } catch (const Error& error) {
    front_end.toolkit().ReportUnhandledError(error);
    return kExitFailed;
  }
  request.database = database.get();
  return front_end.Run([&](Toolkit& toolkit) { return run(toolkit, request); });
}

}  // namespace korvella::shell
