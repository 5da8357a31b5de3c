// Turning a package's plain bytes into text.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace korvella::package {

// A Windows single-byte code page (874, 1250-1258) standing for the system's
// ANSI code page. Every byte maps to exactly one character; bytes the code
// page leaves undefined map to the character of the same value.
class CodePage {
 public:
  // The table for `number`, built once (from iconv) and kept for the process.
  // Raises Error(kInvalidArgument) for a number outside 874 and 1250-1258.
  static const CodePage& Get(int number);
  static bool IsSupported(int number) {
    return number == 874 || (number >= 1250 && number <= 1258);
  }

  int number() const { return number_; }
  char16_t ToChar(uint8_t byte) const { return to_char_[byte]; }
  // The byte that gives `c`, or none when the code page cannot hold it.
  std::optional<uint8_t> FromChar(char16_t c) const;
  // out[i] = ToChar(bytes[i]) for every byte.
  // REQUIRES: `out` has room for bytes.size() characters.
  void ToChars(std::span<const uint8_t> bytes, char16_t* out) const;

 private:
  CodePage(int number, const std::array<char16_t, 256>& to_char);

  int number_;
  std::array<char16_t, 256> to_char_;
  bool keeps_ascii_;  // bytes below 0x80 are their own characters
};

// The code page number that a KORVELLA_CODEPAGE value names; an empty value
// means 1252. Raises Error(kInvalidArgument) naming the setting for anything
// but 874 or 1250-1258.
int CodePageFromSetting(std::string_view value);

// How BytesToText reads plain bytes, decided by their first three bytes
// alone (`first_bytes`: all of them when there are fewer).
struct TextForm {
  bool utf16 = false;
  size_t mark_length = 0;  // leading bytes dropped from ANSI text
};
TextForm FormOfText(std::span<const uint8_t> first_bytes,
                    const CodePage& code_page);

// UTF-16LE when byte 1 is 0 (an odd last byte dropped, no mark looked for);
// otherwise every byte through `code_page`, with a leading UTF-8 mark (the
// characters of EF BB, and the one after them) removed. Never fails.
std::u16string BytesToText(std::span<const uint8_t> plain,
                           const CodePage& code_page);

// Where the first lone surrogate of text[begin, end) stands, or `end` when
// there is none. A high surrogate is lone unless a low one follows it, a low
// one unless a high one precedes it; the neighbours are looked at in the
// whole of `text`, so that a pair split between two ranges is no fault.
// REQUIRES: begin <= end <= text.size().
size_t FindLoneSurrogate(std::u16string_view text, size_t begin, size_t end);

}  // namespace korvella::package
