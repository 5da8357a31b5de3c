// Building package files: the inverse of ReadPackage and BytesToText, for
// dictionary producers (korvella-pack) and tests.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "package/package_reader.h"
#include "package/text_decoding.h"

namespace korvella::package {

enum class TextEncoding {
  kUtf16Le,       // UTF-16LE without a byte-order mark
  kAnsi,          // one byte per character through the code page
  kAnsiWithMark,  // EF BB BF, then as kAnsi
};

struct PackageOptions {
  TextEncoding encoding = TextEncoding::kUtf16Le;
  int code_page = 1252;  // for the ANSI encodings
  // kFlagU or kFlagR to scramble the package; none for a plain package.
  std::optional<uint8_t> scramble_flag;
  std::string key_suffix;  // 5 ASCII bytes, when scrambled
};

// A key suffix korvella-pack writes: exactly 5 ASCII characters (the reader
// takes any 5 bytes, but a command line cannot carry them all).
bool IsValidKeySuffix(std::string_view suffix);

// Builds a package from its text given piece by piece, so that a producer
// never holds the whole text beside the package: memory is the package's
// bytes alone (Reserve avoids the copies of growing them).
// The constructor raises what BuildPackage raises for `options` and `keys`;
// Finish raises what it raises for a text that would not read back as
// written. A writer is used once: Finish moves the package out.
class PackageWriter {
 public:
  PackageWriter(const PackageOptions& options, const KeyTexts& keys);

  // Room for `bytes` bytes of text, asked for ahead.
  void Reserve(size_t bytes);

  // Appends the characters of `text` up to the first that the code page
  // cannot hold, and returns how many units it appended: text.size() unless
  // an ANSI encoding meets such a character. REQUIRES: no earlier Append
  // stopped short.
  size_t Append(std::u16string_view text);

  int code_page() const { return options_.code_page; }

  // The text's bytes so far (without the header of a scrambled package).
  size_t size() const { return package_.size() - body_start_; }

  // The package. Raises Error(kInvalidArgument) when the text is empty or
  // would not read back as written (see BuildPackage).
  std::vector<uint8_t> Finish() &&;

 private:
  PackageOptions options_;
  KeyTexts keys_;
  const CodePage& code_page_;
  size_t body_start_;
  // The first characters of the text, which decide how it is read.
  std::u16string head_;
  std::vector<uint8_t> package_;
};

// Returns the bytes of a package that ReadPackage (with `keys`) and
// BytesToText (with options.code_page) turn back into the text of `xml`.
// `xml` is UTF-8; a leading UTF-8 byte-order mark is not part of the text.
// A scrambled package has a 250-byte header: zeros, the flag at byte 3 and the
// suffix at bytes 4-8.
// Raises Error(kInvalidArgument): `xml` empty or not valid UTF-8 (with its
// line); a character the code page cannot hold (the character, its line and
// column); a text that would not read back as written (its first bytes would
// choose the other encoding, look like a mark, or put 'U' or 'R' at byte 3 of
// a plain package; its code page bytes would be taken for UTF-8); an
// unsupported code page or flag; a key suffix that is not 5 ASCII bytes; the
// key text errors of CheckedKeyText.
std::vector<uint8_t> BuildPackage(std::string_view xml,
                                  const PackageOptions& options,
                                  const KeyTexts& keys);

}  // namespace korvella::package
