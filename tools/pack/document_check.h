// What korvella-pack finds in a dictionary document before packing it: the
// installer's own verdict on whether it can read the document, and what the
// installer would do with it that a producer may not expect.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "package/dictionary_document.h"

namespace korvella::pack {

// One finding, at the place it concerns (line and column from 1, as the
// installer's own messages count them); line 0 when it concerns no one place
// or the message already names it.
struct Finding {
  uint64_t line = 0;
  uint64_t column = 0;
  std::string message;
};

struct DocumentCheck {
  // Set when the installer would refuse the document: not well-formed, no
  // dictionary element after the XML declaration, no attributes or more than
  // 11 on it, an attribute that names the column the database numbers.
  std::optional<Finding> error;
  // In document order, at most kMaxKeptWarnings of them; warning_count
  // counts all.
  std::vector<Finding> warnings;
  int64_t warning_count = 0;
};

inline constexpr size_t kMaxKeptWarnings = 100;

// Adds `finding` to check.warnings while fewer than kMaxKeptWarnings are kept,
// and counts it.
void AddWarning(DocumentCheck& check, Finding finding);

// Says through `say`, a line each, every warning kept in `check` as
// `located` places it, then how many more there were in `source`: as
// "warning: ..." or, when `strict`, "error: ...". Returns false when
// `strict` and there was a warning, after saying that nothing was written.
bool ReportWarnings(const DocumentCheck& check, const std::string& source,
                    bool strict,
                    const std::function<std::string(const Finding&)>& located,
                    const std::function<void(const std::string&)>& say);

// Warnings about the dictionary element's attributes in `description`, all
// at `place`, added to `check`: a DictionaryName or SourceLanguage attribute
// missing or written in another letter case, an attribute that is not a
// column of the sample schema. Sets check.error, with `place`, when the
// installer could not add the dictionary row at all (an attribute naming the
// column the database numbers).
// Raises Error only when the in-memory database cannot be made (kOutOfMemory
// when memory ran out, else kDatabase).
void CheckDictionaryAttributes(
    const package::DictionaryDescription& description, const Finding& place,
    DocumentCheck& check);

// Checks `text`, the document as the installer will read it. The verdict on
// whether it can be read comes from the installer's own document reader and
// its own way of adding the dictionary row (tried on an in-memory database
// with the sample schema); the warnings name what the installer treats in a
// way a producer may not expect: a comment, processing instruction, CDATA
// section or text among the entries (each counts as an entry and repeats
// the previous one's word and meaning); an entry without a Word attribute or
// without a meaning among its first two attributes, with two meanings, or
// with attributes beyond the second; a DictionaryName or SourceLanguage
// attribute that is missing or written in another letter case; a dictionary
// attribute that is not a column of the sample schema. No warnings are
// looked for in a document that has an error.
// Raises Error only when the in-memory database cannot be made (kOutOfMemory
// when memory ran out, else kDatabase).
DocumentCheck CheckDictionaryDocument(std::u16string_view text);

}  // namespace korvella::pack
