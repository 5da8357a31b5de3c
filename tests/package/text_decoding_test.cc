/*
 * Checks how package bytes become UTF-16 text, from the choice of encoding down to single
 * characters. BytesToText is tried on short inputs that settle the choice, then on long ones where
 * runs and blocks of bytes meet at many offsets. CodePage is tested as the byte-to-character
 * mapping used when UTF-16 and UTF-8 are ruled out, and FindLoneSurrogate on pairs cut by blocks
 * and ranges. At the end EightBitDecoder gets the same bytes in pieces and must agree with
 * BytesToText.
 */
#include "package/text_decoding.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/error.h"
#include "common/text.h"

namespace korvella::package {
namespace {

// The view carries its length, so zero bytes inside the text are kept. The conversion to uint8_t
// turns a negative char into its byte value, such as 0x80 into 128.
std::vector<uint8_t> Bytes(std::string_view text) {
  return std::vector<uint8_t>(text.begin(), text.end());
}

TEST(BytesToTextTest, DecidesAsTheInstallerDoes) {
  struct Case {
    const char* name;
    std::string bytes;
    int code_page;
    std::u16string text;
  };
  using namespace std::string_literals;
  // The cases follow one order of decisions. FF FE, or a zero second byte after a nonzero first,
  // means UTF-16, and an odd last byte is dropped. Otherwise EF BB with a third byte, whatever it
  // is, loses those three bytes. UTF-8 is tried after the full mark or a leading declaration that
  // names it, and one invalid sequence sends the whole text to the code page. Inputs with zero
  // bytes need the s suffix, as a string made from a bare literal would end at the first zero.
  const Case cases[] = {
      {"nothing", "", 1252, u""},
      {"one byte", "A", 1252, u"A"},
      {"one zero byte", "\0"s, 1252, std::u16string(1, u'\0')},
      {"one high byte", "\x80", 1252, u"\u20AC"},
      {"UTF-16 without a mark", "<\0a\0\xAC\x20"s, 1252, u"<a\u20AC"},
      {"UTF-16, two bytes", "A\0"s, 1252, u"A"},
      {"UTF-16, odd length", "<\0a\0b"s, 1252, u"<a"},
      {"UTF-16 after the mark FF FE", "\xFF\xFE<\0a\0"s, 1252, u"<a"},
      {"UTF-16 mark alone", "\xFF\xFE", 1252, u""},
      {"UTF-16 mark, odd length", "\xFF\xFE<\0a"s, 1252, u"<"},
      {"FE FF is ANSI", "\xFE\xFF<", 1252, u"\u00FE\u00FF<"},
      {"zero first byte is ANSI", "\0A"s, 1252, u"\0A"s},
      {"UTF-8 mark", "\xEF\xBB\xBF<a/>", 1252, u"<a/>"},
      {"UTF-8 mark alone", "\xEF\xBB\xBF", 1252, u""},
      {"EF BB and another byte", "\xEF\xBBx<a/>", 1252, u"<a/>"},
      {"EF BB alone stays", "\xEF\xBB", 1252, u"\u00EF\u00BB"},
      {"EF without BB stays", "\xEF\xBF\xBD", 1252, u"\u00EF\u00BF\u00BD"},
      {"UTF-8 after the mark", "\xEF\xBB\xBF\xC3\xA9\xE2\x80\x93", 1252,
       u"\u00E9\u2013"},
      {"UTF-8 after the mark, whatever the code page",
       "\xEF\xBB\xBF\xC3\xA9\xF0\x9F\x98\x80", 1251, u"\u00E9\U0001F600"},
      {"after the mark, not UTF-8: the code page, as ever",
       "\xEF\xBB\xBF\xC3\xA9\xE9t\xE9", 1252, u"\u00C3\u00A9\u00E9t\u00E9"},
      {"declared UTF-8",
       "<?xml version=\"1.0\" encoding=\"UTF-8\"?><a>\xC3\xA9</a>", 1252,
       u"<?xml version=\"1.0\" encoding=\"UTF-8\"?><a>\u00E9</a>"},
      {"declared utf-8 in another case, spaced, single quotes",
       "<?xml\r\nversion='1.0'  encoding = 'uTf-8' standalone='yes'?>\xC3\xA9",
       1252,
       u"<?xml\r\nversion='1.0'  encoding = 'uTf-8' standalone='yes'?>\u00E9"},
      {"declared UTF-8 after the mark",
       "\xEF\xBB\xBF<?xml encoding=\"UTF-8\"?>\xC3\xA9", 1252,
       u"<?xml encoding=\"UTF-8\"?>\u00E9"},
      {"declared UTF-8, not UTF-8: the code page",
       "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\xE9", 1252,
       u"<?xml version=\"1.0\" encoding=\"UTF-8\"?>\u00E9"},
      {"declared UTF8, which names no encoding",
       "<?xml version=\"1.0\" encoding=\"UTF8\"?>\xC3\xA9", 1252,
       u"<?xml version=\"1.0\" encoding=\"UTF8\"?>\u00C3\u00A9"},
      {"declared windows-1252", "<?xml encoding=\"windows-1252\"?>\xC3\xA9",
       1252, u"<?xml encoding=\"windows-1252\"?>\u00C3\u00A9"},
      {"UTF-8 without mark or declaration: the code page",
       "<?xml version=\"1.0\"?>\xC3\xA9", 1252,
       u"<?xml version=\"1.0\"?>\u00C3\u00A9"},
      {"a declaration not at the start", " <?xml encoding=\"UTF-8\"?>\xC3\xA9",
       1252, u" <?xml encoding=\"UTF-8\"?>\u00C3\u00A9"},
      {"an overlong form is not UTF-8", "\xEF\xBB\xBF\xC0\xAF\xE0\x80\xAF",
       1252, u"\u00C0\u00AF\u00E0\u20AC\u00AF"},
      {"an encoded surrogate is not UTF-8", "\xEF\xBB\xBF\xED\xA0\x80", 1252,
       u"\u00ED\u00A0\u20AC"},
      {"past U+10FFFF is not UTF-8", "\xEF\xBB\xBF\xF4\x90\x80\x80", 1252,
       u"\u00F4\u0090\u20AC\u20AC"},
      {"a sequence cut at the end is not UTF-8",
       "\xEF\xBB\xBF"
       "a\xE2\x80",
       1252, u"a\u00E2\u20AC"},
      {"U+10FFFF and U+FFFF are UTF-8",
       "\xEF\xBB\xBF\xF4\x8F\xBF\xBF\xEF\xBF\xBF", 1252, u"\U0010FFFF\uFFFF"},
      {"undefined in 1252", "A\x81\x8D\x8F\x90\x9D", 1252,
       u"A\u0081\u008D\u008F\u0090\u009D"},
      {"defined high bytes of 1252", "\x80\x9F\xE9\xFF", 1252,
       u"\u20AC\u0178\u00E9\u00FF"},
      {"1251", "\xC0\xE9\xFF\x98", 1251, u"\u0410\u0439\u044F\u0098"},
      {"1251 mark", "\xEF\xBB\xBF<", 1251, u"<"},
      {"874", "<\xA1\xDB", 874, u"<\u0E01\u00DB"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(BytesToText(Bytes(c.bytes), CodePage::Get(c.code_page)), c.text)
        << c.name;
  }
}

TEST(BytesToTextTest, LongTextMapsEveryByteOnItsOwn) {
  // ASCII runs and blocks with high bytes, at every alignment, ending off a
  // 16-byte boundary.
  std::vector<uint8_t> bytes(std::begin("<Dictionary Name=\"x\">"),
                             std::end("<Dictionary Name=\"x\">") - 1);
  for (int round = 0; round < 3; ++round) {
    for (int byte = 0; byte < 256; ++byte) {
      bytes.push_back(static_cast<uint8_t>(byte));
      // In each round seven byte values meet the condition, in round 0 the values 0, 37 and so on
      // to 222. They split the 256 values with ASCII runs of 40, longer than two 16-byte blocks.
      if (byte % 37 == round) bytes.insert(bytes.end(), 40, 'a');
    }
  }
  for (const int number : {1252, 1251}) {
    const CodePage& code_page = CodePage::Get(number);
    const std::u16string text = BytesToText(bytes, code_page);
    // Nothing here calls for UTF-16 or UTF-8, so each byte gives one character, zero bytes
    // included. The loop below indexes both by the same i and needs equal sizes.
    ASSERT_EQ(text.size(), bytes.size());
    for (size_t i = 0; i < bytes.size(); ++i) {
      ASSERT_EQ(text[i], code_page.ToChar(bytes[i])) << number << " at " << i;
    }
  }
}

TEST(CodePageTest, EveryByteIsOneCharacterThatMapsBack) {
  for (const int number :
       {874, 1250, 1251, 1252, 1253, 1254, 1255, 1256, 1257, 1258}) {
    const CodePage& code_page = CodePage::Get(number);
    EXPECT_EQ(code_page.number(), number);
    for (int byte = 0; byte < 256; ++byte) {
      const char16_t c = code_page.ToChar(static_cast<uint8_t>(byte));
      if (byte < 0x80) {
        EXPECT_EQ(c, byte) << number;
      }
      // An empty result fails the comparison too. Passing for all 256 values means that no two
      // bytes share a character, and that undefined bytes such as 0x81 in 1252 also survive the
      // round trip.
      EXPECT_EQ(code_page.FromChar(c), byte) << number << " byte " << byte;
    }
  }
}

TEST(CodePageTest, CharactersOutsideTheCodePage) {
  struct Case {
    int code_page;
    char16_t c;
  };
  // U+0080 has no byte in 1252 because 0x80 is taken by the euro sign, unlike U+0081, which the
  // undefined byte 0x81 stands for. U+00E9 is missing from 1251, where byte 0xE9 is U+0439.
  const Case cases[] = {
      {1252, u'\u0410'}, {1252, u'\u0080'},  // 0x80 is the euro sign
      {1251, u'\u00E9'}, {1250, u'\u00E6'},
      {874, u'\u0410'},  {1252, u'\xD83D'},  // half of a surrogate pair
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(CodePage::Get(c.code_page).FromChar(c.c).has_value())
        << c.code_page << " U+" << std::hex << int(c.c);
  }
}

TEST(CodePageTest, OnlyTheWindowsSingleByteCodePages) {
  // 873, 875, 1249 and 1259 are the neighbours of the supported numbers, and catch a range that is
  // one too wide.
  for (const int number : {0, 437, 873, 875, 1249, 1259, 65001}) {
    EXPECT_FALSE(CodePage::IsSupported(number));
    try {
      CodePage::Get(number);
      ADD_FAILURE() << "accepted " << number;
    } catch (const Error& error) {
      EXPECT_EQ(error.code(), ErrorCode::kInvalidArgument);
      EXPECT_NE(error.description().find(std::to_string(number)),
                std::string::npos);
    }
  }
}

TEST(CodePageTest, FromTheSetting) {
  EXPECT_EQ(CodePageFromSetting(""), 1252);
  EXPECT_EQ(CodePageFromSetting("874"), 874);
  EXPECT_EQ(CodePageFromSetting("1258"), 1258);
  // The whole value must be a supported number: a leading space, a sign or trailing letters are
  // refused, not skipped. Only the empty setting falls back to 1252.
  for (const char* value : {"437", "1252x", " 1252", "-1252", "cp1252"}) {
    try {
      CodePageFromSetting(value);
      ADD_FAILURE() << "accepted " << value;
    } catch (const Error& error) {
      EXPECT_EQ(error.code(), ErrorCode::kInvalidArgument);
      EXPECT_NE(error.description().find("KORVELLA_CODEPAGE"),
                std::string::npos);
    }
  }
}

TEST(FindLoneSurrogateTest, AtEveryPlaceOfABlock) {
  // Each group of units at every offset of a text longer than the blocks
  // looked at at once, among other pairs: where its first lone unit lies.
  struct Case {
    std::u16string units;
    size_t lone;  // within `units`; npos: none
  };
  const size_t none = std::u16string::npos;
  const Case cases[] = {
      {u"\xD800", 0},
      {u"\xDBFF", 0},
      {u"\xDC00", 0},
      {u"\xDFFF", 0},
      {u"\xD800\xDC00", none},
      {u"\xDBFF\xDFFF", none},
      {u"\xD800\xD800", 0},
      {u"\xDC00\xD800", 0},
      {u"\xD800\xD800\xDC00", 0},
      {u"\xD800\xDC00\xDC00", 2},
      {u"\xD7FF\xE000\xFFFF", none},
  };
  for (const Case& c : cases) {
    for (size_t at = 0; at < 40; ++at) {
      std::u16string text(48, u'a');
      text.replace(at, c.units.size(), c.units);
      // A group has at most three units and starts at 39 or before, so it ends before 44 and never
      // touches this pair. The pair must not be reported; without a lone unit the result is the
      // text's size, 48. With D800 DC00 DC00 at 5, the answer is 5 + 2 = 7.
      text.replace(44, 2, u"\xD83D\xDE00");
      const size_t expected = c.lone == none ? text.size() : at + c.lone;
      EXPECT_EQ(FindLoneSurrogate(text, 0, text.size()), expected)
          << "case " << (&c - cases) << " at " << at;
    }
  }
  // The text's last unit.
  EXPECT_EQ(FindLoneSurrogate(u"ab\xD800", 0, 3), 2u);
}

TEST(FindLoneSurrogateTest, LooksOnlyInItsRangeButSeesTheNeighbours) {
  const std::u16string text = std::u16string(20, u'a') + u"\xD800\xDC00" +
                              std::u16string(20, u'b') + u"\xDC00";
  // A pair split between two ranges is a pair on either side.
  EXPECT_EQ(FindLoneSurrogate(text, 0, 21), 21u);
  // The pair stands at 20 and 21. The first range ends between its halves and the second begins
  // there, so each call must look one unit outside its range. The returned 21 and 42 are the range
  // ends, meaning nothing was found.
  EXPECT_EQ(FindLoneSurrogate(text, 21, 42), 42u);
  // A lone one past the range is not looked at.
  EXPECT_EQ(FindLoneSurrogate(text, 0, 42), 42u);
  // This 42 is a find, the lone low surrogate, as the range now ends at 43. An empty range gives
  // back its own end.
  EXPECT_EQ(FindLoneSurrogate(text, 3, 43), 42u);
  EXPECT_EQ(FindLoneSurrogate(text, 43, 43), 43u);
}

// UTF-8 of every length of sequence, long enough for many blocks.
std::string MixedUtf8() {
  std::string text;
  const char* pieces[] = {"abc ",
                          "\xC3\xA9",
                          "\xE2\x80\x93",
                          "\xF0\x9F\x98\x80",
                          "0123456789abcdefghij",
                          "\xD0\x96"};
  // 7 is 1 modulo 6, so the pieces come in their listed order, ten times over. One pass is 35
  // bytes, which moves the sequences 3 bytes further along a 16-byte block each time; the whole is
  // 350 bytes.
  for (int i = 0; i < 60; ++i) text += pieces[(i * 7) % 6];
  return text;
}

TEST(BytesToTextTest, LongUtf8AndAnInvalidByteAtEveryPlace) {
  const std::string mark = "\xEF\xBB\xBF";
  const std::string valid = MixedUtf8();
  const CodePage& code_page = CodePage::Get(1252);
  EXPECT_EQ(BytesToText(Bytes(mark + valid), code_page), FromUtf8(valid));
  // An invalid byte anywhere, at the end included, sends the whole text
  // through the code page.
  for (size_t at = 0; at <= valid.size(); at += 7) {
    // 0xFF occurs nowhere in UTF-8. At 7 it splits the three-byte sequence in bytes 6 to 8, and as
    // 350 is a multiple of 7 the last round puts it at the very end. The expected text has no
    // characters for the mark, which is dropped even when the code page is used.
    const std::string bytes = valid.substr(0, at) + "\xFF" + valid.substr(at);
    std::u16string expected;
    for (const char c : bytes) expected += code_page.ToChar(uint8_t(c));
    EXPECT_EQ(BytesToText(Bytes(mark + bytes), code_page), expected) << at;
  }
}

TEST(EightBitDecoderTest, PiecesOfAnySizeGiveTheWholeText) {
  const CodePage& code_page = CodePage::Get(1252);
  const std::string valid = MixedUtf8();
  // The first text is valid throughout. The second is cut inside a sequence, which shows only when
  // no more bytes come. The third goes wrong after 101 valid bytes, where 'A' follows a lead byte,
  // so units already written as UTF-8 have to be replaced.
  const std::string texts[] = {valid, valid + "\xE2\x80",
                               valid.substr(0, 101) + "\xE2\x41" + valid};
  for (const std::string& text : texts) {
    const std::vector<uint8_t> bytes = Bytes(text);
    const std::u16string whole =
        BytesToText(Bytes("\xEF\xBB\xBF" + text), code_page);
    for (const size_t piece : {1, 2, 3, 5, 16, 17, 100}) {
      // One unit per byte is the most that can come out: a code page gives exactly that, and UTF-8
      // gives fewer or as many. The decoder writes through this pointer, so the string must not be
      // resized before Finish.
      std::u16string out(bytes.size(), u'\0');
      EightBitDecoder decoder(code_page, true, out.data());
      for (size_t i = 0; i < bytes.size(); i += piece) {
        decoder.Add(
            std::span(bytes).subspan(i, std::min(piece, bytes.size() - i)));
      }
      // Finish returns the number of units written. For the valid text that is 290 from 350 bytes,
      // and the unused tail is cut off here.
      out.resize(decoder.Finish());
      EXPECT_EQ(out, whole) << "pieces of " << piece;
    }
  }
}

}  // namespace
}  // namespace korvella::package
