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

// How BytesToText reads plain bytes, decided by their first
// kTextHeadBytes bytes alone (`head`: all of them when there are fewer):
// - UTF-16LE when byte 1 is 0, or after the mark FF FE;
// - otherwise 8-bit text after a leading UTF-8 mark (the characters of EF
//   BB, and the byte after them): UTF-8 when the mark is exactly EF BB BF
//   or the XML declaration names the encoding UTF-8 (in any letter case),
//   and the bytes prove to be valid UTF-8; through the code page otherwise.
inline constexpr size_t kTextHeadBytes = 1024;
struct TextForm {
  bool utf16 = false;
  bool utf8 = false;       // UTF-8 if the bytes are valid UTF-8
  size_t mark_length = 0;  // leading bytes dropped
};
TextForm FormOfText(std::span<const uint8_t> head, const CodePage& code_page);

// Turns the 8-bit bytes of a text (those after the mark) into text, a piece
// at a time: as UTF-8 while `try_utf8` holds and every byte so far is valid
// UTF-8 (no overlong forms, surrogates or values past U+10FFFF), through
// the code page as soon as one is not, the text before it then read again
// through the code page as well.
class EightBitDecoder {
 public:
  // `out` receives the text; it needs room for as many units as bytes.
  EightBitDecoder(const CodePage& code_page, bool try_utf8, char16_t* out)
      : code_page_(code_page), utf8_(try_utf8), out_(out) {}

  // Decodes the next `bytes`. For a text of N bytes, its byte i may stand
  // at byte N + i of the storage of `out` (N units): the text is then
  // decoded in place, each unit written only over bytes already read.
  void Add(std::span<const uint8_t> bytes);

  // Ends the text (a UTF-8 sequence left incomplete is not valid UTF-8) and
  // returns its length in units.
  size_t Finish();

 private:
  void ReadAgainThroughCodePage();

  const CodePage& code_page_;
  bool utf8_;
  char16_t* out_;
  size_t units_ = 0;  // written to `out`
  size_t bytes_ = 0;  // read, not counting those pending
  uint8_t pending_[4];
  size_t pending_size_ = 0;  // the start of a UTF-8 sequence cut by a piece
};

// The text of plain bytes, read as FormOfText decides (for UTF-16 an odd
// last byte is dropped). Never fails.
std::u16string BytesToText(std::span<const uint8_t> plain,
                           const CodePage& code_page);

// Where the first lone surrogate of text[begin, end) stands, or `end` when
// there is none. A high surrogate is lone unless a low one follows it, a low
// one unless a high one precedes it; the neighbours are looked at in the
// whole of `text`, so that a pair split between two ranges is no fault.
// REQUIRES: begin <= end <= text.size().
size_t FindLoneSurrogate(std::u16string_view text, size_t begin, size_t end);

}  // namespace korvella::package
