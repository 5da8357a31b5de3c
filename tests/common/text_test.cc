/*
 * Checks conversion between UTF-8 and UTF-16 both ways, for valid text and malformed input.
 */
#include "common/text.h"

#include <gtest/gtest.h>

namespace korvella {
namespace {

TEST(TextTest, RoundTripsEveryPlane) {
  const std::u16string text = u"abc \u00e9\u00df \u20ac \u4e2d \U0001F600";
  EXPECT_EQ(FromUtf8(ToUtf8(text)), text);
  EXPECT_EQ(ToUtf8(u"\u00e9"), "\xC3\xA9");
}

TEST(TextTest, BrokenInputBecomesReplacementCharacters) {
  struct Case {
    std::string utf8;
    std::u16string expected;
  };
  // The first literal is split because \xFFb would read as one hex escape.
  const Case cases[] = {
      {"a\xFF"
       "b",
       u"a\uFFFDb"},
      {"\xC3", u"\uFFFD"},          // truncated sequence
      {"\xC0\xAF", u"\uFFFD"},      // overlong
      {"\xED\xA0\x80", u"\uFFFD"},  // an encoded surrogate
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FromUtf8(c.utf8), c.expected) << c.utf8;
  }
  // An unpaired surrogate becomes U+FFFD, bytes EF BF BD, and the x survives.
  EXPECT_EQ(ToUtf8(std::u16string(1, u'\xD800') + u"x"), "\xEF\xBF\xBDx");
}

}  // namespace
}  // namespace korvella
