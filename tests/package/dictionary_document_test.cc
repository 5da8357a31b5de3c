#include "package/dictionary_document.h"

#include <gtest/gtest.h>

#include <string>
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
  for (int32_t i = 0; i < document.EntryCount(); ++i) {
    const Entry& entry = document.ReadEntry(i);
    read.emplace_back(ToUtf8(entry.word), ToUtf8(entry.meaning));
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
      "&two;<E Word=\"  a  b \" Meaning=\"c\"/><E Word=\"d\"/></Dictionary>"));
  EXPECT_EQ(document.ReadDictionaryDescription().dictionary_name, u"wort");
  EXPECT_EQ(ReadAll(document), (Entries{{"wort", "meaning"},
                                        {"x", "y"},
                                        {"z", "q"},
                                        {"a b", "c"},
                                        {"d", "none"}}));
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
      ": limit on input amplification factor (from DTD and entities) breached";
  struct Case {
    std::u16string text;
    std::string error;  // after "the document cannot be read: "
  };
  const Case cases[] = {
      {Text(decl + "<D>\n <E Word=\"a\" Word=\"b\"/></D>"),
       "line 3, column 14: duplicate attribute"},
      {Text(decl + "<D>\n <E Word=\"&nbsp;\"/></D>"),
       "line 3, column 2: undefined entity"},
      {Text(decl + "<D>&nbsp;</D>"), "line 2, column 4: undefined entity"},
      {Text(decl + "<D>\n <E Word=\"a\x01\"/></D>"),
       "line 3, column 12: not well-formed (invalid token)"},
      {Text(decl + "<D>\n <E Word=\"\xEF\xBF\xBF\"/></D>"),
       "line 3, column 11: not well-formed (invalid token)"},
      {Text(decl + "<D>\n <E Word=\"") + u'\xD800' + Text("\"/></D>"),
       "line 3, column 11: not well-formed (invalid token)"},
      {Text(decl + "<D>\n <E Word=\"") + u'\xDC00' + Text("\"/></D>"),
       "line 3, column 11: not well-formed (invalid token)"},
      {Text(decl + "<D>\n <E Word=\"a\"></D>"),
       "line 3, column 16: mismatched tag"},
      {Text(decl + "<D>\n <E Word=\"a\"/>"),
       "line 3, column 15: no element found"},
      {Text(decl + "<D><E Word=\"a\" Meaning=\"m\"/></D>\n<D/>"),
       "line 3, column 1: junk after document element"},
      {Text(""), "line 1, column 1: no element found"},
      {Text("<!DOCTYPE D SYSTEM \"dictionary.dtd\">\n<D/>"),
       "line 1, column 36: refers to the external entity \"dictionary.dtd\", "
       "which is never read"},
      {Text("<!DOCTYPE D [<!ENTITY e SYSTEM \"/etc/hostname\">]>\n<D>&e;</D>"),
       "line 2, column 4: refers to the external entity \"/etc/hostname\", "
       "which is never read"},
      {Text("<!DOCTYPE D [<!ENTITY % p SYSTEM \"p.ent\"> %p;]>\n<D/>"),
       "line 1, column 43: refers to the external entity \"p.ent\", which is "
       "never read"},
      {Text("<!DOCTYPE D [%p;]>\n<D A=\"&u;\"/>"),
       "line 1, column 14: undefined entity"},
      {Text("<!DOCTYPE D [<!ENTITY % p \"\"> %p;]>\n<D>&u;</D>"),
       "line 2, column 4: undefined entity"},
      {Text(laughs + "<D>&l9;</D>"), "line 2, column 4" + amplified},
      {Text(laughs + "<D><E Word=\"&l9;\"/></D>"),
       "line 2, column 4" + amplified},
  };
  for (const Case& c : cases) {
    DictionaryDocument document;
    document.Load(c.text);
    EXPECT_EQ(document.EntryCount(), 0) << c.error;
    EXPECT_EQ(DescriptionError(document),
              "the document cannot be read: " + c.error);
  }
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

}  // namespace
}  // namespace korvella::package
