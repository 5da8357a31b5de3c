/*
 * Builds one XML document piece by piece in a package: the constructor writes the opening tag with
 * its attributes, each Add writes one element, and Finish writes the closing tag, so calls must
 * come in that order. Values pass through PutValue, which escapes them, and all text leaves
 * through Put, which raises Error when the package takes less than it was given. Doubtful content
 * only adds warnings to the shared check, and writing goes on.
 */
#include "tools/pack/dictionary_writer.h"

#include <algorithm>
#include <cstdio>

#include "common/error.h"
#include "common/text.h"
#include "package/dictionary_document.h"

namespace korvella::pack {
namespace {

// The encoding the installer is told of is left out: it reads UTF-16 as
// UTF-16 whatever the declaration says, and a declaration naming UTF-8 would
// make it try ANSI text as UTF-8 first.
constexpr char16_t kStart[] = u"<?xml version=\"1.0\"?>\n<Dictionary";
constexpr char16_t kEnd[] = u"</Dictionary>\n";

// Judges single UTF-16 units, so both halves of a surrogate pair pass and a character past U+FFFF
// is kept.
bool IsXmlCharacter(char16_t c) {
  return c >= 0x20 ? c != 0xFFFE && c != 0xFFFF
                   : c == '\t' || c == '\n' || c == '\r';
}

std::string CodePointName(char32_t c) {
  char name[16];
  std::snprintf(name, sizeof(name), "U+%04X", static_cast<unsigned>(c));
  return name;
}

}  // namespace

// Returns the offset of the faulty sequence's first byte, not of the byte that broke it, or npos
// when all is valid, as for empty text. For the bytes 61 E2 82 the result is 1: the lead E2 needs
// three bytes and only two are left.
size_t FindInvalidUtf8(std::string_view text) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  size_t i = 0;
  while (i < text.size()) {
    const unsigned char lead = bytes[i];
    if (lead < 0x80) {
      ++i;
      continue;
    }
    // The range of the second byte, which rules out overlong forms,
    // surrogates and values past U+10FFFF; the later bytes are 80-BF.
    size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      if (lead == 0xE0) low = 0xA0;
      // ED A0 80 would encode the surrogate U+D800; A0 is above 9F, so it is refused.
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    } else {
      // Reached by a stray continuation byte (80-BF), by C0 and C1, and by F5-FF.
      return i;
    }
    // Must come before the reads below, which would otherwise run past the end of the text.
    if (i + length > text.size()) return i;
    if (bytes[i + 1] < low || bytes[i + 1] > high) return i;
    for (size_t k = 2; k < length; ++k) {
      if (bytes[i + k] < 0x80 || bytes[i + k] > 0xBF) return i;
    }
    i += length;
  }
  return std::string_view::npos;
}

DictionaryWriter::DictionaryWriter(package::PackageWriter& package,
                                   std::span<const Attribute> attributes,
                                   DocumentCheck& check)
    : package_(package), check_(check) {
  // Checked before anything is written, and because the loop below indexes the description by
  // attribute number with no bound test of its own.
  if (attributes.size() > package::kMaxDictionaryAttributes) {
    throw Error(
        ErrorCode::kInvalidArgument,
        "the dictionary would have " + std::to_string(attributes.size()) +
            " attributes; at most " +
            std::to_string(package::kMaxDictionaryAttributes) + " are allowed");
  }
  package::DictionaryDescription description;
  Put(kStart, "");
  for (const Attribute& attribute : attributes) {
    const std::string where = "the attribute " + attribute.name;
    const std::u16string name = FromUtf8(attribute.name);
    const int i = description.attribute_count++;
    description.attribute_names[i] = name;
    // The description gets the plain value; only the document gets the escaped one.
    description.attribute_values[i] = FromUtf8(attribute.value);
    Put(u" ", where);
    Put(name, where);
    Put(u"=\"", where);
    PutValue(attribute.value, 0, where);
    Put(u"\"", where);
  }
  Put(u">\n", "");
  // Without attributes the index stays 0 instead of becoming -1; with three it is 2.
  description.last_attribute_index =
      std::max(0, description.attribute_count - 1);
  CheckDictionaryAttributes(description, Finding{}, check_);
}

void DictionaryWriter::Add(const SourceEntry& entry) {
  const std::string where = "line " + std::to_string(entry.line);
  if (entry.word.empty()) {
    AddWarning(check_, {entry.line, 0, "the entry's word is empty"});
  }
  if (entry.meaning.empty()) {
    AddWarning(check_, {entry.line, 0, "the entry's meaning is empty"});
  }
  Put(u"<E Word=\"", where);
  PutValue(entry.word, entry.line, where);
  Put(u"\" Meaning=\"", where);
  PutValue(entry.meaning, entry.line, where);
  Put(u"\"/>\n", where);
  // Reached only when every Put above succeeded, so an entry that raises is not counted.
  ++entries_;
}

void DictionaryWriter::Finish() { Put(kEnd, ""); }

void DictionaryWriter::Put(std::u16string_view text, const std::string& where) {
  const size_t written = package_.Append(text);
  if (written == text.size()) return;
  // The count Append returns is used as the index of the first unit it could not write.
  char32_t c = text[written];
  if (c >= 0xD800 && c <= 0xDBFF && written + 1 < text.size()) {
    // Joins a surrogate pair so that the message names the whole character: D83D DE00 gives 10000
    // + F400 + 200 = U+1F600.
    c = 0x10000 + ((c - 0xD800) << 10) + (text[written + 1] - 0xDC00);
  }
  char encoded[4];
  throw Error(ErrorCode::kInvalidArgument,
              where + ": the character " + CodePointName(c) + " (" +
                  std::string(encoded, EncodeUtf8(c, encoded)) +
                  ") cannot be written in code page " +
                  std::to_string(package_.code_page()));
}

void DictionaryWriter::PutValue(std::string_view value, uint64_t line,
                                const std::string& where) {
  const std::u16string text = FromUtf8(value);
  scratch_.clear();
  for (const char16_t c : text) {
    switch (c) {
      case '&':
        scratch_ += u"&amp;";
        continue;
      case '<':
        scratch_ += u"&lt;";
        continue;
      case '"':
        scratch_ += u"&quot;";
        continue;
      // An XML parser turns a literal tab or line break in an attribute value into a space; a
      // character reference keeps it.
      case '\t':
        scratch_ += u"&#9;";
        continue;
      case '\n':
        scratch_ += u"&#10;";
        continue;
      case '\r':
        scratch_ += u"&#13;";
        continue;
      default:
        break;
    }
    if (!IsXmlCharacter(c)) {
      AddWarning(check_, {line, 0,
                          (line == 0 ? where + ": " : std::string()) +
                              CodePointName(c) +
                              " cannot stand in a dictionary document; it "
                              "is written as U+FFFD"});
      scratch_ += u'\uFFFD';
      continue;
    }
    scratch_ += c;
  }
  Put(scratch_, where);
}

}  // namespace korvella::pack
