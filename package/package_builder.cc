/*
 * Turns XML text into the bytes of a package, plain or scrambled, and refuses text whose bytes
 * would be detected as another encoding. BuildPackage decodes UTF-8 input and drives one
 * PackageWriter: the constructor checks the options and lays out header and mark, Append encodes
 * the text behind them, and Finish consumes the writer. Finish runs the reader's detection over
 * the encoded body, and only after that stores flag and suffix and scrambles.
 */
#include "package/package_builder.h"

#include <algorithm>
#include <cstdio>
#include <span>

#include "common/error.h"
#include "common/text.h"
#include "package/package_format.h"
#include "package/text_decoding.h"

namespace korvella::package {
namespace {

constexpr std::string_view kUtf8Mark = "\xEF\xBB\xBF";

bool IsHighSurrogate(char16_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool IsLowSurrogate(char16_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

std::string CodePointName(char32_t c) {
  char name[16];
  std::snprintf(name, sizeof(name), "U+%04X", static_cast<unsigned>(c));
  return name;
}

// "U+20AC (€) at line 3, column 7" for the character at text[index], counting
// lines and columns in characters from 1.
std::string DescribeCharacter(std::u16string_view text, size_t index) {
  int line = 1;
  int column = 1;
  for (size_t i = 0; i < index; ++i) {
    if (text[i] == u'\n') {
      ++line;
      column = 1;
    } else if (!IsLowSurrogate(text[i])) {
      // A surrogate pair advances the column once, through its high half; a CR takes a column of
      // its own.
      ++column;
    }
  }
  const bool pair = IsHighSurrogate(text[index]) && index + 1 < text.size() &&
                    IsLowSurrogate(text[index + 1]);
  const std::u16string_view unit = text.substr(index, pair ? 2 : 1);
  // The pair D83D DE00 gives 0x10000 + 0xF400 + 0x200, which is U+1F600.
  const char32_t code =
      pair ? 0x10000 + ((unit[0] - 0xD800) << 10) + (unit[1] - 0xDC00)
           : unit[0];
  return CodePointName(code) + " (" + ToUtf8(unit) + ") at line " +
         std::to_string(line) + ", column " + std::to_string(column);
}

// The decoder replaces what it cannot read, so valid input is exactly the
// input that survives a round trip.
std::u16string DecodeUtf8(std::string_view xml) {
  std::u16string text = FromUtf8(xml);
  const std::string back = ToUtf8(text);
  if (back != xml) {
    const auto bad =
        std::mismatch(xml.begin(), xml.end(), back.begin(), back.end()).first;
    const auto line = 1 + std::count(xml.begin(), bad, '\n');
    throw Error(
        ErrorCode::kInvalidArgument,
        "the XML is not valid UTF-8 (line " + std::to_string(line) + ")");
  }
  return text;
}

// Whether BytesToText, trying UTF-8 on the 8-bit text `bytes`, would read
// other characters than the code page gives: it does when the bytes are
// valid UTF-8 and not all ASCII. The installer's own decoder decides, a
// piece at a time; a piece ends before an ASCII byte, which no UTF-8
// sequence holds, so each piece is valid exactly when it is valid within
// the whole.
bool ReadsAsUtf8(std::span<const uint8_t> bytes, const CodePage& code_page) {
  constexpr size_t kPiece = size_t{1} << 16;
  std::u16string scratch;
  bool any_non_ascii = false;
  while (!bytes.empty()) {
    // A two-byte character at offsets 65535 and 65536 would be cut here, so the end moves on past
    // bytes from 0x80 up. A long run of them makes a piece larger than kPiece.
    size_t end = std::min(bytes.size(), kPiece);
    while (end < bytes.size() && bytes[end] >= 0x80) ++end;
    const std::span<const uint8_t> piece = bytes.first(end);
    bytes = bytes.subspan(end);
    // The decoder writes through a bare pointer, so there must be room for one unit a byte, the
    // most a piece yields.
    scratch.resize(piece.size());
    EightBitDecoder decoder(code_page, /*try_utf8=*/true, scratch.data());
    decoder.Add(piece);
    // A non-ASCII character in UTF-8 takes fewer units than bytes (C3 A9 is two bytes and one
    // unit), so a full count with such bytes present shows the piece is not UTF-8, which settles
    // the whole text.
    const bool non_ascii = std::any_of(piece.begin(), piece.end(),
                                       [](uint8_t b) { return b >= 0x80; });
    // Read through the code page, a piece keeps one unit a byte.
    if (decoder.Finish() == piece.size() && non_ascii) return false;
    any_non_ascii = any_non_ascii || non_ascii;
  }
  return any_non_ascii;
}

void CheckOptions(const PackageOptions& options) {
  // A plain package has no place for the suffix, so it goes unchecked.
  if (!options.scramble_flag) return;
  if (*options.scramble_flag != kFlagU && *options.scramble_flag != kFlagR) {
    throw Error(ErrorCode::kInvalidArgument,
                "the scramble flag must be 'U' or 'R'");
  }
  if (!IsValidKeySuffix(options.key_suffix)) {
    throw Error(ErrorCode::kInvalidArgument,
                "the key suffix must be 5 ASCII characters");
  }
}

}  // namespace

bool IsValidKeySuffix(std::string_view suffix) {
  return suffix.size() == kKeySuffixLength &&
         std::all_of(suffix.begin(), suffix.end(), [](char c) {
           const auto byte = static_cast<unsigned char>(c);
           return byte > 0 && byte < 0x80;
         });
}

PackageWriter::PackageWriter(const PackageOptions& options,
                             const KeyTexts& keys)
    : options_(options),
      keys_(keys),
      code_page_(CodePage::Get(options.code_page)),
      body_start_(options.scramble_flag ? kHeaderSize : 0),
      package_(body_start_, 0) {
  CheckOptions(options);
  // The returned text is not needed yet; calling now lets a key problem surface before any text is
  // encoded.
  if (options.scramble_flag) CheckedKeyText(*options.scramble_flag, keys);
  if (options.encoding == TextEncoding::kAnsiWithMark) {
    package_.insert(package_.end(), kUtf8Mark.begin(), kUtf8Mark.end());
  }
}

// Counts the text's bytes only; header and mark are added here.
void PackageWriter::Reserve(size_t bytes) {
  package_.reserve(body_start_ + kUtf8Mark.size() + bytes);
}

// Returns how many units were written. Less than text.size() means text[result] has no byte in the
// code page; the units before it are already in the package.
size_t PackageWriter::Append(std::u16string_view text) {
  // The first two units are kept across calls, enough for a surrogate pair, because Finish may
  // have to name the first character.
  if (head_.size() < 2) {
    head_.append(text.substr(0, 2 - head_.size()));
  }
  if (options_.encoding == TextEncoding::kUtf16Le) {
    const size_t at = package_.size();
    package_.resize(at + 2 * text.size());
    uint8_t* out = package_.data() + at;
    for (const char16_t c : text) {
      *out++ = static_cast<uint8_t>(c & 0xFF);
      *out++ = static_cast<uint8_t>(c >> 8);
    }
    return text.size();
  }
  for (size_t i = 0; i < text.size(); ++i) {
    const std::optional<uint8_t> byte = code_page_.FromChar(text[i]);
    if (!byte) return i;
    package_.push_back(*byte);
  }
  return text.size();
}

// BytesToText decides the encoding from the bytes alone; a text whose bytes
// choose wrongly would reach the installer garbled.
std::vector<uint8_t> PackageWriter::Finish() && {
  if (head_.empty()) {
    throw Error(ErrorCode::kInvalidArgument, "the XML is empty");
  }
  // Detection looks at the text without the header, which is still all zeros at this point.
  const std::span<const uint8_t> body =
      std::span(package_).subspan(body_start_);
  const TextForm form =
      FormOfText(body.first(std::min(body.size(), kTextHeadBytes)), code_page_);
  const bool utf16 = options_.encoding == TextEncoding::kUtf16Le;
  const size_t mark_length =
      options_.encoding == TextEncoding::kAnsiWithMark ? kUtf8Mark.size() : 0;
  // With UTF-16LE, "<" gives 3C 00 and is recognised by the zero, whereas a first character of
  // U+4E2D gives 2D 4E and is refused.
  if (form.utf16 != utf16 || form.mark_length != mark_length) {
    if (utf16) {
      throw Error(ErrorCode::kInvalidArgument,
                  "the text begins with " + DescribeCharacter(head_, 0) +
                      ", but a UTF-16LE package must begin with a character "
                      "below U+0100 (its zero second byte is what marks "
                      "UTF-16LE); write it as ANSI instead");
    }
    throw Error(ErrorCode::kInvalidArgument,
                "the first bytes of the text would be taken for UTF-16LE or "
                "for a UTF-8 mark; write it as ANSI with a mark instead");
  }
  // The mark is left out because it is itself valid non-ASCII UTF-8 and would make a pure ASCII
  // text count as ambiguous. Without it, the code page 1252 bytes C3 A9 are still refused, since
  // they would be read as one character instead of two.
  if (form.utf8 && ReadsAsUtf8(body.subspan(mark_length), code_page_)) {
    throw Error(ErrorCode::kInvalidArgument,
                "the text's bytes in code page " +
                    std::to_string(code_page_.number()) +
                    " are also valid UTF-8, which the installer reads as "
                    "UTF-8 because " +
                    (mark_length > 0 ? "they follow a UTF-8 mark"
                                     : "the XML declaration names UTF-8") +
                    "; write it as UTF-16LE instead");
  }

  if (!options_.scramble_flag) {
    // In UTF-16LE this is the high byte of the second unit, so U+5541 there puts 'U' in it; after
    // a UTF-8 mark it is the text's first byte. A shorter package cannot hold a flag.
    if (package_.size() > kFlagOffset &&
        (package_[kFlagOffset] == kFlagU || package_[kFlagOffset] == kFlagR)) {
      throw Error(ErrorCode::kInvalidArgument,
                  std::string("byte 3 of the plain package would be '") +
                      static_cast<char>(package_[kFlagOffset]) +
                      "', which marks a scrambled package; scramble it or "
                      "change the start of the text");
    }
    return std::move(package_);
  }
  // Flag and suffix fill the reserved header before Scramble receives the whole package.
  package_[kFlagOffset] = *options_.scramble_flag;
  std::copy(options_.key_suffix.begin(), options_.key_suffix.end(),
            package_.begin() + kKeySuffixOffset);
  Scramble(package_, options_.key_suffix, *options_.scramble_flag, keys_);
  return std::move(package_);
}

std::vector<uint8_t> BuildPackage(std::string_view xml,
                                  const PackageOptions& options,
                                  const KeyTexts& keys) {
  PackageWriter writer(options, keys);
  // A mark in the input is dropped, since the options alone decide whether the package carries
  // one.
  if (xml.starts_with(kUtf8Mark)) xml.remove_prefix(kUtf8Mark.size());
  const std::u16string text = DecodeUtf8(xml);
  // Two bytes a unit is exact for UTF-16LE and twice what a code page needs, so appending does not
  // reallocate.
  writer.Reserve(2 * text.size());
  const size_t written = writer.Append(text);
  if (written != text.size()) {
    throw Error(ErrorCode::kInvalidArgument,
                "the character " + DescribeCharacter(text, written) +
                    " cannot be written in code page " +
                    std::to_string(options.code_page));
  }
  return std::move(writer).Finish();
}

}  // namespace korvella::package
