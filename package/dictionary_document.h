// The dictionary document: the XML text of a package, read as the installer
// needs it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace korvella::package {

inline constexpr int kMaxDictionaryAttributes = 11;

// The dictionary element's attributes, in document order.
struct DictionaryDescription {
  std::array<std::u16string, kMaxDictionaryAttributes> attribute_names;
  std::array<std::u16string, kMaxDictionaryAttributes> attribute_values;
  int last_attribute_index = 0;  // attribute count - 1; 0 for none
  int attribute_count = 0;
  std::u16string dictionary_name;  // the "DictionaryName" attribute
  std::u16string source_language;  // the "SourceLanguage" attribute
};

// The word and meaning of the entries read so far. They are not cleared
// between entries: an entry that lacks one keeps the previous entry's.
struct Entry {
  std::u16string word;
  std::u16string meaning;
};

// A place in a text, as the reader reports a fault: both counted from 1.
struct TextPlace {
  uint64_t line = 1;
  uint64_t column = 1;
  bool operator==(const TextPlace&) const = default;
};

// The place of text[index], counted as the XML parser counts: LF, CR and
// CR LF each end a line, and a surrogate pair is one column.
// REQUIRES: index <= text.size().
TextPlace PlaceInText(std::u16string_view text, size_t index);

// The functions the XML parser allocates with: the C library's unless a test
// replaces them to make allocations fail. Set while no document loads.
struct XmlMemoryFunctions {
  void* (*malloc_fcn)(size_t size);
  void* (*realloc_fcn)(void* pointer, size_t size);
  void (*free_fcn)(void* pointer);
};
void SetXmlMemoryFunctions(const XmlMemoryFunctions& functions);

// Holds one parsed document. Load fails only when memory runs out
// (std::bad_alloc, in the parser too); a text that is not a well-formed
// dictionary document is reported by ReadDictionaryDescription.
// Memory: the text itself (values that stand in it literally are read from
// it) plus 16 bytes an entry and the values that entities or white space
// handling changed.
class DictionaryDocument {
 public:
  DictionaryDocument();
  ~DictionaryDocument();
  DictionaryDocument(const DictionaryDocument&) = delete;
  DictionaryDocument& operator=(const DictionaryDocument&) = delete;

  // Parses `text` (already decoded: its encoding declaration is ignored) and
  // keeps it, replacing any earlier document and the current entry. External
  // entities and DTD subsets are never read: a document that refers to one
  // (other than an external DTD subset of a standalone document) is not
  // readable.
  void Load(std::u16string text);

  // Raises Error(kBadDocument): not well-formed or not readable (line and
  // column, both from 1, and the parser's message; nothing before the fault
  // is kept; a lone surrogate anywhere in the text is a fault of its own,
  // found by the reader itself at its place), no dictionary element at
  // top-level index 1, or more than 11 attributes.
  DictionaryDescription ReadDictionaryDescription() const;

  // Whether the text is not well-formed or not readable before the parser
  // found its first node (an XML declaration, or anything else): a text that
  // is no XML at all from its start.
  bool FailedBeforeAnyNode() const;

  // The number of child nodes of the dictionary element (0 before a
  // successful load).
  int32_t EntryCount() const;

  // Updates the current entry from entry `i` (attributes 0 and 1: the one
  // named exactly "Word" gives the word, any other the meaning; a missing
  // attribute leaves the previous value) and returns it. Never fails.
  // REQUIRES: 0 <= i < EntryCount().
  const Entry& ReadEntry(int32_t i);

 private:
  struct Model;
  std::unique_ptr<Model> model_;
  Entry current_;
};

}  // namespace korvella::package
