// BytesToText on arbitrary plain bytes, under every supported code page, and
// the search for lone surrogates on the UTF-16 text it gives.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "common/text.h"
#include "fuzz/fuzz_check.h"
#include "package/text_decoding.h"

namespace korvella::package {
namespace {

constexpr int kCodePages[] = {874,  1250, 1251, 1252, 1253,
                              1254, 1255, 1256, 1257, 1258};

// The block-wise search for lone surrogates against a unit-by-unit walk, on
// the whole text and on two ranges split at every place of its first 40.
void CheckLoneSurrogates(const std::u16string& text) {
  auto high = [&](size_t i) { return (text[i] & 0xFC00) == 0xD800; };
  auto low = [&](size_t i) { return (text[i] & 0xFC00) == 0xDC00; };
  size_t first = text.size();
  for (size_t i = 0; i < text.size() && first == text.size(); ++i) {
    if ((high(i) && (i + 1 == text.size() || !low(i + 1))) ||
        (low(i) && (i == 0 || !high(i - 1)))) {
      first = i;
    }
  }
  FUZZ_CHECK(FindLoneSurrogate(text, 0, text.size()) == first);
  for (size_t split = 0; split <= std::min<size_t>(text.size(), 40); ++split) {
    const size_t in_first = FindLoneSurrogate(text, 0, split);
    FUZZ_CHECK(in_first == std::min(first, split));
    if (in_first == split) {
      FUZZ_CHECK(FindLoneSurrogate(text, split, text.size()) ==
                 std::max(first, split));
    }
  }
}

void Check(std::span<const uint8_t> bytes, const CodePage& code_page) {
  const std::u16string text = BytesToText(bytes, code_page);
  const bool utf16_mark =
      bytes.size() >= 2 && bytes[0] == 0xFF && bytes[1] == 0xFE;
  if (utf16_mark || (bytes.size() >= 2 && bytes[1] == 0)) {
    const std::span<const uint8_t> units = bytes.subspan(utf16_mark ? 2 : 0);
    FUZZ_CHECK(text.size() == units.size() / 2);
    for (size_t i = 0; i < text.size(); ++i) {
      FUZZ_CHECK(text[i] == (units[2 * i] | (units[2 * i + 1] << 8)));
    }
    CheckLoneSurrogates(text);
    return;
  }
  const bool marked = bytes.size() >= 3 &&
                      code_page.ToChar(bytes[0]) == code_page.ToChar(0xEF) &&
                      code_page.ToChar(bytes[1]) == code_page.ToChar(0xBB);
  const std::span<const uint8_t> rest = bytes.subspan(marked ? 3 : 0);
  const std::string_view rest_chars(reinterpret_cast<const char*>(rest.data()),
                                    rest.size());
  // Valid UTF-8 is what survives a round trip through the shared
  // converters, which replace every invalid sequence.
  const std::u16string as_utf8 = FromUtf8(rest_chars);
  const bool valid_utf8 = ToUtf8(as_utf8) == rest_chars;
  const bool exact_mark =
      marked && bytes[0] == 0xEF && bytes[1] == 0xBB && bytes[2] == 0xBF;
  if (valid_utf8 && exact_mark) FUZZ_CHECK(text == as_utf8);
  if (valid_utf8 && text == as_utf8) return;
  // Otherwise the code page, byte by byte: the block-wise widening must
  // agree with the table.
  FUZZ_CHECK(text.size() == rest.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char16_t c = text[i];
    FUZZ_CHECK(c == code_page.ToChar(rest[i]));
    const std::optional<uint8_t> back = code_page.FromChar(c);
    FUZZ_CHECK(back.has_value() && code_page.ToChar(*back) == c);
  }
}

}  // namespace
}  // namespace korvella::package

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace korvella::package;
  for (const int number : kCodePages) {
    Check(std::span(data, size), CodePage::Get(number));
  }
  return 0;
}
