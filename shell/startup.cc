/*
 * Builds one request from the start-up values, opens the database, then lends both to the front
 * end's run callback. Only errors raised before that hand-over are caught here. The display probe
 * shares no state with this, and StartInstaller does not call it.
 */
#include "shell/startup.h"

#include <xcb/xcb.h>

#include <cstdlib>
#include <new>

#include "common/error.h"
#include "importer/exit_codes.h"

namespace korvella::shell {

using importer::ImportRequest;
using importer::kExitFailed;
using importer::Toolkit;

int StartInstaller(FrontEnd& front_end, const Startup& startup,
                   const InstallerRun& run) {
  ImportRequest request;
  request.settings = &startup.settings;
  // Declared outside the try so that it outlives Run: the request holds only a raw pointer to it.
  std::unique_ptr<appdb::AppDatabase> database;
  try {
    request.package_path = startup.package_path;
    request.database_path = appdb::AppDatabasePath(startup.program_folder());
    database = startup.open_database(request.database_path,
                                     startup.settings.database_password);
  } catch (const Error& error) {
    front_end.toolkit().ReportUnhandledError(error);
    return kExitFailed;
  } catch (const std::bad_alloc&) {
    front_end.toolkit().ReportUnhandledError(
        Error(ErrorCode::kOutOfMemory, "out of memory"));
    return kExitFailed;
  }
  request.database = database.get();
  return front_end.Run([&](Toolkit& toolkit) { return run(toolkit, request); });
}

std::string NoDisplayReason() {
  // An empty value counts as unset, so DISPLAY is still tested.
  if (const char* platform = std::getenv("QT_QPA_PLATFORM");
      platform != nullptr && *platform != '\0') {
    return {};
  }
  const char* display = std::getenv("DISPLAY");
  if (display == nullptr || *display == '\0') {
    return "no display: DISPLAY is not set";
  }
  // xcb_connect returns a connection object even on failure, never null, so the error check
  // decides and the disconnect is needed either way.
  xcb_connection_t* connection = xcb_connect(display, nullptr);
  const bool reached = xcb_connection_has_error(connection) == 0;
  xcb_disconnect(connection);
  if (reached) return {};
  return std::string("cannot open the display \"") + display + "\"";
}

}  // namespace korvella::shell
