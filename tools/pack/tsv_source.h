// Reading a tab-separated word list, as spreadsheets and databases export
// one: UTF-8, a line an entry, the word, a tab, the meaning.
#pragma once

#include <cstdint>
#include <string>

#include "tools/pack/dictionary_writer.h"
#include "tools/pack/document_check.h"
#include "tools/pack/input_file.h"

namespace korvella::pack {

// The entries of a tab-separated file:
// - A UTF-8 mark at the file's start is dropped; a file that starts with a
//   UTF-16 mark is refused, as every byte that is not UTF-8 is.
// - Lines end with LF or CR LF; an empty line is skipped.
// - With `header`, the first line that is not empty names the columns and
//   is skipped.
// - A line is cells separated by tabs: the first cell is the word, the
//   others, joined by tabs, are the meaning. A line without a tab is no
//   entry: a warning (at its line) skips it.
// - A cell that starts with a double quote is quoted, as a spreadsheet
//   writes a cell that holds a tab, a line break or a double quote: it runs
//   to the next double quote that a tab or the line's end follows, may span
//   lines (each line break in it is an LF), and holds "" for ".
// - In a cell that is not quoted, \t, \n, \r and \\ stand for a tab, a line
//   feed, a carriage return and a backslash, as in the tab-separated
//   exports of databases; a backslash before anything else is kept.
// Next raises Error(kBadDocument) naming the line: text that
// is not UTF-8, a quoted cell without its closing quote, or with text
// between its closing quote and the next tab.
class TsvFile : public EntrySource {
 public:
  // Raises Error as InputFile's constructor does.
  TsvFile(const std::string& path, bool header, DocumentCheck& check);

  bool Next(SourceEntry& entry) override;
  double Progress() const override;

 private:
  [[noreturn]] void Fail(uint64_t line, const std::string& what) const;
  // Appends the quoted cell that starts at line[at] (its opening quote) to
  // `cell`, reading more lines as it needs; returns where it ends in the
  // line now current.
  size_t ReadQuoted(std::string_view& line, size_t at, std::string& cell);
  bool NextLine(std::string_view& line);

  InputFile file_;
  LineReader lines_;
  bool header_;
  DocumentCheck& check_;
};

}  // namespace korvella::pack
