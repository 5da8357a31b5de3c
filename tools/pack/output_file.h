// Writing korvella-pack's output so that a failure never costs the file that
// was there before.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace korvella::pack {

// Replaces the regular file at `path` (created when missing; a symbolic
// link is followed and its target replaced) with `bytes`: they go to a new
// temporary file in the same folder, which is flushed to disk and then
// renamed over `path`, so that `path` holds either its old content or all of
// the new, never a part. An existing file's permission bits are kept.
// Raises Error(kFileAccess) with the path and the system's message when
// `path` exists and is not a regular file (a device, pipe, socket or folder,
// which is never opened or removed), or when any step fails; the temporary
// file is then removed and `path` left as it was.
void ReplaceFile(const std::string& path, std::span<const uint8_t> bytes);

}  // namespace korvella::pack
