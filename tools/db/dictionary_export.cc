#include "tools/db/dictionary_export.h"

#include <string>
#include <string_view>

#include "appdb/sqlite_util.h"
#include "common/error.h"
#include "common/text.h"
#include "package/dictionary_document.h"
#include "tools/pack/conversion.h"
#include "tools/pack/dictionary_writer.h"

namespace korvella::db {
namespace {

using appdb::StoredText;

// The sample schema's columns under the attribute names the installer and
// its producers use; DictionaryName and SourceLanguage are the two it reads
// by their exact spelling.
constexpr std::string_view kAttributeNames[] = {
    "DictionaryName", "SourceLanguage", "TargetLanguage", "Author",
    "Version",        "Description",    "Copyright",      "Category",
    "CreateDate",     "Website",        "Email"};
constexpr std::string_view kDictionaryName = kAttributeNames[0];
constexpr std::string_view kSourceLanguage = kAttributeNames[1];

// An ASCII name that is an XML attribute's name and needs no quoting where
// the installer puts it into SQL.
bool IsPlainName(std::string_view name) {
  const auto letter = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
  };
  if (name.empty() || !letter(name[0])) return false;
  for (const char c : name) {
    if (!letter(c) && !(c >= '0' && c <= '9')) return false;
  }
  return true;
}

// The attribute that fills `column`, or "" when none can.
std::string AttributeNameOf(const std::string& column) {
  for (const std::string_view name : kAttributeNames) {
    if (appdb::SameIdentifier(column, name)) return std::string(name);
  }
  return IsPlainName(column) ? column : "";
}

// Rows that share one way of not coming back as they are.
class Tally {
 public:
  void Add(int64_t entry) {
    if (rows_++ == 0) first_ = entry;
  }
  // Adds the warning "N meaning rows <what> (the first: entry E); <then>".
  void Report(pack::DocumentCheck& check, const std::string& what,
              const std::string& then) const {
    if (rows_ == 0) return;
    pack::AddWarning(check, {0, 0,
                             std::to_string(rows_) + " meaning rows " + what +
                                 " (the first: entry " +
                                 std::to_string(first_) + "); " + then});
  }

 private:
  int64_t rows_ = 0;
  int64_t first_ = 0;
};

// The text a package carries for `value`: valid UTF-8, NULL as "".
std::string Carried(const StoredText& value) {
  if (pack::FindInvalidUtf8(value.utf8) == std::string::npos) {
    return value.utf8;
  }
  return ToUtf8(FromUtf8(value.utf8));
}

bool IsValidUtf8(const StoredText& value) {
  return pack::FindInvalidUtf8(value.utf8) == std::string::npos;
}

// The dictionary element's attributes; what cannot come back as it is goes
// to `check`.
std::vector<pack::Attribute> Attributes(
    const std::vector<appdb::StoredColumn>& columns,
    pack::DocumentCheck& check) {
  const auto warn = [&](const appdb::StoredColumn& column,
                        const std::string& what) {
    pack::AddWarning(check, {0, 0, "the column " + column.name + " " + what});
  };
  std::vector<const appdb::StoredColumn*> ordered;
  for (const std::string_view first : {kDictionaryName, kSourceLanguage}) {
    for (const appdb::StoredColumn& column : columns) {
      if (appdb::SameIdentifier(column.name, first)) ordered.push_back(&column);
    }
  }
  for (const appdb::StoredColumn& column : columns) {
    if (!appdb::SameIdentifier(column.name, kDictionaryName) &&
        !appdb::SameIdentifier(column.name, kSourceLanguage)) {
      ordered.push_back(&column);
    }
  }

  std::vector<pack::Attribute> attributes;
  for (const appdb::StoredColumn* column : ordered) {
    if (column->value.kind == StoredText::Kind::kNull) {
      if (column->has_default) {
        warn(*column,
             "is NULL, and has a default: a new install leaves it at the "
             "default");
      }
      continue;
    }
    const std::string name = AttributeNameOf(column->name);
    if (name.empty()) {
      warn(*column,
           "is left out: its name is not one an attribute can have (ASCII "
           "letters, digits and underscores)");
      continue;
    }
    if (attributes.size() ==
        static_cast<size_t>(package::kMaxDictionaryAttributes)) {
      warn(*column, "is left out: a dictionary element holds at most " +
                        std::to_string(package::kMaxDictionaryAttributes) +
                        " attributes");
      continue;
    }
    if (column->value.kind == StoredText::Kind::kOther) {
      warn(*column,
           "holds a number or a blob; the package carries its text, which a "
           "new install stores as the column's type makes of it");
    }
    if (!IsValidUtf8(column->value)) {
      warn(*column,
           "holds text that is not valid UTF-8; the package has U+FFFD "
           "in place of each faulty sequence");
    }
    attributes.push_back({name, Carried(column->value)});
  }
  if (attributes.empty()) {
    pack::AddWarning(
        check, {0, 0,
                "every column of the dictionary's row is NULL; the package "
                "has an empty DictionaryName (an element without attributes "
                "cannot be installed), which a new install stores as empty "
                "text"});
    attributes.push_back({std::string(kDictionaryName), ""});
  }
  return attributes;
}

// The dictionary's meaning rows as entries, tallying what cannot come back
// as it is.
class MeaningSource : public pack::EntrySource {
 public:
  MeaningSource(appdb::DictionaryReader& reader, std::string language)
      : reader_(reader), language_(std::move(language)) {}

  bool Next(pack::SourceEntry& entry) override {
    in_entry_ = false;
    if (!reader_.NextMeaning(row_)) return false;
    entry.line = static_cast<uint64_t>(++entries_);
    entry.word = Take(row_.word, word_);
    entry.meaning = Take(row_.meaning, meaning_);
    if (row_.language.kind != StoredText::Kind::kText ||
        row_.language.utf8 != language_) {
      language_differs_.Add(entries_);
    }
    if (!row_.wordfunction_zero) wordfunction_.Add(entries_);
    if (row_.other_columns_set) other_columns_.Add(entries_);
    in_entry_ = true;
    return true;
  }

  int64_t entries() const { return entries_; }
  // Whether the entry last given is being written.
  bool InEntry() const { return in_entry_; }

  double Progress() const override {
    const int64_t total = reader_.summary().meaning_rows;
    return total > 0 ? static_cast<double>(entries_) / total : 1;
  }

  void Report(pack::DocumentCheck& check) const {
    ReportText(check, word_, "word", "word");
    ReportText(check, meaning_, "wordmeaning", "meaning");
    language_differs_.Report(
        check,
        "have another language than the dictionary's source language \"" +
            language_ + "\"",
        "a new install stores that source language in every row");
    wordfunction_.Report(check, "have a wordfunction other than 0",
                         "a new install stores 0");
    std::string others;
    for (const std::string& name : reader_.other_meaning_columns()) {
      others += (others.empty() ? "" : ", ") + name;
    }
    other_columns_.Report(
        check,
        "hold values in columns a package does not carry (" + others + ")",
        "a new install leaves them NULL, or at their defaults");
  }

 private:
  struct Tallies {
    Tally null;
    Tally other;
    Tally invalid;
  };

  // `column` is where the entry's `what` is stored.
  static void ReportText(pack::DocumentCheck& check, const Tallies& tallies,
                         const std::string& column, const std::string& what) {
    tallies.null.Report(check, "have a NULL " + column,
                        "the package has an empty " + what +
                            ", which a new install stores as empty text");
    tallies.other.Report(check, "hold a number or a blob in " + column,
                         "the package carries its text, which a new install "
                         "stores as text");
    tallies.invalid.Report(
        check, "hold text in " + column + " that is not valid UTF-8",
        "the package has U+FFFD in place of each faulty sequence");
  }

  std::string Take(const StoredText& value, Tallies& tallies) {
    if (value.kind == StoredText::Kind::kNull) tallies.null.Add(entries_);
    if (value.kind == StoredText::Kind::kOther) tallies.other.Add(entries_);
    if (!IsValidUtf8(value)) tallies.invalid.Add(entries_);
    return Carried(value);
  }

  appdb::DictionaryReader& reader_;
  const std::string language_;
  appdb::StoredMeaning row_;
  int64_t entries_ = 0;
  bool in_entry_ = false;
  Tallies word_;
  Tallies meaning_;
  Tally language_differs_;
  Tally wordfunction_;
  Tally other_columns_;
};

// Adds the warnings of `from` after those of `to`, counting those `from`
// did not keep.
void Append(const pack::DocumentCheck& from, pack::DocumentCheck& to) {
  for (const pack::Finding& finding : from.warnings) {
    pack::AddWarning(to, finding);
  }
  to.warning_count +=
      from.warning_count - static_cast<int64_t>(from.warnings.size());
  if (from.error && !to.error) to.error = from.error;
}

}  // namespace

std::vector<uint8_t> ExportDictionary(appdb::DictionaryReader& reader,
                                      const package::PackageOptions& options,
                                      const package::KeyTexts& keys,
                                      pack::DocumentCheck& check) {
  // What cannot come back as it is comes first, before the converter's
  // warnings of single entries can fill the warnings kept.
  pack::DocumentCheck round_trip;
  const std::vector<pack::Attribute> attributes =
      Attributes(reader.columns(), round_trip);
  std::string language;
  for (const pack::Attribute& attribute : attributes) {
    if (attribute.name == kSourceLanguage) language = attribute.value;
  }
  MeaningSource source(reader, language);
  // About what the text of an entry and its markup take.
  constexpr uint64_t kBytesPerEntry = 64;
  const uint64_t unit =
      options.encoding == package::TextEncoding::kUtf16Le ? 2 : 1;
  pack::DocumentCheck written;
  std::vector<uint8_t> bytes;
  try {
    bytes = pack::ConvertToPackage(
        source, attributes, options, keys,
        unit * kBytesPerEntry *
            static_cast<uint64_t>(reader.summary().meaning_rows),
        written, nullptr);
  } catch (const Error& error) {
    // Writing an entry failed (a character the code page cannot hold): the
    // writer names the place as a source file's line, which here is the
    // entry's number.
    if (!source.InEntry()) throw;
    throw error.WithContext("at the dictionary's entry " +
                            std::to_string(source.entries()));
  }
  source.Report(round_trip);
  Append(round_trip, check);
  Append(written, check);
  return bytes;
}

}  // namespace korvella::db
