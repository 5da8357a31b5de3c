// The installer's whole job: one package into the open application database.
#pragma once

#include <cstdint>
#include <string>

#include "appdb/app_database.h"
#include "importer/toolkit.h"
#include "package/package_reader.h"

namespace korvella::importer {

// The settings an import takes (the installer reads them with its others).
struct ImportSettings {
  std::string database_password;  // a secret: never print or log it
  package::KeyTexts key_texts;
  int code_page = 1252;
};

struct ImportRequest {
  std::string package_path;   // as PackagePathFromArguments gives it
  std::string database_path;  // the file `database` was opened from
  const ImportSettings* settings = nullptr;
  appdb::AppDatabase* database = nullptr;  // open; the sequence closes it
};

struct ImportResult {
  int exit_code = 0;  // one of exit_codes.h
  std::u16string dictionary_name;
  int64_t entries_read = 0;
  int64_t word_rows = 0;  // stored and still there
  int64_t meaning_rows = 0;
  int64_t refused_rows = 0;  // word and meaning rows the database refused
  // Word and meaning rows a conflict clause (or a trigger) dropped, and
  // those a later row replaced: appdb::RowCounts.
  int64_t ignored_rows = 0;
  int64_t replaced_rows = 0;
  bool compacted = false;
};

// Runs the import through `toolkit` only: reads the package, asks before
// replacing a dictionary of the same name, writes the dictionary and its
// entries, closes and compacts the database. Never raises: a failure is
// reported through the toolkit and gives kExitFailed; a cancel handled at a
// yield commits what was written and gives kExitCancelled, with a "Notice"
// of what stays once the entries have begun.
ImportResult RunImportSequence(Toolkit& toolkit, const ImportRequest& request);

// One line that sums up a finished import, for the terminal.
std::string Summary(const ImportResult& result);

}  // namespace korvella::importer
