/*
 * Checks a dictionary document before it is packed and gathers an error or warnings, with their
 * places. CheckDictionaryDocument puts the same text through two readers: the package's
 * DictionaryDocument, whose verdict decides whether there is an error, and Walk, an expat pass
 * that knows lines and columns and warns about entries. Walk::Run has to come before Walk's other
 * public functions, which read what it collected. The description from the first reader goes to
 * CheckDictionaryAttributes, and Walk's warnings are appended after the ones found there. The
 * warnings kept are capped while warning_count runs on, and ReportWarnings works out from the two
 * how many it could not show.
 */
#include "tools/pack/document_check.h"

#include <expat.h>

#include <algorithm>
#include <memory>
#include <new>
#include <span>
#include <utility>

#include "appdb/app_database.h"
#include "common/error.h"
#include "common/text.h"
#include "package/dictionary_document.h"

namespace korvella::pack {
namespace {

// Narrow because expat hands names over as UTF-8; the dictionary element's names below are UTF-16
// because DictionaryDescription holds them so.
constexpr char kWord[] = "Word";
constexpr char16_t kDictionaryName[] = u"DictionaryName";
constexpr char16_t kSourceLanguage[] = u"SourceLanguage";

// These four are all that XML counts as white space. A no-break space is not among them, so it
// counts as text between entries.
bool IsXmlSpace(char c) {
  return c == ' ' || c == '\n' || c == '\t' || c == '\r';
}

// Attribute names are ASCII-insensitive only to SQLite; the installer's own
// comparisons of them are exact.
template <typename Char>
bool SameIgnoringCase(std::basic_string_view<Char> a,
                      std::basic_string_view<Char> b) {
  // Folds A to Z alone, whatever the locale: "WORD" matches "Word", but "Ä" and "ä" stay different
  // names.
  const auto lower = [](Char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<Char>(c - 'A' + 'a') : c;
  };
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string Quoted(std::string_view name) {
  return "\"" + std::string(name) + "\"";
}

// What an entry that does not set a value is stored with.
std::string Kept(bool set_before, const char* what) {
  return (set_before ? "the previous entry's " : "an empty ") +
         std::string(what);
}

// One phrase when both values have the same origin, else one for each: with a word set before but
// no meaning, "the previous entry's word and an empty meaning".
std::string KeptBoth(bool word_before, bool meaning_before) {
  if (word_before == meaning_before) {
    return word_before ? "the previous entry's word and meaning"
                       : "an empty word and meaning";
  }
  return Kept(word_before, "word") + " and " + Kept(meaning_before, "meaning");
}

// Walks the document as the installer's reader sees it, keeping where its
// top-level nodes and entries stand and warning about the entries.
class Walk {
 public:
  // Parses `text`; false when it is not well-formed (the installer's reader
  // says why).
  bool Run(std::u16string_view text);

  // Where top-level node 1, which the installer takes for the dictionary
  // element, stands (node 0 when there is none); line 0 when neither is.
  Finding DictionaryPlace() const;

  // Whether the document's shape is what the installer refuses: no element
  // at top-level index 1, or one with too many attributes.
  bool HasNoUsableDictionaryElement() const;

  const std::vector<Finding>& warnings() const { return found_.warnings; }
  int64_t warning_count() const { return found_.warning_count; }

 private:
  // A node's start, line and column from 1. For an element, element_attributes is 0 or more, which
  // is how HasNoUsableDictionaryElement tells it from a declaration, comment or document type.
  struct Place {
    uint64_t line;
    uint64_t column;
    int element_attributes = -1;  // -1: not an element
  };

  static void XMLCALL XmlDecl(void* data, const XML_Char*, const XML_Char*,
                              int) {
    // The XML declaration takes an index like any other top-level node, which is what normally
    // puts the dictionary element at index 1.
    Guard(data, [](Walk& walk) { walk.top_level_.push_back(walk.Here()); });
  }
  static void XMLCALL StartDoctype(void* data, const XML_Char*, const XML_Char*,
                                   const XML_Char*, int) {
    Guard(data, [](Walk& walk) {
      walk.top_level_.push_back(walk.Here());
      // Set after the document type itself is recorded, so that comments and processing
      // instructions inside it are not taken for top-level nodes.
      walk.in_document_type_ = true;
    });
  }
  static void XMLCALL EndDoctype(void* data) {
    static_cast<Walk*>(data)->in_document_type_ = false;
  }
  static void XMLCALL StartElement(void* data, const XML_Char*,
                                   const XML_Char** attributes) {
    Guard(data, [attributes](Walk& walk) { walk.OnStartElement(attributes); });
  }
  static void XMLCALL EndElement(void* data, const XML_Char*) {
    Walk& walk = *static_cast<Walk*>(data);
    // Matches the increment at the end of OnStartElement. Depth 0 is outside the dictionary
    // element, 1 is among the entries, and more is inside an entry, where nothing is warned about.
    if (--walk.depth_ == 0) walk.text_seen_ = false;
  }
  static void XMLCALL Characters(void* data, const XML_Char* s, int length) {
    Guard(data, [s, length](Walk& walk) { walk.OnCharacters(s, length); });
  }
  static void XMLCALL StartCdata(void* data) {
    Guard(data, [](Walk& walk) {
      // The warning is given here, for the section as a whole; in_cdata_ then keeps OnCharacters
      // from warning about its content a second time.
      walk.OnOtherNode("a CDATA section");
      walk.in_cdata_ = true;
    });
  }
  static void XMLCALL EndCdata(void* data) {
    static_cast<Walk*>(data)->in_cdata_ = false;
  }
  static void XMLCALL Comment(void* data, const XML_Char*) {
    Guard(data, [](Walk& walk) { walk.OnOtherNode("a comment"); });
  }
  static void XMLCALL ProcessingInstruction(void* data, const XML_Char*,
                                            const XML_Char*) {
    Guard(data,
          [](Walk& walk) { walk.OnOtherNode("a processing instruction"); });
  }

  // Nothing may unwind through expat's C frames.
  template <typename F>
  static void Guard(void* data, F f) {
    // `data` is the Walk that Run registered as user data. An exception stops the parse for good
    // and is remembered in failed_, which Run turns into std::bad_alloc once expat has returned.
    Walk& walk = *static_cast<Walk*>(data);
    try {
      f(walk);
    } catch (...) {
      walk.failed_ = true;
      XML_StopParser(walk.parser_, XML_FALSE);
    }
  }

  Place Here() const {
    // Expat counts lines from 1 but columns from 0, hence the 1 added to the column alone.
    return {XML_GetCurrentLineNumber(parser_),
            XML_GetCurrentColumnNumber(parser_) + 1, -1};
  }

  void Warn(Place place, std::string message) {
    AddWarning(found_, {place.line, place.column, std::move(message)});
  }

  void OnStartElement(const XML_Char** attributes);
  void OnEntry(const XML_Char** attributes);
  void OnCharacters(const XML_Char* s, int length);
  void OnOtherNode(const char* what);

  XML_Parser parser_ = nullptr;
  bool failed_ = false;
  int depth_ = 0;
  bool in_document_type_ = false;
  bool in_cdata_ = false;
  // The current run of text among the entries has been warned about: the
  // installer makes one entry of a run.
  bool text_seen_ = false;
  // Whether an earlier entry set a word or a meaning, which a later entry
  // that sets none repeats.
  bool word_set_ = false;
  bool meaning_set_ = false;
  // The nodes outside any element, in document order; the index is what the installer goes by.
  std::vector<Place> top_level_;
  DocumentCheck found_;  // its warnings only
};

bool Walk::Run(std::u16string_view text) {
  // The encoding given here overrides the one the XML declaration names, which no longer describes
  // text already decoded to UTF-16. The parser is freed on every way out, exceptions included.
  const std::unique_ptr<XML_ParserStruct, decltype(&XML_ParserFree)> parser(
      XML_ParserCreate("UTF-16LE"), XML_ParserFree);
  if (parser == nullptr) throw std::bad_alloc();
  parser_ = parser.get();
  XML_SetUserData(parser_, this);
  XML_SetXmlDeclHandler(parser_, XmlDecl);
  XML_SetDoctypeDeclHandler(parser_, StartDoctype, EndDoctype);
  XML_SetElementHandler(parser_, StartElement, EndElement);
  XML_SetCharacterDataHandler(parser_, Characters);
  XML_SetCdataSectionHandler(parser_, StartCdata, EndCdata);
  XML_SetCommentHandler(parser_, Comment);
  XML_SetProcessingInstructionHandler(parser_, ProcessingInstruction);
  // The reader refuses every external entity and every entity it cannot
  // resolve; so does the walk, so that it parses exactly what the reader
  // parses.
  XML_SetExternalEntityRefHandler(
      parser_, [](XML_Parser, const XML_Char*, const XML_Char*, const XML_Char*,
                  const XML_Char*) { return 0; });
  // Stopping makes XML_Parse return an error, so a document with a skipped entity counts as not
  // well-formed.
  XML_SetSkippedEntityHandler(parser_, [](void* data, const XML_Char*, int) {
    XML_StopParser(static_cast<Walk*>(data)->parser_, XML_FALSE);
  });
  XML_SetParamEntityParsing(parser_,
                            XML_PARAM_ENTITY_PARSING_UNLESS_STANDALONE);
  const auto* bytes = reinterpret_cast<const char*>(text.data());
  size_t left = text.size() * sizeof(char16_t);
  // XML_Parse takes an int length.
  constexpr size_t kChunk = size_t{1} << 30;
  XML_Status status = XML_STATUS_OK;
  // Runs at least once, so that an empty text is also parsed to its end and fails for want of an
  // element. A text of 3 GiB takes three calls, and only the last, where length equals left, is
  // marked final.
  do {
    const size_t length = std::min(left, kChunk);
    status =
        XML_Parse(parser_, bytes, static_cast<int>(length), length == left);
    bytes += length;
    left -= length;
  } while (status == XML_STATUS_OK && left > 0);
  parser_ = nullptr;
  // Looked at before the status: a handler that ran out of memory also leaves an error status, and
  // must not pass for a badly formed document.
  if (failed_) throw std::bad_alloc();
  return status == XML_STATUS_OK;
}

Finding Walk::DictionaryPlace() const {
  if (top_level_.empty()) return {};
  // With a single top-level node there is no index 1, so that node is the nearest place to point
  // at.
  const Place place = top_level_[top_level_.size() > 1 ? 1 : 0];
  return {place.line, place.column, ""};
}

bool Walk::HasNoUsableDictionaryElement() const {
  // For an XML declaration, a document type and then the element, index 1 is the document type
  // with -1, so the shape is refused. An element with 0 attributes passes here;
  // CheckDictionaryDocument deals with it.
  return top_level_.size() < 2 || top_level_[1].element_attributes < 0 ||
         top_level_[1].element_attributes > package::kMaxDictionaryAttributes;
}

void Walk::OnStartElement(const XML_Char** attributes) {
  if (depth_ == 0) {
    Place place = Here();
    place.element_attributes = 0;
    // Expat gives names and values in turn, ended by a null: name k is at 2 * k and its value at 2
    // * k + 1.
    while (attributes[2 * place.element_attributes] != nullptr) {
      ++place.element_attributes;
    }
    top_level_.push_back(place);
  } else if (depth_ == 1) {
    // An element ends a run of text, so text after it is a new entry and gets its own warning.
    text_seen_ = false;
    OnEntry(attributes);
  }
  ++depth_;
}

// Warns about what the installer makes of one entry. For attributes word and Meaning, in that
// order, neither is exactly Word: has_word stays false and meanings becomes 2. That gives two
// warnings, one that the word is kept from before, with the hint about letter case, and one that
// only "Meaning" is stored.
void Walk::OnEntry(const XML_Char** attributes) {
  const Place here = Here();
  size_t count = 0;
  while (attributes[2 * count] != nullptr) ++count;
  if (count == 0) {
    Warn(here, "an entry without attributes is stored with " +
                   KeptBoth(word_set_, meaning_set_));
    return;
  }
  // The installer reads attributes 0 and 1 only.
  const size_t read = std::min<size_t>(count, 2);
  bool has_word = false;
  size_t meanings = 0;
  std::string word_in_other_case;
  for (size_t k = 0; k < read; ++k) {
    const std::string_view name = attributes[2 * k];
    if (name == kWord) {
      has_word = true;
    } else {
      ++meanings;
      if (SameIgnoringCase(name, std::string_view(kWord))) {
        word_in_other_case = name;
      }
    }
  }
  if (!has_word) {
    std::string message = "the entry has no Word attribute";
    if (count > 2) message += " among its first two";
    message += ", so it is stored with " + Kept(word_set_, "word");
    if (!word_in_other_case.empty()) {
      message += " (" + Quoted(word_in_other_case) +
                 " is not Word: names are compared with their letter case, so "
                 "it is read as the meaning)";
    }
    Warn(here, std::move(message));
  }
  // A name cannot occur twice in one element, so this is an entry whose one attribute is Word.
  if (meanings == 0) {
    Warn(here,
         "the entry has no meaning (an attribute not named Word), so it is "
         "stored with " +
             Kept(meaning_set_, "meaning"));
  }
  if (meanings == 2) {
    Warn(here,
         "both of the entry's first two attributes are meanings: only "
         "the second, " +
             Quoted(attributes[2]) + ", is stored");
  }
  if (count > 2) {
    Warn(here, "the entry has " + std::to_string(count) +
                   " attributes: only the first two are read, " +
                   Quoted(attributes[4]) + " and any after it are not");
  }
  // Updated last, because the warnings above speak of what earlier entries set.
  word_set_ = word_set_ || has_word;
  meaning_set_ = meaning_set_ || meanings > 0;
}

void Walk::OnCharacters(const XML_Char* s, int length) {
  // Expat may deliver one run of text in several calls; text_seen_ keeps the later pieces from
  // warning again.
  if (depth_ != 1 || in_cdata_ || text_seen_) return;
  Place place = Here();
  for (int i = 0; i < length; ++i) {
    if (!IsXmlSpace(s[i])) {
      text_seen_ = true;
      Warn(place, "text among the entries counts as an entry, stored with " +
                      KeptBoth(word_set_, meaning_set_));
      return;
    }
    // Moves the place past leading white space, so that the warning points at the first visible
    // character. The bytes stepped over are ASCII, so one byte is one column.
    if (s[i] == '\n') {
      ++place.line;
      place.column = 1;
    } else {
      ++place.column;
    }
  }
}

void Walk::OnOtherNode(const char* what) {
  if (in_document_type_) return;
  if (depth_ == 0) {
    top_level_.push_back(Here());
  } else if (depth_ == 1) {
    // The node splits the text around it into two runs, each an entry of its own.
    text_seen_ = false;
    Warn(Here(), std::string(what) +
                     " among the entries counts as an entry, stored with " +
                     KeptBoth(word_set_, meaning_set_));
  }
}

}  // namespace

void AddWarning(DocumentCheck& check, Finding finding) {
  ++check.warning_count;
  if (check.warnings.size() < kMaxKeptWarnings) {
    check.warnings.push_back(std::move(finding));
  }
}

bool ReportWarnings(const DocumentCheck& check, const std::string& source,
                    bool strict,
                    const std::function<std::string(const Finding&)>& located,
                    const std::function<void(const std::string&)>& say) {
  const std::string kind = strict ? "error: " : "warning: ";
  for (const Finding& warning : check.warnings) say(kind + located(warning));
  // With 250 warnings counted and 100 kept, 150 are reported as unshown.
  const int64_t unshown =
      check.warning_count - static_cast<int64_t>(check.warnings.size());
  if (unshown > 0) {
    say(kind + std::to_string(unshown) + " more in " + source);
  }
  // Goes by the full count. This function writes no package itself: the caller must act on false
  // and leave the output alone.
  if (strict && check.warning_count > 0) {
    say("nothing written: --strict makes the " +
        std::to_string(check.warning_count) + " warnings above errors");
    return false;
  }
  return true;
}

void CheckDictionaryAttributes(
    const package::DictionaryDescription& description, const Finding& place,
    DocumentCheck& check) {
  const auto warn = [&](std::string message) {
    AddWarning(check, {place.line, place.column, std::move(message)});
  };
  // Views into `description`, cut to attribute_count; names[i] and values[i] belong together.
  const std::span<const std::u16string> names(
      description.attribute_names.data(), description.attribute_count);
  const std::span<const std::u16string> values(
      description.attribute_values.data(), description.attribute_count);
  struct Used {
    std::u16string_view name;
    const char* without;  // what the installer does without it
  };
  const Used used[] = {
      {kDictionaryName,
       "the dictionary has no name for the installer, which will never find "
       "an installed dictionary of this name to ask about replacing it"},
      {kSourceLanguage,
       "the installer stores every word and meaning without a language"},
  };
  for (const Used& u : used) {
    bool present = false;
    // An exact comparison, as the installer's; a name that differs in letter case is still missing
    // and only earns the hint below.
    for (const std::u16string& name : names) present |= name == u.name;
    if (present) continue;
    std::string message =
        "the dictionary element has no " + ToUtf8(u.name) + " attribute";
    for (const std::u16string& name : names) {
      if (SameIgnoringCase(std::u16string_view(name), u.name)) {
        message += " (" + Quoted(ToUtf8(name)) +
                   " is not it: names are compared with their letter case)";
        break;
      }
    }
    warn(message + ": " + u.without);
  }

  // One column named twice or more, in other letter cases: the row keeps
  // the last value, and so does the installer for the name and language.
  std::vector<bool> grouped(names.size(), false);
  for (size_t i = 0; i < names.size(); ++i) {
    // Already listed with an earlier name, so each group is reported once, at its first member.
    if (grouped[i]) continue;
    std::vector<size_t> group = {i};
    for (size_t j = i + 1; j < names.size(); ++j) {
      if (SameIgnoringCase(std::u16string_view(names[i]),
                           std::u16string_view(names[j]))) {
        group.push_back(j);
        grouped[j] = true;
      }
    }
    if (group.size() < 2) continue;
    std::string listed;
    for (size_t k = 0; k < group.size(); ++k) {
      // Three names are listed as "A", "a" and "b" would be: a comma before the second, "and"
      // before the last.
      if (k > 0) listed += k + 1 == group.size() ? " and " : ", ";
      listed += Quoted(ToUtf8(names[group[k]]));
    }
    // Indices were added in rising order, so the last one is the last in the document.
    const std::u16string& kept = values[group.back()];
    std::string message = "the attributes " + listed +
                          " name the same column: the database keeps the "
                          "last one's value, " +
                          Quoted(ToUtf8(kept));
    for (const size_t k : group) {
      // An equal value loses nothing. For DictionaryName="A" dictionaryname="B", kept is "B", and
      // the message adds that the installer takes it instead of "A".
      if (values[k] == kept) continue;
      if (names[k] == kDictionaryName) {
        message +=
            ", which the installer takes for the dictionary's name "
            "instead of " +
            Quoted(ToUtf8(values[k])) + " of DictionaryName";
      } else if (names[k] == kSourceLanguage) {
        message +=
            ", which the installer stores with every word and meaning "
            "instead of " +
            Quoted(ToUtf8(values[k])) + " of SourceLanguage";
      }
    }
    warn(std::move(message));
  }

  // Each attribute on its own, as the installer would add the row, so that
  // every unknown name is named.
  const auto database = appdb::AppDatabase::CreateSampleInMemory();
  for (size_t i = 0; i < names.size(); ++i) {
    try {
      database->AddDictionaryRow(names.subspan(i, 1), values.subspan(i, 1));
    } catch (const Error& error) {
      // An unknown column is a warning, since the user's database may differ from the sample. Any
      // other failure is an error and ends the check at the first such attribute.
      if (error.code() != ErrorCode::kNoSuchColumn) {
        check.error = Finding{place.line, place.column, error.description()};
        return;
      }
      warn("the attribute " + Quoted(ToUtf8(names[i])) +
           " is not a column of the sample database's dictionaries table: "
           "the installer stops with an error on a database without such a "
           "column");
    }
  }
}

DocumentCheck CheckDictionaryDocument(std::u16string_view text) {
  DocumentCheck check;
  package::DictionaryDocument document;
  document.Load(std::u16string(text));
  Walk walk;
  // Run before the description is read, since the error path below already needs the walk's
  // places. A false result does not end the check; the verdict is the reader's.
  const bool well_formed = walk.Run(text);
  package::DictionaryDescription description;
  try {
    description = document.ReadDictionaryDescription();
  } catch (const Error& error) {
    // Only a fault of the document's shape needs a place: the reader names
    // where the text fails to parse or to be read.
    Finding place = well_formed && walk.HasNoUsableDictionaryElement()
                        ? walk.DictionaryPlace()
                        : Finding();
    place.message = error.description();
    check.error = std::move(place);
    return check;
  }
  Finding place = walk.DictionaryPlace();
  if (description.attribute_count == 0) {
    place.message =
        "the dictionary element has no attributes: the installer cannot add "
        "a dictionary row without any";
    check.error = std::move(place);
    return check;
  }
  CheckDictionaryAttributes(description, place, check);
  // Warnings may have been added before the error was met; they are dropped so that a refused
  // document carries its error alone.
  if (check.error) {
    check.warnings.clear();
    check.warning_count = 0;
    return check;
  }
  for (const Finding& warning : walk.warnings()) {
    // With 3 attribute warnings and 250 from the walk, 97 of the walk's are copied, and the count
    // below still becomes 253.
    if (check.warnings.size() == kMaxKeptWarnings) break;
    check.warnings.push_back(warning);
  }
  check.warning_count += walk.warning_count();
  return check;
}

}  // namespace korvella::pack
