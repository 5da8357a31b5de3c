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
#include <string_view>

#include "common/error.h"
#include "common/text.h"

namespace korvella::package {
namespace {

constexpr uint8_t kMarkByte0 = 0xEF;  // a UTF-8 byte-order mark: EF BB BF
constexpr uint8_t kMarkByte1 = 0xBB;
constexpr size_t kMarkLength = 3;

bool IsSurrogate(char16_t c) { return (c & 0xF800) == 0xD800; }
bool IsHighSurrogate(char16_t c) { return (c & 0xFC00) == 0xD800; }
bool IsLowSurrogate(char16_t c) { return (c & 0xFC00) == 0xDC00; }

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
    // The block's bytes are kept apart: `out` may overlap them.
    alignas(16) uint8_t bytes_of_block[kLanes];
    _mm_store_si128(reinterpret_cast<__m128i*>(bytes_of_block), block);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i),
                     _mm_unpacklo_epi8(block, zero));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i + kLanes / 2),
                     _mm_unpackhi_epi8(block, zero));
    for (unsigned high = _mm_movemask_epi8(block); high != 0;
         high &= high - 1) {
      const int lane = std::countr_zero(high);
      out[i + lane] = to_char_[bytes_of_block[lane]];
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

namespace {

constexpr uint8_t kUtf16MarkByte0 = 0xFF;  // a UTF-16LE byte-order mark
constexpr uint8_t kUtf16MarkByte1 = 0xFE;
constexpr size_t kUtf16MarkLength = 2;
constexpr uint8_t kMarkByte2 = 0xBF;

bool IsXmlSpaceByte(uint8_t c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// Whether `text` starts with an XML declaration whose encoding is UTF-8 in
// any letter case. Anything irregular in the declaration means no.
bool DeclaresUtf8(std::span<const uint8_t> text) {
  const std::string_view s(reinterpret_cast<const char*>(text.data()),
                           text.size());
  constexpr std::string_view kStart = "<?xml";
  if (!s.starts_with(kStart) || s.size() == kStart.size() ||
      !IsXmlSpaceByte(s[kStart.size()])) {
    return false;
  }
  size_t i = kStart.size();
  auto skip_space = [&] {
    while (i < s.size() && IsXmlSpaceByte(s[i])) ++i;
  };
  while (true) {
    skip_space();
    const size_t name_start = i;
    while (i < s.size() &&
           ((s[i] >= 'a' && s[i] <= 'z') || (s[i] >= 'A' && s[i] <= 'Z'))) {
      ++i;
    }
    const std::string_view name = s.substr(name_start, i - name_start);
    if (name.empty()) return false;
    skip_space();
    if (i == s.size() || s[i] != '=') return false;
    ++i;
    skip_space();
    if (i == s.size() || (s[i] != '"' && s[i] != '\'')) return false;
    const size_t value_end = s.find(s[i], i + 1);
    if (value_end == std::string_view::npos) return false;
    const std::string_view value = s.substr(i + 1, value_end - i - 1);
    i = value_end + 1;
    if (name == "encoding") {
      constexpr std::string_view kUtf8 = "utf-8";
      return value.size() == kUtf8.size() &&
             std::equal(value.begin(), value.end(), kUtf8.begin(),
                        [](char a, char b) {
                          return (a >= 'A' && a <= 'Z' ? a + 32 : a) == b;
                        });
    }
  }
}

// The length of the UTF-8 sequence that `lead` starts, 0 for a byte that
// starts none.
size_t Utf8Length(uint8_t lead) {
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

// Decodes the whole sequence of `length` (from Utf8Length) bytes at `in` to
// `out`; returns the units written, 0 when the sequence is not valid UTF-8.
size_t DecodeSequence(const uint8_t* in, size_t length, char16_t* out) {
  const uint8_t lead = in[0];
  auto continuation = [&](size_t k) { return (in[k] & 0xC0) == 0x80; };
  switch (length) {
    case 1:
      out[0] = lead;
      return 1;
    case 2:
      if (!continuation(1)) return 0;
      out[0] = static_cast<char16_t>(((lead & 0x1F) << 6) | (in[1] & 0x3F));
      return 1;
    case 3: {
      // No overlong forms (E0 80-9F) and no surrogates (ED A0-BF).
      if (!continuation(1) || !continuation(2) ||
          (lead == 0xE0 && in[1] < 0xA0) || (lead == 0xED && in[1] > 0x9F)) {
        return 0;
      }
      out[0] = static_cast<char16_t>(((lead & 0x0F) << 12) |
                                     ((in[1] & 0x3F) << 6) | (in[2] & 0x3F));
      return 1;
    }
    default: {
      // No overlong forms (F0 80-8F) and nothing past U+10FFFF (F4 90-BF).
      if (!continuation(1) || !continuation(2) || !continuation(3) ||
          (lead == 0xF0 && in[1] < 0x90) || (lead == 0xF4 && in[1] > 0x8F)) {
        return 0;
      }
      const char32_t c = ((lead & 0x07) << 18) | ((in[1] & 0x3F) << 12) |
                         ((in[2] & 0x3F) << 6) | (in[3] & 0x3F);
      out[0] = static_cast<char16_t>(0xD800 | ((c - 0x10000) >> 10));
      out[1] = static_cast<char16_t>(0xDC00 | (c & 0x3FF));
      return 2;
    }
  }
}

// Decodes valid UTF-8 from in[0, size) to `out` up to the first sequence
// that is invalid or that `size` cuts; returns the bytes read and adds the
// units written to `units`. Text is mostly ASCII: a block of 16 ASCII bytes
// is widened at once.
size_t DecodeUtf8(const uint8_t* in, size_t size, char16_t* out,
                  size_t& units) {
  constexpr size_t kLanes = 16;
  size_t i = 0;
  size_t u = 0;
  while (i < size) {
#if defined(__SSE2__)
    if (i + kLanes <= size) {
      const __m128i block =
          _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
      const unsigned high = _mm_movemask_epi8(block);
      if (high == 0) {
        // Only a whole block is written at once: in place, its units may
        // cover bytes of the block, which are not read again.
        const __m128i zero = _mm_setzero_si128();
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + u),
                         _mm_unpacklo_epi8(block, zero));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + u + kLanes / 2),
                         _mm_unpackhi_epi8(block, zero));
        i += kLanes;
        u += kLanes;
        continue;
      }
      for (const size_t ascii_end = i + std::countr_zero(high); i < ascii_end;
           ++i, ++u) {
        out[u] = in[i];
      }
    }
#endif
    const size_t length = Utf8Length(in[i]);
    if (length == 0 || i + length > size) break;
    const size_t written = DecodeSequence(in + i, length, out + u);
    if (written == 0) break;
    i += length;
    u += written;
  }
  units += u;
  return i;
}

}  // namespace

TextForm FormOfText(std::span<const uint8_t> head, const CodePage& code_page) {
  TextForm form;
  if (head.size() >= 2 && head[0] == kUtf16MarkByte0 &&
      head[1] == kUtf16MarkByte1) {
    form.utf16 = true;
    form.mark_length = kUtf16MarkLength;
    return form;
  }
  form.utf16 = head.size() >= 2 && head[1] == 0;
  if (form.utf16) return form;
  bool exact_mark = false;
  if (head.size() >= kMarkLength &&
      code_page.ToChar(head[0]) == code_page.ToChar(kMarkByte0) &&
      code_page.ToChar(head[1]) == code_page.ToChar(kMarkByte1)) {
    form.mark_length = kMarkLength;
    exact_mark =
        head[0] == kMarkByte0 && head[1] == kMarkByte1 && head[2] == kMarkByte2;
  }
  form.utf8 = exact_mark || DeclaresUtf8(head.subspan(form.mark_length));
  return form;
}

void EightBitDecoder::Add(std::span<const uint8_t> bytes) {
  if (utf8_ && pending_size_ > 0) {
    // Completes the sequence the previous piece cut.
    const size_t length = Utf8Length(pending_[0]);
    const size_t taken = std::min(length - pending_size_, bytes.size());
    std::memcpy(pending_ + pending_size_, bytes.data(), taken);
    pending_size_ += taken;
    bytes = bytes.subspan(taken);
    if (pending_size_ < length) return;
    const size_t written = DecodeSequence(pending_, length, out_ + units_);
    if (written != 0) {
      units_ += written;
      bytes_ += length;
      pending_size_ = 0;
    } else {
      ReadAgainThroughCodePage();
    }
  }
  if (utf8_) {
    const size_t read =
        DecodeUtf8(bytes.data(), bytes.size(), out_ + units_, units_);
    bytes_ += read;
    bytes = bytes.subspan(read);
    if (bytes.empty()) return;
    const size_t length = Utf8Length(bytes[0]);
    if (length > bytes.size()) {
      std::memcpy(pending_, bytes.data(), bytes.size());
      pending_size_ = bytes.size();
      return;
    }
    ReadAgainThroughCodePage();
  }
  code_page_.ToChars(bytes, out_ + units_);
  units_ += bytes.size();
  bytes_ += bytes.size();
}

size_t EightBitDecoder::Finish() {
  if (utf8_ && pending_size_ > 0) ReadAgainThroughCodePage();
  return units_;
}

// The units so far stand for exactly the bytes read so far, which valid
// UTF-8 gives back; those bytes are put through the code page from the last
// to the first, so that each unit is read before its place is written (a
// character has no more units than bytes). The pending bytes follow.
void EightBitDecoder::ReadAgainThroughCodePage() {
  utf8_ = false;
  size_t read = units_;
  size_t write = bytes_;
  while (read > 0) {
    char32_t c = out_[--read];
    if (IsLowSurrogate(static_cast<char16_t>(c)) && read > 0 &&
        IsHighSurrogate(out_[read - 1])) {
      c = 0x10000 + ((out_[read - 1] - 0xD800) << 10) + (c - 0xDC00);
      --read;
    }
    char encoded[4];
    for (const char* end = EncodeUtf8(c, encoded); end != encoded;) {
      out_[--write] = code_page_.ToChar(static_cast<uint8_t>(*--end));
    }
  }
  units_ = bytes_;
  code_page_.ToChars(std::span(pending_, pending_size_), out_ + units_);
  units_ += pending_size_;
  bytes_ += pending_size_;
  pending_size_ = 0;
}

std::u16string BytesToText(std::span<const uint8_t> plain,
                           const CodePage& code_page) {
  const TextForm form = FormOfText(
      plain.first(std::min(plain.size(), kTextHeadBytes)), code_page);
  const std::span<const uint8_t> bytes = plain.subspan(form.mark_length);
  std::u16string text;
  if (form.utf16) {
    text.resize(bytes.size() / 2);
    if constexpr (std::endian::native == std::endian::little) {
      std::memcpy(text.data(), bytes.data(), text.size() * 2);
    } else {
      for (size_t i = 0; i < text.size(); ++i) {
        text[i] = static_cast<char16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
      }
    }
    return text;
  }
  text.resize(bytes.size());
  EightBitDecoder decoder(code_page, form.utf8, text.data());
  decoder.Add(bytes);
  text.resize(decoder.Finish());
  return text;
}

namespace {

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
