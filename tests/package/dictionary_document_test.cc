#include "package/dictionary_document.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/text.h"

namespace korvella::package {
namespace {

using Entries = std::vector<std::pair<std::string, std::string>>;

constexpr char kDeclaration[] = R"(<?xml version="1.0" encoding="UTF-16"?>)";

std::u16string Text(const std::string& utf8) { return FromUtf8(utf8); }

// A whole document: declaration, and a dictionary element around `entries`.
std::u16string Dictionary(const std::string& entries) {
  return Text(std::string(kDeclaration) +
              "\r\n<Dictionary DictionaryName=\"Test\">" + entries +
              "</Dictionary>\r\n");
}

// Reads every entry in order, as the import does.
Entries ReadAll(DictionaryDocument& document) {
  Entries read;
  Entry entry;
  for (int32_t i = 0; i < document.EntryCount(); ++i) {
    document.ReadEntry(i, entry);
    read.emplace_back(ToUtf8(entry.word), ToUtf8(entry.meaning));
  }
  return read;
}

// Reads every entry in order as the import's reader does: each word with
// ReadWord, each meaning from the last entry that holds one.
Entries ReadAllByWord(DictionaryDocument& document) {
  Entries read;
  std::u16string word;
  Entry meaning_entry;
  int32_t meaning_source = -1;
  for (int32_t i = 0; i < document.EntryCount(); ++i) {
    if (document.ReadWord(i, word)) meaning_source = i;
    Entry entry;
    if (meaning_source >= 0) document.ReadEntry(meaning_source, entry);
    read.emplace_back(ToUtf8(word), ToUtf8(entry.meaning));
  }
  return read;
}

// The description error of a loaded document, or "no error".
std::string DescriptionError(const DictionaryDocument& document) {
  try {
    document.ReadDictionaryDescription();
  } catch (const Error& e) {
    EXPECT_EQ(e.code(), ErrorCode::kBadDocument);
    return e.description();
  }
  return "no error";
}

TEST(DictionaryDocumentTest, ReadsEntriesAsTheImportSeesThem) {
  struct Case {
    const char* what;
    std::string entries;
    Entries expected;
  };
  const Case cases[] = {
      {"both attributes",
       R"(<E Word="a" Meaning="m"/><E Word="b" Meaning="n"/>)",
       {{"a", "m"}, {"b", "n"}}},
      {"Word second", R"(<E Meaning="m" Word="a"/>)", {{"a", "m"}}},
      {"only Word keeps the meaning before",
       R"(<E Word="a" Meaning="m"/><E Word="b"/>)",
       {{"a", "m"}, {"b", "m"}}},
      {"only a meaning keeps the word before",
       R"(<E Word="a" Meaning="m"/><E Meaning="n"/>)",
       {{"a", "m"}, {"a", "n"}}},
      {"first entry with only Word", R"(<E Word="a"/>)", {{"a", ""}}},
      {"first entry with only a meaning", R"(<E Meaning="m"/>)", {{"", "m"}}},
      {"lower-case word is a meaning",
       R"(<E Word="a" Meaning="m"/><E word="x"/>)",
       {{"a", "m"}, {"a", "x"}}},
      {"two non-Word attributes: the second wins",
       R"(<E Word="a" Meaning="m"/><E Meaning="x" Note="y"/>)",
       {{"a", "m"}, {"a", "y"}}},
      {"a third attribute is not read",
       R"(<E Meaning="m" Note="n" Word="w"/>)",
       {{"", "n"}}},
      {"a comment and a processing instruction repeat the entry before",
       R"(<E Word="a" Meaning="m"/><!-- note --><?tool x?><E Word="b" Meaning="n"/>)",
       {{"a", "m"}, {"a", "m"}, {"a", "m"}, {"b", "n"}}},
      {"an element without attributes",
       R"(<E Meaning="m" Word="a"/><E/>)",
       {{"a", "m"}, {"a", "m"}}},
      {"whitespace between elements is no entry",
       "\r\n\t<E Word=\"a\" Meaning=\"m\"/>\r\n \t <E Word=\"b\" "
       "Meaning=\"n\"/>\n",
       {{"a", "m"}, {"b", "n"}}},
      {"text, CDATA, text: three entries; whitespace-only CDATA counts",
       "<E Word=\"a\" Meaning=\"m\"/>one &amp; &#65;<![CDATA[ ]]>two\n"
       "<E Word=\"b\" Meaning=\"n\"/>",
       {{"a", "m"}, {"a", "m"}, {"a", "m"}, {"a", "m"}, {"b", "n"}}},
      {"grandchildren are not entries",
       R"(<E Word="a" Meaning="m"><S Word="z" Meaning="q"/>x<!-- c --></E>)",
       {{"a", "m"}}},
      {"values keep every character",
       "<E Word=\"caf&#xE9; \xC3\xBC\" "
       "Meaning=\"&lt;b&gt; &quot;\xE4\xB8\xAD\xE6\x96\x87&quot; "
       "\xF0\x9F\x98\x80\"/>",
       {{"caf\xC3\xA9 \xC3\xBC",
         "<b> \"\xE4\xB8\xAD\xE6\x96\x87\" \xF0\x9F\x98\x80"}}},
      {"quotes and spacing as XML allows them",
       "<E Word = 'a \"b\"' Meaning\n=\"it's\"/>",
       {{"a \"b\"", "it's"}}},
      {"white space in a value becomes spaces",
       "<E Word=\"a\tb\" Meaning=\"c\r\nd&#10;e\"/>",
       {{"a b", "c d\ne"}}},
      {"references and white space mixed, as in a long meaning",
       "<E Word=\"a&#9;b\tc\rd\r\n\" Meaning=\"&amp;lt; &apos;x&apos; "
       "&#x1F600;&#128512;\xC3\xA9 line&#10;\r\nnext&#xe9;&gt;\"/>",
       {{"a\tb c d ",
         "&lt; 'x' \xF0\x9F\x98\x80\xF0\x9F\x98\x80\xC3\xA9 line\n "
         "next\xC3\xA9>"}}},
      {"a reference at either end, or alone",
       "<E Word=\"&amp;\" Meaning=\"&#10;x&#10;\"/><E Word=\"&#65;&#66;\"/>",
       {{"&", "\nx\n"}, {"AB", "\nx\n"}}},
      {"empty values",
       R"(<E Word="" Meaning=""/><E Word="b" Meaning="n"/>)",
       {{"", ""}, {"b", "n"}}},
      {"no entries", "", {}},
  };
  for (const Case& c : cases) {
    DictionaryDocument document;
    document.Load(Dictionary(c.entries));
    EXPECT_NO_THROW(document.ReadDictionaryDescription()) << c.what;
    EXPECT_EQ(ReadAll(document), c.expected) << c.what;
    EXPECT_EQ(ReadAllByWord(document), c.expected) << c.what;
  }
}

TEST(DictionaryDocumentTest, ReadsTheDescriptionInDocumentOrder) {
  // The declared encoding is not the text's: the text is already decoded.
  DictionaryDocument document;
  document.Load(
      Text("<?xml version=\"1.0\" encoding=\"windows-1252\"?>\n\n"
           "<Dictionary Version=\"2\" DictionaryName=\"Fran\xC3\xA7"
           "ais\" "
           "Author=\"A &amp; B\" SourceLanguage=\"French\" "
           "dictionaryname=\"lower\" sourceLanguage=\"x\">"
           "<E Word=\"a\" Meaning=\"m\"/></Dictionary>\n<!-- trailing -->\n"));
  const DictionaryDescription d = document.ReadDictionaryDescription();
  const char* names[] = {"Version",        "DictionaryName", "Author",
                         "SourceLanguage", "dictionaryname", "sourceLanguage"};
  const char* values[] = {"2",
                          "Fran\xC3\xA7"
                          "ais",
                          "A & B",
                          "French",
                          "lower",
                          "x"};
  for (int i = 0; i < kMaxDictionaryAttributes; ++i) {
    EXPECT_EQ(ToUtf8(d.attribute_names[i]), i < 6 ? names[i] : "") << i;
    EXPECT_EQ(ToUtf8(d.attribute_values[i]), i < 6 ? values[i] : "") << i;
  }
  EXPECT_EQ(d.last_attribute_index, 5);
  EXPECT_EQ(d.attribute_count, 6);
  EXPECT_EQ(ToUtf8(d.dictionary_name),
            "Fran\xC3\xA7"
            "ais");
  EXPECT_EQ(d.source_language, u"French");
  EXPECT_EQ(document.EntryCount(), 1);
}

TEST(DictionaryDocumentTest, CountsDictionaryAttributes) {
  auto with_attributes = [](int count) {
    std::string attributes;
    for (int i = 0; i < count; ++i) {
      attributes += " A" + std::to_string(i) + "=\"" + std::to_string(i) + "\"";
    }
    return Text(std::string(kDeclaration) + "<D" + attributes + "/>");
  };
  DictionaryDocument document;
  document.Load(with_attributes(0));
  DictionaryDescription d = document.ReadDictionaryDescription();
  EXPECT_EQ(d.last_attribute_index, 0);
  EXPECT_EQ(d.attribute_count, 0);
  EXPECT_EQ(d.dictionary_name, u"");

  document.Load(with_attributes(11));
  d = document.ReadDictionaryDescription();
  EXPECT_EQ(d.last_attribute_index, 10);
  EXPECT_EQ(d.attribute_count, 11);
  EXPECT_EQ(d.attribute_names[10], u"A10");
  EXPECT_EQ(d.attribute_values[10], u"10");

  document.Load(with_attributes(12));
  EXPECT_EQ(DescriptionError(document),
            "the dictionary element has 12 attributes; at most 11 are "
            "allowed");
}

TEST(DictionaryDocumentTest, DictionaryElementMustBeTopLevelNodeOne) {
  const std::string decl = kDeclaration;
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {"<Dictionary><E Word=\"a\"/></Dictionary>",
       "there is no top-level node 1 (the document has no XML declaration)"},
      {"<Dictionary/>\n<!-- after -->",
       "top-level node 1 is a comment (the document has no XML declaration)"},
      {decl + "<!-- before --><Dictionary/>", "top-level node 1 is a comment"},
      {decl + "<?tool x?><Dictionary/>",
       "top-level node 1 is a processing instruction"},
      {decl + "<!DOCTYPE Dictionary><Dictionary/>",
       "top-level node 1 is a document type declaration"},
  };
  for (const Case& c : cases) {
    DictionaryDocument document;
    document.Load(Text(c.text));
    EXPECT_EQ(DescriptionError(document),
              "the document has no dictionary element: " + c.error)
        << c.text;
  }
}

TEST(DictionaryDocumentTest, DocumentTypeIsATopLevelNodeItsSubsetIsNot) {
  // Without a declaration the document type takes node 0; comments and
  // instructions inside it are not top-level nodes; its entities expand,
  // entries included; its attribute types and defaults apply.
  DictionaryDocument document;
  document.Load(Text(
      "<!DOCTYPE Dictionary [<!-- c --><?tool x?><!ENTITY w \"wort\">\n"
      "<!ENTITY % p \"<!ENTITY m 'meaning'>\"> %p;\n"
      "<!ENTITY two \"<E Word='x' Meaning='y'/><E Word='z' Meaning='q'/>\">\n"
      "<!ATTLIST E Word NMTOKENS #IMPLIED Meaning CDATA 'none'>]>\n"
      "<Dictionary DictionaryName=\"&w;\"><E Word=\"&w;\" Meaning=\"&m;\"/>"
      "&two;<E Word=\"  a  b \" Meaning=\"c\"/><E Word=\"d\"/>"
      "<E Word=\" e&#10;f&#32; \" Meaning=\"g&#10;h&lt;&w;\"/></Dictionary>"));
  EXPECT_EQ(document.ReadDictionaryDescription().dictionary_name, u"wort");
  EXPECT_EQ(ReadAll(document), (Entries{{"wort", "meaning"},
                                        {"x", "y"},
                                        {"z", "q"},
                                        {"a b", "c"},
                                        {"d", "none"},
                                        {"e\nf", "g\nh<wort"}}));
}

TEST(DictionaryDocumentTest, PlaceInTextCountsLinesAndColumnsAsTheParser) {
  struct Case {
    std::u16string text;
    size_t index;
    TextPlace place;
  };
  const Case cases[] = {
      {u"", 0, {1, 1}},
      {u"abc", 2, {1, 3}},
      {u"abc", 3, {1, 4}},
      {u"a\nb", 2, {2, 1}},
      {u"a\rb", 2, {2, 1}},
      {u"a\r\nb", 3, {2, 1}},
      {u"a\n\r\r\n\nbc", 7, {5, 2}},
      {u"a\tb", 2, {1, 3}},
      // A surrogate pair is one character; the text around it counts on.
      {u"\xD83D\xDE00x", 2, {1, 2}},
      {u"a\xD83D\xDE00\xD83D\xDE00\xE9x", 6, {1, 5}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PlaceInText(c.text, c.index), c.place)
        << ToUtf8(c.text) << " at " << c.index;
  }
}

// A text that is not well-formed, and the message of its fault. The fault
// stands where `before` ends: the expected line and column are the reader's
// own count of that place, so that every case, whether expat or the
// reader's own check finds the fault, is held to one way of counting.
struct Malformed {
  const char* what;
  std::u16string before;
  std::u16string rest;
  std::string message;
};

std::string LoneSurrogate(char16_t unit) {
  char hex[8];
  std::snprintf(hex, sizeof(hex), "%04X", static_cast<unsigned>(unit));
  return std::string("not well-formed (lone surrogate U+") + hex + ")";
}

void ExpectFaults(const std::vector<Malformed>& cases) {
  for (const Malformed& c : cases) {
    SCOPED_TRACE(c.what);
    const std::u16string text = c.before + c.rest;
    const TextPlace place = PlaceInText(text, c.before.size());
    DictionaryDocument document;
    document.Load(text);
    EXPECT_EQ(document.EntryCount(), 0);
    EXPECT_EQ(DescriptionError(document),
              "the document cannot be read: line " +
                  std::to_string(place.line) + ", column " +
                  std::to_string(place.column) + ": " + c.message);
  }
}

TEST(DictionaryDocumentTest, TextThatIsNotWellFormedIsAnErrorWithItsPlace) {
  const std::string decl = std::string(kDeclaration) + "\n";
  const std::string laughs =
      "<!DOCTYPE D [<!ENTITY l0 \"lol\">"
      "<!ENTITY l1 \"&l0;&l0;&l0;&l0;&l0;&l0;&l0;&l0;&l0;&l0;\">"
      "<!ENTITY l2 \"&l1;&l1;&l1;&l1;&l1;&l1;&l1;&l1;&l1;&l1;\">"
      "<!ENTITY l3 \"&l2;&l2;&l2;&l2;&l2;&l2;&l2;&l2;&l2;&l2;\">"
      "<!ENTITY l4 \"&l3;&l3;&l3;&l3;&l3;&l3;&l3;&l3;&l3;&l3;\">"
      "<!ENTITY l5 \"&l4;&l4;&l4;&l4;&l4;&l4;&l4;&l4;&l4;&l4;\">"
      "<!ENTITY l6 \"&l5;&l5;&l5;&l5;&l5;&l5;&l5;&l5;&l5;&l5;\">"
      "<!ENTITY l7 \"&l6;&l6;&l6;&l6;&l6;&l6;&l6;&l6;&l6;&l6;\">"
      "<!ENTITY l8 \"&l7;&l7;&l7;&l7;&l7;&l7;&l7;&l7;&l7;&l7;\">"
      "<!ENTITY l9 \"&l8;&l8;&l8;&l8;&l8;&l8;&l8;&l8;&l8;&l8;\">]>\n";
  const std::string amplified =
      "limit on input amplification factor (from DTD and entities) breached";
  const std::string invalid = "not well-formed (invalid token)";
  ExpectFaults({
      {"a repeated attribute", Text(decl + "<D>\n <E Word=\"a\" "),
       Text("Word=\"b\"/></D>"), "duplicate attribute"},
      {"an undefined entity in a value", Text(decl + "<D>\n "),
       Text("<E Word=\"&nbsp;\"/></D>"), "undefined entity"},
      {"an undefined entity in content", Text(decl + "<D>"), Text("&nbsp;</D>"),
       "undefined entity"},
      {"a control character", Text(decl + "<D>\n <E Word=\"a"),
       Text("\x01\"/></D>"), invalid},
      {"U+FFFF", Text(decl + "<D>\n <E Word=\""), Text("\xEF\xBF\xBF\"/></D>"),
       invalid},
      {"a control character after a pair and mixed line ends",
       Text(decl + "\r\n<D>\r<E Word=\"\xF0\x9F\x98\x80\xC3\xA9"),
       Text("\x01\"/></D>"), invalid},
      {"a mismatched end tag", Text(decl + "<D>\n <E Word=\"a\"></"),
       Text("D>"), "mismatched tag"},
      {"no end", Text(decl + "<D>\n <E Word=\"a\"/>"), u"", "no element found"},
      {"a second document element",
       Text(decl + "<D><E Word=\"a\" Meaning=\"m\"/></D>\n"), Text("<D/>"),
       "junk after document element"},
      {"nothing", u"", u"", "no element found"},
      {"an external DTD subset", Text("<!DOCTYPE D SYSTEM \"dictionary.dtd\""),
       Text(">\n<D/>"),
       "refers to the external entity \"dictionary.dtd\", which is never "
       "read"},
      {"an external entity",
       Text("<!DOCTYPE D [<!ENTITY e SYSTEM \"/etc/hostname\">]>\n<D>"),
       Text("&e;</D>"),
       "refers to the external entity \"/etc/hostname\", which is never "
       "read"},
      {"an external parameter entity",
       Text("<!DOCTYPE D [<!ENTITY % p SYSTEM \"p.ent\"> "),
       Text("%p;]>\n<D/>"),
       "refers to the external entity \"p.ent\", which is never read"},
      {"an undefined parameter entity", Text("<!DOCTYPE D ["),
       Text("%p;]>\n<D A=\"&u;\"/>"), "undefined entity"},
      {"an undefined entity after a parameter entity",
       Text("<!DOCTYPE D [<!ENTITY % p \"\"> %p;]>\n<D>"), Text("&u;</D>"),
       "undefined entity"},
      {"a billion laughs in content", Text(laughs + "<D>"), Text("&l9;</D>"),
       amplified},
      {"a billion laughs in a value", Text(laughs + "<D>"),
       Text("<E Word=\"&l9;\"/></D>"), amplified},
  });
}

TEST(DictionaryDocumentTest, ALoneSurrogateIsAFaultAtItsPlace) {
  // The reader's own check, whatever the XML library's patch level makes
  // of such a unit: a high surrogate followed by anything but a low one, or
  // a low one after anything but a high one, anywhere in the text.
  const std::u16string decl = Text(std::string(kDeclaration) + "\r\n");
  const std::u16string open = decl + u"<D DictionaryName=\"N\">\n";
  const std::u16string pair = u"\xD83D\xDE00";
  std::vector<Malformed> cases;
  auto add = [&](const char* what, std::u16string before, char16_t unit,
                 std::u16string rest) {
    cases.push_back(
        {what, std::move(before), unit + rest, LoneSurrogate(unit)});
  };
  add("high before a quote in a word", open + u"<E Word=\"", u'\xD800',
      u"\"/></D>");
  add("high before a letter in a meaning", open + u"<E Word=\"w\" Meaning=\"x",
      u'\xD800', u"y\"/></D>");
  add("low in a word", open + u"<E Word=\"", u'\xDC00', u"\"/></D>");
  add("high, high", open + u"<E Word=\"x", u'\xD800', u"\xD801z\"/></D>");
  add("high, high, low: the first", open + u"<E Word=\"", u'\xDBFF',
      u"\xD800\xDC00\"/></D>");
  add("low, high", open + u"<E Word=\"", u'\xDC00', u"\xD800\"/></D>");
  add("low, low after a pair", open + u"<E Word=\"" + pair, u'\xDFFF',
      u"\"/></D>");
  add("high before a pair", open + u"<E Meaning=\"", u'\xD800',
      pair + u"\"/></D>");
  add("in an element name", open + u"<E", u'\xD800', u"ame Word=\"w\"/></D>");
  add("in an attribute name", open + u"<E Wo", u'\xDC01', u"rd=\"w\"/></D>");
  add("in the dictionary name", decl + u"<D DictionaryName=\"N", u'\xD800',
      u"ame\"/>");
  add("in the dictionary element's name", decl + u"<Dict", u'\xDABC',
      u"ionary/>");
  add("in text among the entries", open + u"text", u'\xD800', u"</D>");
  add("in a comment", open + u"<!-- ", u'\xD800', u" --></D>");
  add("in a CDATA section", open + u"<![CDATA[", u'\xDC00', u"]]></D>");
  add("in a processing instruction", open + u"<?tool ", u'\xD800', u"?></D>");
  add("in an entity value", u"<!DOCTYPE D [<!ENTITY e \"", u'\xD800',
      u"\">]>\n<D>&e;</D>");
  add("in the XML declaration", u"<?xml version=\"1.0\" encoding=\"UTF-",
      u'\xD800', u"\"?><D/>");
  add("the first unit of the text", u"", u'\xDC00', u"<D/>");
  add("high as the last unit of the text", open + u"<E Word=\"" + pair,
      u'\xD800', u"");
  add("after the document element", open + u"</D>\r\n", u'\xD800', u"\n");
  add("after a pair and line ends of every kind",
      decl + u"<D>\r\r\n\n<E Word=\"" + pair + u"x" + pair, u'\xDC00',
      u"\"/></D>");
  add("before a fault the parser would find", open + u"<E Word=\"a\" Word=\"",
      u'\xD800', u"\"/></D>");
  // The first fault counts, whichever finds it.
  cases.push_back(
      {"a fault the parser finds before one", open + u"<E Word=\"a\" ",
       u"Word=\"b\"/><E Word=\"\xD800\"/></D>", "duplicate attribute"});
  cases.push_back({"an undefined entity before one", open, u"&nbsp;\xDC00</D>",
                   "undefined entity"});
  ExpectFaults(cases);
}

TEST(DictionaryDocumentTest, ASurrogatePairAcrossTheParsingPiecesIsNoFault) {
  // The reader parses its text in pieces of 2^19 units: a pair split between
  // two pieces is a pair, a lone surrogate at either side of the split is
  // still a fault.
  constexpr size_t kPiece = size_t{1} << 19;
  const std::u16string head =
      Text(std::string(kDeclaration) + "<D N=\"n\"><E Word=\"");
  const std::u16string filler(kPiece - 1 - head.size(), u'x');
  const std::u16string split = head + filler;  // the next unit ends a piece
  DictionaryDocument document;
  document.Load(split + u"\xD83D\xDE00\"/></D>");
  EXPECT_EQ(DescriptionError(document), "no error");
  ASSERT_EQ(document.EntryCount(), 1);
  Entry entry;
  document.ReadEntry(0, entry);
  EXPECT_EQ(entry.word, filler + u"\xD83D\xDE00");

  ExpectFaults({
      {"high at the end of a piece", split, u"\xD800x\"/></D>",
       LoneSurrogate(u'\xD800')},
      {"low at the start of a piece", split + u"x", u"\xDC00\"/></D>",
       LoneSurrogate(u'\xDC00')},
  });
}

TEST(DictionaryDocumentTest, ReadsALargeDocumentWhole) {
  // Long enough to cross many of the pieces the text is parsed in, with
  // values of every length up to a few hundred characters.
  std::string entries;
  Entries expected;
  const std::string unit = "\xC3\xA9z\xE4\xB8\xAD\xF0\x9F\x98\x80";
  for (int i = 0; i < 10000; ++i) {
    std::string word = "w" + std::to_string(i);
    std::string meaning;
    for (int k = 0; k < i % 97; ++k) meaning += unit;
    if (i % 7 == 0) {
      entries += "<E Meaning=\"" + meaning + "\"/>\n";
      expected.emplace_back(expected.empty() ? "" : expected.back().first,
                            meaning);
    } else {
      entries += "<E Word=\"" + word + "\" Meaning=\"" + meaning + "\"/>\n";
      expected.emplace_back(word, meaning);
    }
  }
  DictionaryDocument document;
  document.Load(Dictionary(entries));
  EXPECT_EQ(ReadAll(document), expected);
}

TEST(DictionaryDocumentTest, LoadingAgainReplacesDocumentAndCurrentEntry) {
  DictionaryDocument document;
  document.Load(Dictionary(R"(<E Word="a" Meaning="m"/><E Word="b"/>)"));
  ReadAll(document);
  document.Load(Dictionary(R"(<E Meaning="n"/>)"));
  EXPECT_EQ(ReadAll(document), (Entries{{"", "n"}}));
  document.Load(Text("<D><E/>"));
  EXPECT_EQ(document.EntryCount(), 0);
}

// What a reader can learn of a document: its verdict (the dictionary's name,
// or the fault), the count and, for a dictionary document, every entry.
struct Outcome {
  std::string verdict;
  bool failed_before_any_node = false;
  int32_t count = 0;
  Entries entries;
  bool operator==(const Outcome&) const = default;
};

// Reads entries as soon as they are parsed, and the description as soon as
// it is given, as the import does with a background parse. `in_steps`: each
// wait is first waited for in steps, as a caller that must not block does.
Outcome ReadWhileParsing(DictionaryDocument& document, bool in_steps) {
  constexpr auto kStep = std::chrono::milliseconds(1);
  while (in_steps && !document.DescribedWithin(kStep)) {
  }
  std::string early;
  try {
    early = ToUtf8(document.ReadDictionaryDescription().dictionary_name);
  } catch (const Error& e) {
    early = e.description();
  }
  Outcome outcome;
  Entry entry;
  for (int32_t i = 0;; ++i) {
    while (in_steps && !document.EntriesParsedWithin(i + 1, kStep)) {
    }
    if (document.WaitForEntries(i + 1) <= i) break;
    EXPECT_LE(i + 1, document.ExpectedEntryCount());
    document.ReadEntry(i, entry);
    outcome.entries.emplace_back(ToUtf8(entry.word), ToUtf8(entry.meaning));
  }
  while (in_steps && !document.ParsedWithin(kStep)) {
  }
  try {
    document.AwaitWholeDocument();
    outcome.verdict =
        ToUtf8(document.ReadDictionaryDescription().dictionary_name);
    // A description given early is the one the whole text gives.
    EXPECT_EQ(early, outcome.verdict);
    EXPECT_EQ(document.ExpectedEntryCount(), document.EntryCount());
  } catch (const Error& e) {
    outcome.verdict = e.description();
    outcome.entries.clear();  // entries before a fault mean nothing
  }
  EXPECT_TRUE(document.Parsed());
  outcome.failed_before_any_node = document.FailedBeforeAnyNode();
  outcome.count = document.EntryCount();
  return outcome;
}

// Hands a text to the parse a part of `part` units at a time, as a package
// is read while it is parsed; raises a read's failure instead of the part
// that would start at `fail_at`.
class PartsSource : public TextSource {
 public:
  static constexpr char kFailure[] =
      "cannot read package p.kdic: Input/output error";

  PartsSource(std::u16string text, size_t part,
              std::optional<size_t> fail_at = std::nullopt)
      : text_(std::move(text)), part_(part), fail_at_(fail_at) {}

  size_t ExpectedUnits() const override { return text_.size(); }
  bool Append(std::u16string& text) override {
    if (fail_at_ && given_ >= *fail_at_) {
      throw Error(ErrorCode::kFileAccess, kFailure);
    }
    if (given_ == text_.size()) return false;
    const size_t units = std::min(part_, text_.size() - given_);
    EXPECT_LE(text.size() + units, text.capacity());
    text.append(text_, given_, units);
    given_ += units;
    return true;
  }

 private:
  const std::u16string text_;
  const size_t part_;
  const std::optional<size_t> fail_at_;
  size_t given_ = 0;
};

// Room for `text`, holding none of it, and the rest of it to come in parts.
void BeginParseInParts(DictionaryDocument& document, const std::u16string& text,
                       size_t part, DictionaryDocument::Sharing sharing = {},
                       std::optional<size_t> fail_at = std::nullopt) {
  std::u16string room;
  room.reserve(text.size());
  document.BeginParse(std::move(room),
                      std::make_unique<PartsSource>(text, part, fail_at),
                      sharing);
}

Outcome ReadWhole(DictionaryDocument& document) {
  Outcome outcome;
  outcome.verdict = DescriptionError(document);
  if (outcome.verdict == "no error") {
    outcome.verdict =
        ToUtf8(document.ReadDictionaryDescription().dictionary_name);
    outcome.entries = ReadAll(document);
  }
  outcome.failed_before_any_node = document.FailedBeforeAnyNode();
  outcome.count = document.EntryCount();
  return outcome;
}

TEST(DictionaryDocumentTest, ALongTextParsedInTheBackgroundReadsAsWhenLoaded) {
  // Entries with values in the text and values that references changed, and
  // entries that lack an attribute, long enough to be parsed in the
  // background.
  std::string entries;
  for (int i = 0; i < 40'000; ++i) {
    const std::string n = std::to_string(i);
    if (i % 11 == 0) {
      entries += "<E Meaning=\"m&amp;" + n + "\"/>";
    } else if (i % 13 == 0) {
      entries += "<E Word=\"w&#233;" + n + "\"/>\n";
    } else {
      entries += "<E Word=\"w" + n + "\" Meaning=\"meaning " + n + "\"/>\n";
    }
  }
  // Characters beyond 16 bits, whose pairs a text read in parts may cut.
  std::string pairs;
  for (int i = 0; i < 40'000; ++i) {
    pairs += "<E Word=\"\xF0\x9F\x98\x80" + std::to_string(i) +
             "\" Meaning=\"\xF0\x9F\x98\x80\xF0\x90\x8D\x88\"/>";
  }
  std::string attributes = "DictionaryName=\"Big\"";
  for (int i = 0; i < 11; ++i) attributes += " A" + std::to_string(i) + "=\"\"";
  const std::string head = std::string(kDeclaration) + "\n";
  struct Case {
    const char* what;
    std::u16string text;
  };
  const Case cases[] = {
      {"a dictionary document", Dictionary(entries)},
      {"a fault at the end",
       Text(head + "<D DictionaryName=\"Big\">" + entries + "</Dictionar>")},
      {"a fault after the root",
       Text(head + "<D DictionaryName=\"Big\">" + entries + "</D><x")},
      {"a lone surrogate at the end",
       Text(head + "<D DictionaryName=\"Big\">" + entries) + u"<E Word=\"" +
           std::u16string(1, char16_t{0xD800}) + u"\"/></D>"},
      {"12 attributes",
       Text(head + "<D " + attributes + ">" + entries + "</D>")},
      {"12 attributes and a fault at the end",
       Text(head + "<D " + attributes + ">" + entries + "</D")},
      {"a comment before the dictionary element",
       Text(head + "<!-- c --><D DictionaryName=\"Big\">" + entries + "</D>")},
      {"no declaration",
       Text("<D DictionaryName=\"Big\">" + entries + "</D><!-- c -->")},
      {"no XML from the start", Text("x<D>" + entries + "</D>")},
      {"surrogate pairs", Dictionary(pairs)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_GE(c.text.size(), DictionaryDocument::kBackgroundParseUnits);
    DictionaryDocument whole;
    whole.Load(c.text);
    // Given whole, or read while it is parsed in parts that cut tags,
    // references and surrogate pairs.
    for (const size_t part : {size_t{0}, size_t{7}, size_t{100'003}}) {
      for (const bool in_steps : {false, true}) {
        SCOPED_TRACE(std::to_string(part) + "-unit parts" +
                     (in_steps ? ", read in steps" : ""));
        DictionaryDocument background;
        if (part == 0) {
          background.BeginParse(c.text);
        } else {
          BeginParseInParts(background, c.text, part);
        }
        std::jthread parse([&background] { background.RunParse(); });
        EXPECT_EQ(ReadWhileParsing(background, in_steps), ReadWhole(whole));
        parse.join();
      }
    }
  }
  // The reference outcomes differ where they must.
  DictionaryDocument document;
  document.Load(cases[0].text);
  EXPECT_EQ(document.EntryCount(), 40'000);
  document.Load(cases[1].text);
  EXPECT_EQ(DescriptionError(document).rfind("the document cannot be read", 0),
            0u);

  // An abandoned parse stops at its next chunk and leaves the document not
  // readable, until it is loaded again.
  document.BeginParse(cases[0].text);
  document.Abandon();
  document.RunParse();
  EXPECT_EQ(DescriptionError(document),
            "the document cannot be read: its parse was abandoned");
  document.Load(Dictionary(R"(<E Word="a" Meaning="m"/>)"));
  EXPECT_EQ(ReadAll(document), (Entries{{"a", "m"}}));
}

// Parsed by several threads, each a piece of the content, a document reads
// as it does parsed by one: where a piece starts inside a comment, a CDATA
// section, a processing instruction or a deeper element, or the text has a
// fault anywhere, and whatever the number of pieces.
TEST(DictionaryDocumentTest, APieceWiseParseReadsAsAParseByOneThread) {
  // Every kind of node, and markup inside comments, CDATA sections,
  // processing instructions and deeper elements where a piece may start.
  const auto entries = [](int count) {
    std::string text;
    for (int i = 0; i < count; ++i) {
      const std::string n = std::to_string(i);
      text += "<E Word=\"w" + n + "\" Meaning=\"m&amp;" + n + "&#10;\"/>\r\n";
      switch (i % 6) {
        case 0:
          text += "<!-- <E Word=\"in a comment\"/> -->";
          break;
        case 1:
          text += "<![CDATA[<E Word=\"in CDATA\"/>]]>";
          break;
        case 2:
          text += "<E Word=\"outer" + n + "\"><E Word=\"inner\"/>x</E>";
          break;
        case 3:
          text += "text " + n + " <?pi <E Word=\"in a PI\"/>?>";
          break;
        case 4:
          text +=
              "<E M=\"only a meaning " + n + "\"/><E Word=\"only a word\"/>";
          break;
        default:
          text += "<Dictionary Word=\"named as the root\"/>\n";
      }
    }
    return text;
  };
  const std::string head = std::string(kDeclaration) + "\n";
  const std::string many = entries(60);
  const std::string half = entries(30);
  std::string plain;
  for (int i = 0; i < 200; ++i) {
    plain += "<E Word=\"w" + std::to_string(i) + "\" M=\"m\"/>" +
             (i % 7 == 0 ? "text" : "\n");
  }
  struct Case {
    const char* what;
    std::u16string text;
  };
  const Case cases[] = {
      {"a dictionary document", Dictionary(many)},
      {"entries and text only", Dictionary(plain)},
      {"no declaration, a comment after",
       Text("<D DictionaryName=\"Big\">" + many + "</D><!-- c --><?p?>")},
      {"a mismatched tag in the middle",
       Dictionary(half + "<E Word=\"bad\"></F>" + half)},
      {"an undefined entity near the end",
       Dictionary(many + "<E Word=\"&bad;\"/>")},
      {"a comment left open", Dictionary(half + "<!-- " + half)},
      {"a lone surrogate in the middle",
       Dictionary(half) + u"<E Word=\"" + std::u16string(1, char16_t{0xDC00}) +
           u"\"/>" + Text(half + "</Dictionary>")},
      {"junk after the dictionary element",
       Text(head + "<D DictionaryName=\"Big\">" + many + "</D><x/>")},
      {"the dictionary element closed early",
       Text(head + "<D DictionaryName=\"Big\">" + half + "</D>" + half +
            "</D>")},
      {"no end tag", Text(head + "<D DictionaryName=\"Big\">" + many)},
      {"a document type declaring an entity",
       Text(head + "<!DOCTYPE D [<!ENTITY e \"<E Word='from e'/>\">]>" +
            "<D DictionaryName=\"Big\">" + half + "&e;" + half + "</D>")},
      {"an empty dictionary element",
       Text(head + "<D DictionaryName=\"Big\"/>" + std::string(900, ' '))},
  };
  std::vector<DictionaryDocument::ParseShape> shapes;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DictionaryDocument whole;
    whole.Load(c.text);
    const Outcome expected = ReadWhole(whole);
    for (int workers = 2; workers <= 7; ++workers) {
      for (const bool in_steps : {false, true}) {
        SCOPED_TRACE(std::to_string(workers) + " threads" +
                     (in_steps ? ", read in steps" : ""));
        DictionaryDocument pieces;
        pieces.BeginParse(c.text, {.workers = workers, .min_piece_units = 64});
        std::vector<std::jthread> threads;
        for (int worker = 0; worker < workers; ++worker) {
          threads.emplace_back([&pieces, worker] { pieces.RunParse(worker); });
        }
        EXPECT_EQ(ReadWhileParsing(pieces, in_steps), expected);
        if (!in_steps) shapes.push_back(pieces.Shape());
      }
    }
  }
  // Each case was parsed as it says: in as many pieces as threads unless a
  // document type or an empty element keeps it whole; plain entries never
  // parsed again, a fault always, and the markup in the way of some piece.
  const auto shape = [&](size_t c, int workers) {
    return shapes[c * 6 + static_cast<size_t>(workers - 2)];
  };
  bool markup_in_the_way = false;
  for (int workers = 2; workers <= 7; ++workers) {
    SCOPED_TRACE(std::to_string(workers) + " threads");
    EXPECT_EQ(shape(0, workers).pieces, workers);
    markup_in_the_way = markup_in_the_way || shape(0, workers).parsed_again;
    EXPECT_EQ(shape(1, workers),
              (DictionaryDocument::ParseShape{workers, false}));
    EXPECT_EQ(shape(3, workers).parsed_again, true);
    EXPECT_EQ(shape(10, workers), DictionaryDocument::ParseShape{});
    EXPECT_EQ(shape(11, workers), DictionaryDocument::ParseShape{});
  }
  EXPECT_TRUE(markup_in_the_way);
  DictionaryDocument document;
  document.Load(cases[0].text);
  EXPECT_EQ(document.EntryCount(), 140);  // 60 entries, 80 other nodes

  // Read while it is parsed, a text is planned in the same pieces, once it
  // is whole.
  for (size_t c = 0; c < std::size(cases); ++c) {
    SCOPED_TRACE(cases[c].what + std::string(", read in parts"));
    DictionaryDocument whole;
    whole.Load(cases[c].text);
    DictionaryDocument pieces;
    BeginParseInParts(pieces, cases[c].text, 5,
                      {.workers = 3, .min_piece_units = 64});
    std::vector<std::jthread> threads;
    for (int worker = 0; worker < 3; ++worker) {
      threads.emplace_back([&pieces, worker] { pieces.RunParse(worker); });
    }
    EXPECT_EQ(ReadWhileParsing(pieces, false), ReadWhole(whole));
    EXPECT_EQ(pieces.Shape(), shape(c, 3));
  }

  // An abandoned parse in pieces leaves the document not readable.
  DictionaryDocument abandoned;
  abandoned.BeginParse(cases[0].text, {.workers = 3, .min_piece_units = 64});
  abandoned.Abandon();
  {
    std::vector<std::jthread> threads;
    for (int worker = 0; worker < 3; ++worker) {
      threads.emplace_back(
          [&abandoned, worker] { abandoned.RunParse(worker); });
    }
  }
  EXPECT_EQ(DescriptionError(abandoned),
            "the document cannot be read: its parse was abandoned");
}

// A text whose read fails part-way is not readable: what the document
// raises is the read's own error, wherever the read failed (before any
// node, within the dictionary element's start tag, after entries that
// were read early) and whatever the threads. A parse abandoned while the
// text is read stops.
TEST(DictionaryDocumentTest, AFailedReadIsWhatTheDocumentRaises) {
  std::string entries;
  for (int i = 0; i < 3'000; ++i) {
    entries += "<E Word=\"w" + std::to_string(i) + "\" Meaning=\"m\"/>\n";
  }
  const std::u16string text = Dictionary(entries);
  const Outcome expected{.verdict = PartsSource::kFailure};
  for (const size_t fail_at : {size_t{0}, size_t{70}, text.size() / 2}) {
    for (const int workers : {1, 2}) {
      SCOPED_TRACE(std::to_string(fail_at) + ", " + std::to_string(workers) +
                   " threads");
      DictionaryDocument document;
      BeginParseInParts(document, text, 5,
                        {.workers = workers, .min_piece_units = 64}, fail_at);
      std::vector<std::jthread> threads;
      for (int worker = 0; worker < workers; ++worker) {
        threads.emplace_back(
            [&document, worker] { document.RunParse(worker); });
      }
      EXPECT_EQ(ReadWhileParsing(document, false), expected);
      try {
        document.AwaitWholeDocument();
        ADD_FAILURE() << "no error";
      } catch (const Error& error) {
        EXPECT_EQ(error.code(), ErrorCode::kFileAccess);
      }
    }
  }

  DictionaryDocument abandoned;
  BeginParseInParts(abandoned, text, 5);
  abandoned.Abandon();
  abandoned.RunParse();
  EXPECT_EQ(DescriptionError(abandoned),
            "the document cannot be read: its parse was abandoned");
}

}  // namespace
}  // namespace korvella::package
