// korvella-pack's conversions: a dictd dictionary or a tab-separated list
// into a package, streamed entry by entry.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "package/package_builder.h"
#include "tools/pack/dictionary_writer.h"
#include "tools/pack/document_check.h"

namespace korvella::pack {

// The two language codes of a file name of the form ...-xxx-yyy.ext (each
// of 2 or 3 lower-case ASCII letters, the last two parts of the name before
// its extension, or before ".dict.dz"), as in "freedict-deu-eng.index" or
// "de-en.tsv"; none otherwise.
std::optional<std::pair<std::string, std::string>> LanguagesOfFileName(
    const std::string& path);

// The dictionary element's attributes: `described` (what the source says of
// itself, in its order; a DictionaryName of `fallback_name` when it gives
// none), then SourceLanguage and TargetLanguage from the file name where
// `described` has none, then `given` (the options): a given attribute
// replaces the one of the same name in any letter case, keeping its place
// and spelling, or is added after the others; a given empty value removes
// the attribute. DictionaryName, where there is one, comes first.
std::vector<Attribute> DictionaryAttributes(
    std::vector<Attribute> described, const std::string& path,
    const std::string& fallback_name, const std::vector<Attribute>& given);

// Called with what the conversion is doing and how far it is (0 to 1);
// returns true when the user asked to cancel.
using ProgressReport =
    std::function<bool(const std::u16string& status, double fraction)>;

// Raised when a ProgressReport asked to cancel.
struct Cancelled {};

// Writes the dictionary with `attributes` and the entries of `source` into
// a new package, reporting progress every few thousand entries; warnings go
// to `check`. `size_hint`: about how many bytes of text the package will
// hold (room asked for ahead). Returns the package.
// Raises what PackageWriter, DictionaryWriter and `source` raise; Cancelled.
std::vector<uint8_t> ConvertToPackage(EntrySource& source,
                                      const std::vector<Attribute>& attributes,
                                      const package::PackageOptions& options,
                                      const package::KeyTexts& keys,
                                      uint64_t size_hint, DocumentCheck& check,
                                      const ProgressReport& progress);

}  // namespace korvella::pack
