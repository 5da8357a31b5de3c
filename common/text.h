// Conversions between the installer's text (UTF-16, as the package text and
// the database hold it) and UTF-8 (file names, terminal, error descriptions).
#pragma once

#include <string>
#include <string_view>

namespace korvella {

// Lone surrogates become U+FFFD; never fails.
std::string ToUtf8(std::u16string_view text);

// Invalid UTF-8 sequences become U+FFFD; never fails.
std::u16string FromUtf8(std::string_view text);

// Writes code point `c` as UTF-8 at `out` and returns the end of what it
// wrote. REQUIRES: `c` is at most U+10FFFF and not a surrogate; `out` has
// room for 4 bytes.
char* EncodeUtf8(char32_t c, char* out);

}  // namespace korvella
