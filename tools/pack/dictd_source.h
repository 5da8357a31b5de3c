// Reading a dictd dictionary: its index (one line an entry: the headword, the
// offset and the length of its text in the body, the numbers in dictd's base
// 64) and its body, plain (.dict) or gzip-compressed (.dict.dz, dictzip's
// random-access header or not).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/pack/dictionary_writer.h"
#include "tools/pack/input_file.h"

namespace korvella::pack {

// The value of a number in dictd's base 64 (digits A-Z, a-z, 0-9, +, /, most
// significant first); none for an empty text, another character, or a value
// past 2^63.
std::optional<uint64_t> ParseDictdNumber(std::string_view digits);

// A headword as dictd's index folds it by default, so that a headword printed
// in the body can be matched to the index's: letters and digits lower-cased,
// each run of white space one space (none at the ends), everything else
// left out. Letter case is folded for the Latin, Greek, Cyrillic and
// Armenian alphabets and the full-width Latin letters; other letters are
// kept as they are.
std::u16string FoldHeadword(std::u16string_view text);

// The word and meaning of an entry whose index headword is `headword` and
// whose text in the body is `text` (both UTF-8). The body's first line
// usually begins with the headword as printed, followed by its pronunciation
// or grammar: the shortest start of the first line that ends before a blank
// or at the line's end and folds (FoldHeadword) to what the index headword
// folds to is that headword. When there is one, it is the word, and the
// meaning is the rest of the first line (blanks before it dropped), if any,
// then the lines after it; otherwise the word is the index headword as it
// stands and the meaning the whole text. The meaning loses its line breaks
// at the start and at the end, and nothing else. An index headword that
// folds to nothing is never found in the body.
SourceEntry SplitDictdText(std::string_view headword, std::string_view text);

class DictdBody;  // the body's text, in dictd_source.cc

// A dictd dictionary, read entry by entry in the index's order.
// Memory: a .dict.dz body is inflated whole, once, into memory (its entries
// lie anywhere in it, in no order the index keeps); a .dict body is read
// entry by entry from the file. The index is read twice, line by line.
class DictdDictionary : public EntrySource {
 public:
  // Opens the dictionary whose index is `path` (NAME.index; NAME.dict or
  // NAME.dict.dz names the same dictionary), its body being NAME.dict.dz, or
  // NAME.dict when there is none. Inflates a compressed body, reporting the
  // share done to `progress`, and reads the index through once: every line
  // must parse, lie within the body and have a UTF-8 headword, and the
  // entries whose headwords start with "00database" or "00-database" are
  // read as the dictionary's description (they are no entries).
  // Raises Error naming the place (the index's line, or the body and its
  // byte): a file that cannot be read; an index line without its
  // three (or four) tab-separated fields, with a number that is not base 64,
  // or pointing past the body's end; a headword or description that is not
  // UTF-8; a compressed body that is not gzip, is damaged or cut short.
  DictdDictionary(const std::string& path,
                  const std::function<void(double)>& progress);
  ~DictdDictionary() override;

  // The files a dictionary named by `path` may be made of, whether they
  // exist or not: NAME.index, NAME.dict.dz and NAME.dict.
  static std::vector<std::string> FilesOf(const std::string& path);

  const std::string& index_path() const { return index_path_; }
  const std::string& body_path() const { return body_path_; }
  // NAME, without its folder.
  const std::string& stem() const { return stem_; }
  // The entries (index lines that are no description).
  uint64_t entry_count() const { return entry_count_; }
  // Bytes of text in the body.
  uint64_t body_size() const;

  // The attributes the description gives, in this order where present:
  // DictionaryName (the short name, "00-database-short", without a
  // trailing "ver. VERSION"), Version (that VERSION), Description
  // ("00-database-info"), Website ("00-database-url").
  std::vector<Attribute> Attributes() const;

  // Raises Error, with the index's line and the body's byte, for an entry's
  // text that is not UTF-8.
  bool Next(SourceEntry& entry) override;
  double Progress() const override;

 private:
  struct IndexLine {
    std::string_view headword;
    uint64_t offset = 0;
    uint64_t length = 0;
  };
  // Parses the line `reader` last returned. Raises as the constructor.
  IndexLine Parse(std::string_view line, const LineReader& reader) const;
  // The text of `entry`, checked to be UTF-8.
  std::string_view Text(const IndexLine& entry, uint64_t line);

  std::string index_path_;
  std::string body_path_;
  std::string stem_;
  std::unique_ptr<DictdBody> body_;
  std::map<std::string, std::string> description_;  // "short" -> text
  uint64_t entry_count_ = 0;
  // The second reading of the index, the entries'.
  std::unique_ptr<InputFile> index_;
  std::unique_ptr<LineReader> lines_;
  std::string buffer_;
};

}  // namespace korvella::pack
