// Writing an installed dictionary back out as a package, and saying what of
// it a package cannot carry.
#pragma once

#include <cstdint>
#include <vector>

#include "appdb/dictionary_admin.h"
#include "package/package_builder.h"
#include "tools/pack/document_check.h"

namespace korvella::db {

// The package of the dictionary that `reader` reads, built as korvella-pack
// builds one (ConvertToPackage) with `options` and `keys`: the dictionary
// row's columns that are not NULL as the dictionary element's attributes
// (DictionaryName and SourceLanguage first, then in the table's order; a
// column of the sample schema under the attribute name that the installer
// reads, such as DictionaryName for dictionaryname, any other under its own
// name), then its meaning rows in stored order, each as an entry of its word
// and its meaning.
// Whatever installing the package into an empty database would store
// otherwise than the rows read is a warning in `check` (line 0, or the
// entry's number from 1): a column left out (more than 11 that are not NULL,
// or a name no attribute can have), a NULL column that has a default, a
// value that is not text or not valid UTF-8, a NULL word or meaning, a
// meaning row whose language is not the dictionary's source language, whose
// wordfunction is not 0 or which holds a value in a column of wordmeaning
// that the installer never fills; and korvella-pack's own warnings (an
// empty word or meaning, a character no XML document may hold, an attribute
// the sample schema lacks). The id, which the new database chooses, and the
// word rows, which belong to no dictionary and which the install adds one
// per entry, are not the package's to carry.
// Raises Error as PackageWriter, DictionaryWriter and `reader` raise.
std::vector<uint8_t> ExportDictionary(appdb::DictionaryReader& reader,
                                      const package::PackageOptions& options,
                                      const package::KeyTexts& keys,
                                      pack::DocumentCheck& check);

}  // namespace korvella::db
