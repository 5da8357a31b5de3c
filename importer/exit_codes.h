#pragma once

namespace korvella::importer {

// Exit status of korvella-install.
inline constexpr int kExitInstalled = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitDeclined = 2;  // the user kept the existing one
inline constexpr int kExitCancelled = 130;

}  // namespace korvella::importer
