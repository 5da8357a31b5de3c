#include "appdb/entry_order.h"

#include <sqlcipher/sqlite3.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "appdb/app_database.h"
#include "appdb/sqlite_util.h"

namespace korvella::appdb {
namespace {

constexpr char kOperation[] = "reading the schema of the entry tables";

// One key column of an index: its table column (empty for an expression)
// and its collation.
struct KeyColumn {
  std::string column;
  std::string collation;
};

struct Index {
  bool unique = false;
  std::vector<KeyColumn> key;
};

std::vector<Index> ReadIndexes(sqlite3* db, const char* table) {
  std::vector<std::pair<std::string, bool>> names;
  Statement list(db, std::string("PRAGMA index_list(") + table + ")",
                 kOperation);
  while (list.Step()) {
    names.emplace_back(list.ColumnText(1), list.ColumnInt64(2) != 0);
  }
  std::vector<Index> indexes;
  for (const auto& [name, unique] : names) {
    Index index;
    index.unique = unique;
    Statement info(db, "PRAGMA index_xinfo(" + QuoteIdentifier(name) + ")",
                   kOperation);
    while (info.Step()) {
      if (info.ColumnInt64(5) == 0) continue;  // not part of the key
      const int64_t column = info.ColumnInt64(1);
      // -1 is the rowid, -2 an expression: neither is a column we write.
      index.key.push_back({column >= 0 ? info.ColumnText(2) : std::string(),
                           info.ColumnText(4)});
    }
    indexes.push_back(std::move(index));
  }
  return indexes;
}

// SQLite's affinity rule on the declared type: only TEXT and BLOB affinity
// keep a word as the text bound, so that equal texts are equal values.
bool KeepsText(std::string type) {
  std::transform(type.begin(), type.end(), type.begin(),
                 [](unsigned char c) { return std::toupper(c); });
  if (type.find("INT") != std::string::npos) return false;
  if (type.find("CHAR") != std::string::npos ||
      type.find("CLOB") != std::string::npos ||
      type.find("TEXT") != std::string::npos) {
    return true;
  }
  return type.empty() || type.find("BLOB") != std::string::npos;
}

// A quoted identifier or string among Tokens: never a keyword.
constexpr char kQuoted[] = "'";

bool IsWordChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         (c >= '0' && c <= '9') || c == '_' || c == '$' ||
         static_cast<unsigned char>(c) >= 0x80;
}

// The words and punctuation of SQL text as SQLite reads it: a bare word
// upper-cased, each quoted identifier or string as kQuoted, comments and
// white space dropped.
std::vector<std::string> Tokens(std::string_view sql) {
  constexpr size_t kEnd = std::string_view::npos;
  std::vector<std::string> tokens;
  size_t i = 0;
  while (i < sql.size()) {
    const char c = sql[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f') {
      ++i;
    } else if (sql.substr(i, 2) == "--") {
      i = sql.find('\n', i);
    } else if (sql.substr(i, 2) == "/*") {
      i = sql.find("*/", i + 2);
      if (i != kEnd) i += 2;
    } else if (c == '\'' || c == '"' || c == '`' || c == '[') {
      const char close = c == '[' ? ']' : c;
      size_t end = i + 1;
      for (;; ++end) {
        end = sql.find(close, end);
        // Within quotes a doubled quote stands for one.
        if (end == kEnd || close == ']' || end + 1 == sql.size() ||
            sql[end + 1] != close) {
          break;
        }
        ++end;
      }
      tokens.emplace_back(kQuoted);
      i = end == kEnd ? kEnd : end + 1;
    } else if (IsWordChar(c)) {
      size_t end = i;
      while (end < sql.size() && IsWordChar(sql[end])) ++end;
      std::string word(sql.substr(i, end - i));
      for (char& w : word) {
        if (w >= 'a' && w <= 'z') w = static_cast<char>(w - 'a' + 'A');
      }
      tokens.push_back(std::move(word));
      i = end;
    } else {
      tokens.emplace_back(1, c);
      ++i;
    }
  }
  return tokens;
}

// Whether the ON CONFLICT clause at tokens[on] belongs to a UNIQUE or
// PRIMARY KEY constraint: "PRIMARY KEY [ASC|DESC]", "UNIQUE" or either with
// a column list before it. A clause of NOT NULL or CHECK resolves no
// conflict between two rows; anything not recognised counts as one that
// does.
bool ResolvesUniqueness(const std::vector<std::string>& tokens, size_t on) {
  size_t k = on;
  if (k > 0 && (tokens[k - 1] == "ASC" || tokens[k - 1] == "DESC")) --k;
  if (k > 0 && tokens[k - 1] == ")") {
    int depth = 0;
    while (k > 0) {
      --k;
      if (tokens[k] == ")") {
        ++depth;
      } else if (tokens[k] == "(" && --depth == 0) {
        break;
      }
    }
  }
  return k == 0 || (tokens[k - 1] != "NULL" && tokens[k - 1] != "CHECK");
}

// How the table's UNIQUE and PRIMARY KEY constraints resolve a conflict
// with a row already there, as its CREATE TABLE statement says: the only
// place SQLite keeps it (CREATE INDEX takes no conflict clause).
struct UniqueConflicts {
  bool replace = false;
  bool ignore = false;
  // Any conflict clause at all, of any constraint.
  bool any_clause = false;
  // An ordinary table: no view, no virtual table.
  bool ordinary = false;
};

UniqueConflicts ReadUniqueConflicts(sqlite3* db, const char* table) {
  Statement definition(db,
                       "SELECT sql FROM sqlite_master WHERE type = 'table' "
                       "AND name = ?1 COLLATE NOCASE",
                       kOperation);
  definition.BindText(1, std::string_view(table));
  UniqueConflicts conflicts;
  if (!definition.Step()) return conflicts;
  const std::vector<std::string> tokens = Tokens(definition.ColumnText(0));
  conflicts.ordinary = tokens.size() > 1 && tokens[1] == "TABLE";
  for (size_t i = 0; i + 2 < tokens.size(); ++i) {
    if (tokens[i] != "ON" || tokens[i + 1] != "CONFLICT") continue;
    conflicts.any_clause = true;
    if (!ResolvesUniqueness(tokens, i)) continue;
    if (tokens[i + 2] == "REPLACE") conflicts.replace = true;
    if (tokens[i + 2] == "IGNORE") conflicts.ignore = true;
  }
  return conflicts;
}

std::optional<RowOrder> OrderOfCollation(const std::string& collation) {
  if (SameIdentifier(collation, "BINARY")) return RowOrder::kWordBinary;
  if (SameIdentifier(collation, "NOCASE")) return RowOrder::kWordNoCase;
  if (SameIdentifier(collation, "RTRIM")) return RowOrder::kWordRtrim;
  return std::nullopt;
}

// `varying` names the table's columns that differ from entry to entry; the
// word is one of them.
RowOrder ChooseOrder(sqlite3* db, const char* table,
                     const std::vector<const char*>& varying) {
  const auto is_varying = [&](const KeyColumn& key) {
    return key.column.empty() ||
           std::any_of(varying.begin(), varying.end(), [&](const char* name) {
             return SameIdentifier(key.column, name);
           });
  };
  {
    Statement triggers(db,
                       "SELECT count(*) FROM sqlite_master WHERE type = "
                       "'trigger' AND tbl_name = ?1 COLLATE NOCASE",
                       kOperation);
    triggers.BindText(1, std::string_view(table));
    triggers.Step();
    // A trigger may do anything with a row, in an order of its own.
    if (triggers.ColumnInt64(0) != 0) return RowOrder::kDocument;
  }
  {
    // A row that replaces another deletes it, so a later entry's row written
    // before a cancel would take an earlier entry's row with it. A clause
    // that ignores a row settles a conflict silently as well: such a table
    // is written in document order too, which keeps the earlier row whatever
    // the constraint holds.
    const UniqueConflicts conflicts = ReadUniqueConflicts(db, table);
    if (conflicts.replace || conflicts.ignore) return RowOrder::kDocument;
  }
  {
    // Without rowids, the rows cannot be numbered in document order.
    sqlite3_stmt* probe = nullptr;
    const int rc = sqlite3_prepare_v2(
        db, (std::string("SELECT rowid FROM ") + table).c_str(), -1, &probe,
        nullptr);
    sqlite3_finalize(probe);
    if (rc != SQLITE_OK) return RowOrder::kDocument;
  }
  bool word_keeps_text = false;
  {
    Statement columns(db, std::string("PRAGMA table_info(") + table + ")",
                      kOperation);
    while (columns.Step()) {
      if (SameIdentifier(columns.ColumnText(1), "word")) {
        word_keeps_text = KeepsText(columns.ColumnText(2));
      }
    }
  }
  if (!word_keeps_text) return RowOrder::kDocument;

  const std::vector<Index> indexes = ReadIndexes(db, table);
  // The first index whose leading varying column is the word sets the order.
  std::optional<std::string> collation;
  for (const Index& index : indexes) {
    const auto leading =
        std::find_if(index.key.begin(), index.key.end(), is_varying);
    if (leading != index.key.end() && SameIdentifier(leading->column, "word")) {
      collation = leading->collation;
      break;
    }
  }
  if (!collation) return RowOrder::kDocument;
  const std::optional<RowOrder> order = OrderOfCollation(*collation);
  if (!order) return RowOrder::kDocument;
  // Two entries a unique index finds equal must then have equal words, so
  // that they keep their document order and the later one is refused.
  for (const Index& index : indexes) {
    if (!index.unique) continue;
    const bool holds_word = std::any_of(
        index.key.begin(), index.key.end(), [&](const KeyColumn& key) {
          return SameIdentifier(key.column, "word") &&
                 (SameIdentifier(key.collation, "BINARY") ||
                  SameIdentifier(key.collation, collation->c_str()));
        });
    const bool has_expression =
        std::any_of(index.key.begin(), index.key.end(),
                    [](const KeyColumn& key) { return key.column.empty(); });
    if (!holds_word || has_expression) return RowOrder::kDocument;
  }
  return *order;
}

char16_t Folded(char16_t c) {
  return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c - u'A' + u'a') : c;
}

std::u16string_view WithoutTrailingSpaces(std::u16string_view text) {
  while (!text.empty() && text.back() == u' ') text.remove_suffix(1);
  return text;
}

}  // namespace

EntryOrder InspectEntryOrder(AppDatabase& database) {
  sqlite3* db = database.handle();
  EntryOrder order;
  // The columns every entry writes alike (language, dictionary, constants)
  // and those it leaves to their defaults are not listed as varying.
  order.words = ChooseOrder(db, "words", {"word"});
  order.meanings = ChooseOrder(db, "wordmeaning", {"word", "wordmeaning"});
  return order;
}

ReplacingTables InspectReplacingTables(AppDatabase& database) {
  sqlite3* db = database.handle();
  return {ReadUniqueConflicts(db, "words").replace,
          ReadUniqueConflicts(db, "wordmeaning").replace};
}

RowsAtOnce InspectRowsAtOnce(AppDatabase& database) {
  sqlite3* db = database.handle();
  Statement triggers(db,
                     "SELECT count(*) FROM sqlite_master WHERE type = "
                     "'trigger' AND (tbl_name = 'words' COLLATE NOCASE OR "
                     "tbl_name = 'wordmeaning' COLLATE NOCASE)",
                     kOperation);
  triggers.Step();
  if (triggers.ColumnInt64(0) != 0) return {};
  const auto at_once = [&](const char* table, bool meanings) {
    const UniqueConflicts conflicts = ReadUniqueConflicts(db, table);
    return conflicts.ordinary && !conflicts.any_clause &&
           !database.RowsAtOnceAreChecked(meanings);
  };
  return {at_once("words", false), at_once("wordmeaning", true)};
}

int CompareWords(RowOrder order, std::u16string_view a, std::u16string_view b) {
  switch (order) {
    case RowOrder::kWordNoCase: {
      const size_t n = std::min(a.size(), b.size());
      for (size_t i = 0; i < n; ++i) {
        const char16_t x = Folded(a[i]), y = Folded(b[i]);
        if (x != y) return x < y ? -1 : 1;
      }
      return a.size() == b.size() ? 0 : a.size() < b.size() ? -1 : 1;
    }
    case RowOrder::kWordRtrim:
      a = WithoutTrailingSpaces(a);
      b = WithoutTrailingSpaces(b);
      break;
    default:
      break;
  }
  return a.compare(b);
}

}  // namespace korvella::appdb
