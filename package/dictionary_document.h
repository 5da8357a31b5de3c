// The dictionary document: the XML text of a package, read as the installer
// needs it.
#pragma once

#include <array>
#include <chrono>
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

// A word and a meaning as a reader keeps them from entry to entry: read in
// document order (ReadEntry), an entry that lacks one keeps the previous
// entry's.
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

// The functions the document reader allocates with, in the XML parser and
// for its own model of the document: the C library's unless a test replaces
// them to make allocations fail. Set while no document exists.
struct XmlMemoryFunctions {
  void* (*malloc_fcn)(size_t size);
  void* (*realloc_fcn)(void* pointer, size_t size);
  void (*free_fcn)(void* pointer);
};
void SetXmlMemoryFunctions(const XmlMemoryFunctions& functions);

// The rest of a text that is still being read when its parse begins
// (DictionaryDocument::BeginParse): the parse appends it a part at a time
// and parses each part as it comes, on the parse's first thread.
class TextSource {
 public:
  virtual ~TextSource() = default;
  // The text's length in units as far as it is known before it is read:
  // for estimates only.
  virtual size_t ExpectedUnits() const = 0;
  // Appends the next part of the text to `text`, never beyond its capacity
  // (the values of the entries parsed so far are read from where the text
  // stands). Returns false, appending nothing, once the text is whole.
  // Raises korvella::Error when the text cannot be read, std::bad_alloc.
  virtual bool Append(std::u16string& text) = 0;
};

// How many threads a parse in the background takes (RunParse(0) ..
// RunParse(workers - 1)), and the shortest piece of the content each
// parses: by default 8 MB, below which a thread of its own gains little.
struct ParseSharing {
  int workers = 1;
  size_t min_piece_units = size_t{1} << 22;
};

// Holds one parsed document. Load fails only when memory runs out
// (std::bad_alloc, in the parser too); a text that is not a well-formed
// dictionary document is reported by ReadDictionaryDescription.
// Memory: the text itself (values are read from it, resolving predefined
// entities, character references and white space as they are read) plus
// kModelBytesPerEntry an entry and the values that the document's own
// entities or a DTD's attribute types changed.
//
// A long text may be parsed on threads that the caller runs (BeginParse,
// RunParse), so that its entries can be read while the rest is parsed: each
// function below then waits for as much of the parse as it needs. All of
// them are called from one thread, the caller's; the document is neither
// destroyed nor loaded again while RunParse runs.
//
// Several threads share the parse of a document without a document type:
// the first reads it up to the dictionary element's start tag, then each
// parses a piece of the content, from a child element's start tag on, as
// the content of an element of the same name. A piece's nodes join the
// document once those before it have, its being well-formed showing that it
// started where a child may. Where one is not, the text is parsed again
// from its start by itself, keeping the nodes joined: whatever the
// threads, a read gives what a parse by one thread gives.
class DictionaryDocument {
 public:
  // A text at least this long (UTF-16 units, 2 MB) is worth a thread of its
  // own for its parse; a shorter one takes a few milliseconds.
  static constexpr size_t kBackgroundParseUnits = size_t{1} << 20;
  using Sharing = ParseSharing;
  // What the document model keeps of each entry (see Memory above).
  static constexpr int64_t kModelBytesPerEntry = 16;

  DictionaryDocument();
  ~DictionaryDocument();
  DictionaryDocument(const DictionaryDocument&) = delete;
  DictionaryDocument& operator=(const DictionaryDocument&) = delete;

  // Parses `text` (already decoded: its encoding declaration is ignored) and
  // keeps it, replacing any earlier document. External entities and DTD
  // subsets are never read: a document that refers to one (other than an
  // external DTD subset of a standalone document) is not readable.
  void Load(std::u16string text);

  // As Load, for a parse on threads of the caller's: keeps `text`,
  // replacing any earlier document, and each function below then waits for
  // as much of the parse as it needs until every RunParse has returned.
  // Raises std::bad_alloc as Load does. REQUIRES: no RunParse is running.
  void BeginParse(std::u16string text, Sharing sharing = {});

  // As BeginParse, for a text still being read: `text` holds its start,
  // with room for the whole of it, and `source` appends the rest while it
  // is parsed. An Error that `source` raises is what
  // ReadDictionaryDescription then raises (the text up to there having no
  // fault), and nothing of the document is readable.
  void BeginParse(std::u16string text, std::unique_ptr<TextSource> source,
                  Sharing sharing = {});

  // Does part `worker` of parsing the text BeginParse kept, to its end or
  // until Abandon; the parse has ended once every part has returned. Never
  // raises: memory that runs out is raised by whichever function below
  // finds it. REQUIRES: called once after BeginParse for each worker of the
  // Sharing, each on a thread of its own or after those of lower numbers
  // have been started.
  void RunParse(int worker = 0) noexcept;

  // Makes a running parse stop at its next chunk of the text (half a
  // million units), without waiting for it; the document is then not
  // readable (ReadDictionaryDescription says the parse was abandoned). A
  // parse that has ended stays as it ended. The caller joins the thread that
  // runs RunParse.
  void Abandon();

  // Raises Error(kBadDocument): not well-formed or not readable (line and
  // column, both from 1, and the parser's message; nothing before the fault
  // is kept; a lone surrogate anywhere in the text is a fault of its own,
  // found by the reader itself at its place), no dictionary element at
  // top-level index 1, or more than 11 attributes.
  // While the parse runs, returns as soon as the dictionary element's start
  // tag gives a description: the rest of the text may still turn out not to
  // be well-formed, which AwaitWholeDocument then raises. Any other outcome
  // waits for the end of the parse.
  DictionaryDescription ReadDictionaryDescription() const;

  // Waits for the parse to end and raises what ReadDictionaryDescription
  // raises for a text that is not a dictionary document.
  void AwaitWholeDocument() const;

  // Whether the parse has ended (no wait).
  bool Parsed() const;

  // Each waits until the function named would not wait (it would return or
  // raise at once), or until `wait` has passed, and says which: a caller
  // that must not block for long waits in steps. Never raise.
  // ReadDictionaryDescription:
  bool DescribedWithin(std::chrono::milliseconds wait) const;
  // WaitForEntries(end):
  bool EntriesParsedWithin(int32_t end, std::chrono::milliseconds wait) const;
  // AwaitWholeDocument:
  bool ParsedWithin(std::chrono::milliseconds wait) const;

  // Whether the text is not well-formed or not readable before the parser
  // found its first node (an XML declaration, or anything else): a text that
  // is no XML at all from its start. Waits for the end of the parse.
  bool FailedBeforeAnyNode() const;

  // The number of child nodes of the dictionary element (0 before a
  // successful load). Waits for the end of the parse.
  int32_t EntryCount() const;

  // Waits until the entries before `end` are parsed or the parse has ended,
  // and returns how many of them there are: `end`, or fewer when the
  // document has fewer entries. Of a text that turns out not to be
  // well-formed, the entries before the fault may be counted:
  // AwaitWholeDocument tells. REQUIRES: end >= 0.
  int32_t WaitForEntries(int32_t end) const;
  // How many entries the parse has given so far, without waiting: as many
  // as WaitForEntries would find at once.
  int32_t ParsedEntryCount() const;

  // How the parse went, once it has ended: the pieces it planned (1: the
  // text was parsed by one thread), and whether it parsed the text again
  // by itself (a piece that did not start where a child may, or a fault).
  struct ParseShape {
    int pieces = 1;
    bool parsed_again = false;
    bool operator==(const ParseShape&) const = default;
  };
  ParseShape Shape() const;

  // EntryCount once parsed; while the parse runs, an estimate from how far
  // into the text it has read, never less than the entries parsed plus one.
  int32_t ExpectedEntryCount() const;

  // As ReadEntry for the word alone: updates `word` as ReadEntry updates
  // entry.word, and says whether entry `i` holds a meaning (which ReadEntry
  // would take). REQUIRES: as ReadEntry.
  bool ReadWord(int32_t i, std::u16string& word) const;

  // Updates `entry` from entry `i`: of its attributes 0 and 1, the one named
  // exactly "Word" gives the word, any other the meaning, and a value entry
  // `i` lacks stays as `entry` had it. Read into one Entry in document
  // order, the entries give each its word and meaning; the document keeps
  // no reading place of its own, so readers with entries of their own may
  // read in any order. Never fails.
  // REQUIRES: 0 <= i < WaitForEntries(i + 1).
  void ReadEntry(int32_t i, Entry& entry) const;

 private:
  struct Model;
  // A fresh model holding `text`, the earlier one freed first.
  void Renew(std::u16string text);
  std::unique_ptr<Model> model_;
};

}  // namespace korvella::package
