#include "package/package_builder.h"

#include <algorithm>
#include <cstdio>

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
      ++column;
    }
  }
  const bool pair = IsHighSurrogate(text[index]) && index + 1 < text.size() &&
                    IsLowSurrogate(text[index + 1]);
  const std::u16string_view unit = text.substr(index, pair ? 2 : 1);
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

void AppendEncoded(std::u16string_view text, TextEncoding encoding,
                   const CodePage& code_page, std::vector<uint8_t>* out) {
  if (encoding == TextEncoding::kUtf16Le) {
    for (const char16_t c : text) {
      out->push_back(static_cast<uint8_t>(c & 0xFF));
      out->push_back(static_cast<uint8_t>(c >> 8));
    }
    return;
  }
  if (encoding == TextEncoding::kAnsiWithMark) {
    out->insert(out->end(), kUtf8Mark.begin(), kUtf8Mark.end());
  }
  for (size_t i = 0; i < text.size(); ++i) {
    const std::optional<uint8_t> byte = code_page.FromChar(text[i]);
    if (!byte) {
      throw Error(ErrorCode::kInvalidArgument,
                  "the character " + DescribeCharacter(text, i) +
                      " cannot be written in code page " +
                      std::to_string(code_page.number()));
    }
    out->push_back(*byte);
  }
}

// BytesToText decides the encoding from the bytes alone; a text whose first
// bytes choose wrongly would reach the installer garbled.
void CheckReadsBack(std::span<const uint8_t> body, std::u16string_view text,
                    TextEncoding encoding, const CodePage& code_page) {
  if (BytesToText(body, code_page) == text) return;
  if (encoding == TextEncoding::kUtf16Le) {
    throw Error(ErrorCode::kInvalidArgument,
                "the text begins with " + DescribeCharacter(text, 0) +
                    ", but a UTF-16LE package must begin with a character "
                    "below U+0100 (its zero second byte is what marks "
                    "UTF-16LE); write it as ANSI instead");
  }
  throw Error(ErrorCode::kInvalidArgument,
              "the first bytes of the text would be taken for UTF-16LE or for "
              "a UTF-8 mark; write it as ANSI with a mark instead");
}

void CheckOptions(const PackageOptions& options) {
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

std::vector<uint8_t> BuildPackage(std::string_view xml,
                                  const PackageOptions& options,
                                  const KeyTexts& keys) {
  const CodePage& code_page = CodePage::Get(options.code_page);
  CheckOptions(options);
  if (options.scramble_flag) CheckedKeyText(*options.scramble_flag, keys);

  if (xml.starts_with(kUtf8Mark)) xml.remove_prefix(kUtf8Mark.size());
  const std::u16string text = DecodeUtf8(xml);
  if (text.empty()) {
    throw Error(ErrorCode::kInvalidArgument, "the XML is empty");
  }

  const size_t header_size = options.scramble_flag ? kHeaderSize : 0;
  std::vector<uint8_t> package(header_size, 0);
  package.reserve(header_size + 2 * text.size() + kUtf8Mark.size());
  AppendEncoded(text, options.encoding, code_page, &package);
  CheckReadsBack(std::span(package).subspan(header_size), text,
                 options.encoding, code_page);

  if (!options.scramble_flag) {
    if (package.size() > kFlagOffset &&
        (package[kFlagOffset] == kFlagU || package[kFlagOffset] == kFlagR)) {
      throw Error(ErrorCode::kInvalidArgument,
                  std::string("byte 3 of the plain package would be '") +
                      static_cast<char>(package[kFlagOffset]) +
                      "', which marks a scrambled package; scramble it or "
                      "change the start of the text");
    }
    return package;
  }
  package[kFlagOffset] = *options.scramble_flag;
  std::copy(options.key_suffix.begin(), options.key_suffix.end(),
            package.begin() + kKeySuffixOffset);
  Scramble(package, options.key_suffix, *options.scramble_flag, keys);
  return package;
}

}  // namespace korvella::package
