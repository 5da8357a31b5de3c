#include "package/text_decoding.h"

#include <iconv.h>

#include <bit>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <mutex>
#include <string>

#include "common/error.h"

namespace korvella::package {
namespace {

constexpr uint8_t kMarkByte0 = 0xEF;  // a UTF-8 byte-order mark: EF BB BF
constexpr uint8_t kMarkByte1 = 0xBB;
constexpr size_t kMarkLength = 3;

// Each byte is converted on its own, so a code page with combining sequences
// (1255, 1258) still gives one character per byte; a byte iconv rejects keeps
// its own value, as Windows does.
std::array<char16_t, 256> BuildTable(int number) {
  const iconv_t cd =
      iconv_open("UTF-16LE", ("CP" + std::to_string(number)).c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) {
    throw Error(ErrorCode::kInvalidArgument,
                "code page " + std::to_string(number) +
                    " is not available from iconv: " + std::strerror(errno));
  }
  std::array<char16_t, 256> table;
  for (int byte = 0; byte < 256; ++byte) {
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    char in = static_cast<char>(byte);
    unsigned char out[8];
    char* in_ptr = &in;
    size_t in_left = 1;
    char* out_ptr = reinterpret_cast<char*>(out);
    size_t out_left = sizeof(out);
    const bool converted =
        iconv(cd, &in_ptr, &in_left, &out_ptr, &out_left) != size_t(-1) &&
        iconv(cd, nullptr, nullptr, &out_ptr, &out_left) != size_t(-1);
    if (converted && sizeof(out) - out_left == 2) {
      table[byte] = static_cast<char16_t>(out[0] | (out[1] << 8));
    } else {
      table[byte] = static_cast<char16_t>(byte);
    }
  }
  iconv_close(cd);
  return table;
}

// Package text is mostly ASCII, which every supported code page keeps at its
// own value: a block of 16 such bytes is widened with vector instructions
// instead of 16 table lookups.
void ThroughCodePage(std::span<const uint8_t> bytes, const CodePage& code_page,
                     char16_t* out) {
  constexpr size_t kLanes = 16;
  bool ascii_kept = true;
  for (int byte = 0; byte < 0x80; ++byte) {
    ascii_kept = ascii_kept && code_page.ToChar(byte) == byte;
  }
  const uint8_t* in = bytes.data();
  const size_t size = bytes.size();
  size_t i = 0;
  for (; ascii_kept && i + kLanes <= size; i += kLanes) {
    uint8_t block[kLanes];
    std::memcpy(block, in + i, kLanes);
    uint8_t high_bits = 0;
    for (size_t lane = 0; lane < kLanes; ++lane) high_bits |= block[lane];
    char16_t wide[kLanes];
    if (high_bits < 0x80) {
      for (size_t lane = 0; lane < kLanes; ++lane) wide[lane] = block[lane];
    } else {
      for (size_t lane = 0; lane < kLanes; ++lane) {
        wide[lane] = code_page.ToChar(block[lane]);
      }
    }
    std::memcpy(out + i, wide, sizeof(wide));
  }
  for (; i < size; ++i) out[i] = code_page.ToChar(in[i]);
}

}  // namespace

const CodePage& CodePage::Get(int number) {
  if (!IsSupported(number)) {
    throw Error(ErrorCode::kInvalidArgument,
                "code page " + std::to_string(number) +
                    " is not supported; supported code pages are 874 and "
                    "1250 to 1258");
  }
  // Each table is built on first use and kept for the process; call_once
  // makes the first use safe from any thread.
  static std::once_flag built[10];
  static std::optional<CodePage> pages[10];
  const int index = number == 874 ? 0 : number - 1249;
  std::call_once(built[index], [number, index] {
    pages[index].emplace(CodePage(number, BuildTable(number)));
  });
  return *pages[index];
}

std::optional<uint8_t> CodePage::FromChar(char16_t c) const {
  // Most characters (ASCII, and many Latin-1 letters) sit at their own value.
  if (c < 256 && to_char_[c] == c) return static_cast<uint8_t>(c);
  for (int byte = 0; byte < 256; ++byte) {
    if (to_char_[byte] == c) return static_cast<uint8_t>(byte);
  }
  return std::nullopt;
}

int CodePageFromSetting(std::string_view value) {
  if (value.empty()) return 1252;
  int number = 0;
  const char* end = value.data() + value.size();
  const auto [ptr, ec] = std::from_chars(value.data(), end, number);
  if (ec != std::errc() || ptr != end || !CodePage::IsSupported(number)) {
    throw Error(ErrorCode::kInvalidArgument,
                "KORVELLA_CODEPAGE is \"" + std::string(value) +
                    "\"; supported code pages are 874 and 1250 to 1258");
  }
  return number;
}

std::u16string BytesToText(std::span<const uint8_t> plain,
                           const CodePage& code_page) {
  std::u16string text;
  if (plain.size() >= 2 && plain[1] == 0) {
    text.resize(plain.size() / 2);
    if constexpr (std::endian::native == std::endian::little) {
      std::memcpy(text.data(), plain.data(), text.size() * 2);
    } else {
      for (size_t i = 0; i < text.size(); ++i) {
        text[i] = static_cast<char16_t>(plain[2 * i] | (plain[2 * i + 1] << 8));
      }
    }
    return text;
  }
  const bool marked =
      plain.size() >= kMarkLength &&
      code_page.ToChar(plain[0]) == code_page.ToChar(kMarkByte0) &&
      code_page.ToChar(plain[1]) == code_page.ToChar(kMarkByte1);
  const std::span<const uint8_t> bytes =
      marked ? plain.subspan(kMarkLength) : plain;
  text.resize(bytes.size());
  ThroughCodePage(bytes, code_page, text.data());
  return text;
}

}  // namespace korvella::package
