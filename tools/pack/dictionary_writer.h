// Writing a dictionary document straight into a package, entry by entry, for
// korvella-pack's converters.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "package/package_builder.h"
#include "tools/pack/document_check.h"

namespace korvella::pack {

// A dictionary element's attribute, as UTF-8.
struct Attribute {
  std::string name;
  std::string value;
};

// One entry as a converter reads it: valid UTF-8, and the line of the source
// file it comes from (from 1).
struct SourceEntry {
  std::string word;
  std::string meaning;
  uint64_t line = 0;
};

// Where the first byte of `text` that is not part of valid UTF-8 (no
// overlong forms, surrogates or values past U+10FFFF) stands, or npos.
size_t FindInvalidUtf8(std::string_view text);

// Where a converter takes its entries from, in order.
class EntrySource {
 public:
  virtual ~EntrySource() = default;
  // The next entry; false after the last. Raises Error for input that
  // cannot be read, naming the file and the place.
  virtual bool Next(SourceEntry& entry) = 0;
  // How much of the source has been read, from 0 to 1.
  virtual double Progress() const = 0;
};

// Writes the XML declaration, then the dictionary element with the given
// attributes, then each entry as an element with a Word and a Meaning
// attribute, into `package`. Every value reads back exactly: markup
// characters as entities, and tabs, line feeds and carriage returns as
// character references (an XML reader turns literal ones in an attribute into
// spaces). A character no XML document may hold (a control character other
// than those three, U+FFFE, U+FFFF) is written as U+FFFD, with a warning.
// Warnings go to `check`, at the entry's line: the ones above, and an entry
// whose word or meaning is empty; the attributes are checked as
// CheckDictionaryAttributes does, at line 0.
// `package` and `check` must outlive the writer.
class DictionaryWriter {
 public:
  // Writes the start. Raises Error(kInvalidArgument) for more than 11
  // attributes, or a character of an attribute's name or value that the
  // package's code page cannot hold (naming the attribute and the
  // character).
  DictionaryWriter(package::PackageWriter& package,
                   std::span<const Attribute> attributes, DocumentCheck& check);

  // Raises Error(kInvalidArgument) with the entry's line for a character
  // the package's code page cannot hold.
  void Add(const SourceEntry& entry);

  // Writes the end of the dictionary element.
  void Finish();

  int64_t entry_count() const { return entries_; }

 private:
  // Appends `text` as it stands. Raises as Add, `where` naming the place.
  void Put(std::u16string_view text, const std::string& where);
  // Appends `value` as an attribute value.
  void PutValue(std::string_view value, uint64_t line,
                const std::string& where);

  package::PackageWriter& package_;
  DocumentCheck& check_;
  std::u16string scratch_;
  int64_t entries_ = 0;
};

}  // namespace korvella::pack
