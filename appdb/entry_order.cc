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
           std::any_of(varying.begin(), varying.end(),
                       [&](const char* name) { return SameIdentifier(key.column, name); });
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
