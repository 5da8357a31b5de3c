#include "package/text_decoding.h"

#include <iconv.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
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

}  // namespace

CodePage::CodePage(int number, const std::array<char16_t, 256>& to_char)
    : number_(number), to_char_(to_char), keeps_ascii_(true) {
  for (int byte = 0; byte < 0x80; ++byte) {
    keeps_ascii_ = keeps_ascii_ && to_char_[byte] == byte;
  }
}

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

// Package text is mostly ASCII, which every supported code page keeps at its
// own value: a block of 16 bytes is widened at once, and only its bytes from
// 0x80 on are looked up in the table.
void CodePage::ToChars(std::span<const uint8_t> bytes, char16_t* out) const {
  constexpr size_t kLanes = 16;
  const uint8_t* in = bytes.data();
  const size_t size = bytes.size();
  size_t i = 0;
#if defined(__SSE2__)
  const __m128i zero = _mm_setzero_si128();
  for (; keeps_ascii_ && i + kLanes <= size; i += kLanes) {
    const __m128i block =
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i),
                     _mm_unpacklo_epi8(block, zero));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i + kLanes / 2),
                     _mm_unpackhi_epi8(block, zero));
    for (unsigned high = _mm_movemask_epi8(block); high != 0;
         high &= high - 1) {
      const int lane = std::countr_zero(high);
      out[i + lane] = to_char_[in[i + lane]];
    }
  }
#else
  for (; keeps_ascii_ && i + kLanes <= size; i += kLanes) {
    uint8_t block[kLanes];
    std::memcpy(block, in + i, kLanes);
    char16_t wide[kLanes];
    for (size_t lane = 0; lane < kLanes; ++lane) wide[lane] = block[lane];
    for (size_t lane = 0; lane < kLanes; ++lane) {
      if (block[lane] >= 0x80) wide[lane] = to_char_[block[lane]];
    }
    std::memcpy(out + i, wide, sizeof(wide));
  }
#endif
  for (; i < size; ++i) out[i] = to_char_[in[i]];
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

TextForm FormOfText(std::span<const uint8_t> first_bytes,
                    const CodePage& code_page) {
  TextForm form;
  form.utf16 = first_bytes.size() >= 2 && first_bytes[1] == 0;
  if (!form.utf16 && first_bytes.size() >= kMarkLength &&
      code_page.ToChar(first_bytes[0]) == code_page.ToChar(kMarkByte0) &&
      code_page.ToChar(first_bytes[1]) == code_page.ToChar(kMarkByte1)) {
    form.mark_length = kMarkLength;
  }
  return form;
}

std::u16string BytesToText(std::span<const uint8_t> plain,
                           const CodePage& code_page) {
  const TextForm form =
      FormOfText(plain.first(std::min(plain.size(), kMarkLength)), code_page);
  std::u16string text;
  if (form.utf16) {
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
  const std::span<const uint8_t> bytes = plain.subspan(form.mark_length);
  text.resize(bytes.size());
  code_page.ToChars(bytes, text.data());
  return text;
}

namespace {

bool IsSurrogate(char16_t c) { return (c & 0xF800) == 0xD800; }
bool IsHighSurrogate(char16_t c) { return (c & 0xFC00) == 0xD800; }
bool IsLowSurrogate(char16_t c) { return (c & 0xFC00) == 0xDC00; }

bool IsLoneSurrogateAt(std::u16string_view text, size_t i) {
  const char16_t c = text[i];
  if (IsHighSurrogate(c)) {
    return i + 1 == text.size() || !IsLowSurrogate(text[i + 1]);
  }
  return IsLowSurrogate(c) && (i == 0 || !IsHighSurrogate(text[i - 1]));
}

}  // namespace

// Surrogates are rare even in text that has some, so blocks of 16 units
// without any are passed over at once; only the surrogates themselves are
// looked at one by one.
size_t FindLoneSurrogate(std::u16string_view text, size_t begin, size_t end) {
  constexpr size_t kLanes = 16;
  const char16_t* units = text.data();
  size_t i = begin;
#if defined(__SSE2__)
  const __m128i range_mask = _mm_set1_epi16(static_cast<short>(0xF800));
  const __m128i surrogates = _mm_set1_epi16(static_cast<short>(0xD800));
  for (; i + kLanes <= end; i += kLanes) {
    const __m128i low_half =
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(units + i));
    const __m128i high_half =
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(units + i + 8));
    const __m128i found = _mm_packs_epi16(
        _mm_cmpeq_epi16(_mm_and_si128(low_half, range_mask), surrogates),
        _mm_cmpeq_epi16(_mm_and_si128(high_half, range_mask), surrogates));
    for (unsigned lanes = _mm_movemask_epi8(found); lanes != 0;
         lanes &= lanes - 1) {
      const size_t at = i + std::countr_zero(lanes);
      if (IsLoneSurrogateAt(text, at)) return at;
    }
  }
#else
  for (; i + kLanes <= end; i += kLanes) {
    char16_t block[kLanes];
    std::memcpy(block, units + i, sizeof(block));
    bool any = false;
    for (size_t lane = 0; lane < kLanes; ++lane) {
      any |= IsSurrogate(block[lane]);
    }
    if (!any) continue;
    for (size_t lane = 0; lane < kLanes; ++lane) {
      if (IsSurrogate(block[lane]) && IsLoneSurrogateAt(text, i + lane)) {
        return i + lane;
      }
    }
  }
#endif
  for (; i < end; ++i) {
    if (IsSurrogate(units[i]) && IsLoneSurrogateAt(text, i)) return i;
  }
  return end;
}

}  // namespace korvella::package
