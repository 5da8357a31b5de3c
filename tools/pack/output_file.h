// Writing a package (korvella-pack's output, korvella-db's export) so that a
// failure never costs the file that was there before.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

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
// The temporary file's name is ".NAME.XXXXXX", NAME cut short (at a
// character's start) where the whole would be longer than the folder's file
// system allows; a folder where no file can be made is named in the error.
void ReplaceFile(const std::string& path, std::span<const uint8_t> bytes);

// Raises Error(kFileAccess), naming `path` and the input, when `path` (a
// symbolic link followed) is the same file as one of `inputs`, by whatever
// name or link: replacing it would lose the input. Inputs that do not exist
// are passed over.
void RefuseAnInputAsOutput(const std::string& path,
                           const std::vector<std::string>& inputs);

}  // namespace korvella::pack
