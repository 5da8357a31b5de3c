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

}  // namespace korvella
