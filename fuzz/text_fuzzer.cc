// BytesToText on arbitrary plain bytes, under every supported code page.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "fuzz/fuzz_check.h"
#include "package/text_decoding.h"

namespace korvella::package {
namespace {

constexpr int kCodePages[] = {874,  1250, 1251, 1252, 1253,
                              1254, 1255, 1256, 1257, 1258};

void Check(std::span<const uint8_t> bytes, const CodePage& code_page) {
  const std::u16string text = BytesToText(bytes, code_page);
  if (bytes.size() >= 2 && bytes[1] == 0) {
    FUZZ_CHECK(text.size() == bytes.size() / 2);
    for (size_t i = 0; i < text.size(); ++i) {
      FUZZ_CHECK(text[i] == (bytes[2 * i] | (bytes[2 * i + 1] << 8)));
    }
    return;
  }
  // The block-wise widening must agree with the table, byte by byte.
  const bool marked = bytes.size() >= 3 &&
                      code_page.ToChar(bytes[0]) == code_page.ToChar(0xEF) &&
                      code_page.ToChar(bytes[1]) == code_page.ToChar(0xBB);
  const size_t skipped = marked ? 3 : 0;
  FUZZ_CHECK(text.size() == bytes.size() - skipped);
  for (size_t i = 0; i < text.size(); ++i) {
    const char16_t c = text[i];
    FUZZ_CHECK(c == code_page.ToChar(bytes[i + skipped]));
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
