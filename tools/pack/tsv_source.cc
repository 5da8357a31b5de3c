/*
 * Turns tab-separated text into entries, one for each call of Next. Each line comes through
 * NextLine, which strips the mark and line end and checks the encoding, whether Next asks for it
 * or ReadQuoted does in the middle of a cell. ReadQuoted may replace the caller's current line, so
 * the position it returns belongs to the new line, not the one the cell began on.
 */
#include "tools/pack/tsv_source.h"

#include "common/error.h"

namespace korvella::pack {
namespace {

constexpr std::string_view kUtf8Mark = "\xEF\xBB\xBF";
constexpr std::string_view kUtf16Mark = "\xFF\xFE";

// Appends the cell text `raw`, not quoted, to `cell` with its escapes read.
void AppendUnquoted(std::string_view raw, std::string& cell) {
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '\\' && i + 1 < raw.size()) {
      const char next = raw[i + 1];
      const char meant = next == 't'    ? '\t'
                         : next == 'n'  ? '\n'
                         : next == 'r'  ? '\r'
                         : next == '\\' ? '\\'
                                        : 0;
      // Stepping over both characters keeps an escaped backslash from starting another escape: two
      // backslashes and a t give a backslash and a t, not a tab.
      if (meant != 0) {
        cell += meant;
        ++i;
        continue;
      }
    }
    cell += raw[i];
  }
}

}  // namespace

TsvFile::TsvFile(const std::string& path, bool header, DocumentCheck& check)
    : file_(path), lines_(file_), header_(header), check_(check) {}

void TsvFile::Fail(uint64_t line, const std::string& what) const {
  throw Error(ErrorCode::kBadDocument,
              "line " + std::to_string(line) + ": " + what);
}

bool TsvFile::NextLine(std::string_view& line) {
  if (!lines_.Next(line)) return false;
  if (lines_.line_number() == 1) {
    if (line.starts_with(kUtf16Mark)) {
      Fail(1,
           "the file is UTF-16 (it starts with FF FE); save it as UTF-8 "
           "text");
    }
    // Left in place, the mark would join the first cell and hide a quote that opens it.
    if (line.starts_with(kUtf8Mark)) line.remove_prefix(kUtf8Mark.size());
  }
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  const size_t bad = FindInvalidUtf8(line);
  if (bad != std::string_view::npos) {
    Fail(lines_.line_number(),
         "not UTF-8 (byte " + std::to_string(bad + 1) + " of the line)");
  }
  return true;
}

size_t TsvFile::ReadQuoted(std::string_view& line, size_t at,
                           std::string& cell) {
  // NextLine moves the line number on, so the cell's first line is kept for the error.
  const uint64_t first_line = lines_.line_number();
  ++at;  // the opening quote
  while (true) {
    const size_t quote = line.find('"', at);
    if (quote == std::string_view::npos) {
      cell += line.substr(at);
      cell += '\n';
      if (!NextLine(line)) {
        Fail(first_line,
             "the quoted cell that starts here has no closing quote");
      }
      at = 0;
      continue;
    }
    cell += line.substr(at, quote - at);
    // A doubled quote is tested before the closing one: "a ""b""" reads as a "b", its last quote
    // closing the cell.
    if (quote + 1 < line.size() && line[quote + 1] == '"') {
      cell += '"';
      at = quote + 2;
      continue;
    }
    if (quote + 1 < line.size() && line[quote + 1] != '\t') {
      Fail(lines_.line_number(),
           "text follows the closing quote of a quoted cell");
    }
    return quote + 1;
  }
}

bool TsvFile::Next(SourceEntry& entry) {
  std::string_view line;
  while (NextLine(line)) {
    if (line.empty()) continue;
    if (header_) {
      header_ = false;
      continue;
    }
    // Set before the cells are read, so an entry that spans lines carries its first line's number.
    entry.line = lines_.line_number();
    entry.word.clear();
    entry.meaning.clear();
    std::string* cell = &entry.word;
    size_t at = 0;
    bool has_tab = false;
    while (true) {
      if (at < line.size() && line[at] == '"') {
        at = ReadQuoted(line, at, *cell);
      } else {
        // With no tab left, the cell runs to the line's end. After a final tab, `at` equals the
        // size and the cell is empty, so a word and a tab alone still make an entry.
        const size_t tab = std::min(line.find('\t', at), line.size());
        AppendUnquoted(line.substr(at, tab - at), *cell);
        at = tab;
      }
      if (at >= line.size()) break;
      ++at;  // the tab
      // The first tab only switches from word to meaning; later ones are kept as text.
      if (has_tab) entry.meaning += '\t';
      has_tab = true;
      cell = &entry.meaning;
    }
    if (!has_tab) {
      AddWarning(check_, {entry.line, 0,
                          "the line has no tab between a word and a "
                          "meaning; it is skipped"});
      continue;
    }
    return true;
  }
  return false;
}

double TsvFile::Progress() const {
  // An empty file counts as finished, which also avoids dividing by zero.
  return file_.size() == 0 ? 1
                           : static_cast<double>(lines_.offset()) /
                                 static_cast<double>(file_.size());
}

}  // namespace korvella::pack
