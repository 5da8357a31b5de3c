/*
 * Tests reading word lists of tab-separated cells. Each case's text is written to a file and read
 * to its end, which yields the entries with their line numbers and a check holding the warnings. A
 * line without a tab is skipped with a warning and reading goes on, while bad encoding or quoting
 * ends it with an error that names the line.
 */
#include "tools/pack/tsv_source.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/error.h"
#include "tests/support/program.h"

namespace korvella::pack {
namespace {

std::string WriteTsv(const std::string& text) {
  // One folder and one file name serve all cases, so a call replaces the text of the one before.
  static const std::filesystem::path folder =
      testing_support::ScratchFolder("tsv_");
  const std::string path = (folder / "list.tsv").string();
  testing_support::WriteFile(path, text);
  return path;
}

struct Read {
  std::vector<SourceEntry> entries;
  DocumentCheck check;
};

Read ReadAll(const std::string& text, bool header) {
  Read read;
  TsvFile file(WriteTsv(text), header, read.check);
  SourceEntry entry;
  while (file.Next(entry)) read.entries.push_back(entry);
  // Checked after a complete read; an error in the file leaves the function before this.
  EXPECT_EQ(file.Progress(), 1);
  return read;
}

TEST(TsvFileTest, ReadsWhatSpreadsheetsAndDatabasesExport) {
  struct Case {
    const char* what;
    std::string text;
    bool header;
    // word, meaning, line
    std::vector<std::tuple<std::string, std::string, uint64_t>> entries;
    std::vector<uint64_t> warned_lines = {};
  };
  const Case cases[] = {
      {"LF lines, the last one without",
       "a\tb\nc\td",
       false,
       {{"a", "b", 1}, {"c", "d", 2}}},
      {"CR LF lines, a UTF-8 mark, empty lines",
       "\xEF\xBB\xBF"
       "a\tb\r\n\r\n\nc\td\r\n",
       false,
       {{"a", "b", 1}, {"c", "d", 4}}},
      {"a header line, after an empty one",
       "\nWord\tMeaning\na\tb\n",
       true,
       {{"a", "b", 3}}},
      {"a header line is an entry without --header",
       "Word\tMeaning\n",
       false,
       {{"Word", "Meaning", 1}}},
      {"escapes in cells not quoted",
       "a\\tb\\\\\tx\\ny\\rz\\q\\\n",
       false,
       {{"a\tb\\", "x\ny\rz\\q\\", 1}}},
      {"more cells: the meaning is the rest, tabs kept",
       "a\tb\tc\t\n",
       false,
       {{"a", "b\tc\t", 1}}},
      {"quoted cells, as a spreadsheet writes them",
       "\"a\tb\"\t\"x \"\"y\"\"\nz\r\nw\"\n\"q\"\tr\"s\"\n",
       false,
       {{"a\tb", "x \"y\"\nz\nw", 1}, {"q", "r\"s\"", 4}}},
      {"an empty word or meaning stays an entry",
       "\tb\na\t\n",
       false,
       {{"", "b", 1}, {"a", "", 2}}},
      {"a line without a tab is skipped with a warning",
       "a\tb\nno tab\nc\td\n",
       false,
       {{"a", "b", 1}, {"c", "d", 3}},
       {2}},
      {"a blank line is no empty line",
       "a\tb\n \n",
       false,
       {{"a", "b", 1}},
       {2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Read read = ReadAll(c.text, c.header);
    ASSERT_EQ(read.entries.size(), c.entries.size());
    for (size_t i = 0; i < c.entries.size(); ++i) {
      EXPECT_EQ(read.entries[i].word, std::get<0>(c.entries[i])) << i;
      EXPECT_EQ(read.entries[i].meaning, std::get<1>(c.entries[i])) << i;
      EXPECT_EQ(read.entries[i].line, std::get<2>(c.entries[i])) << i;
    }
    std::vector<uint64_t> warned;
    for (const Finding& warning : read.check.warnings) {
      warned.push_back(warning.line);
      EXPECT_EQ(warning.message,
                "the line has no tab between a word and a meaning; it is "
                "skipped");
    }
    EXPECT_EQ(warned, c.warned_lines);
  }
}

TEST(TsvFileTest, TextItCannotReadIsAnErrorAtItsLine) {
  struct Case {
    std::string text;
    std::string says;
  };
  const Case cases[] = {
      {"a\tb\nc\t\xC3(\n", "line 2: not UTF-8 (byte 3 of the line)"},
      {"a\t\xED\xA0\x80\n", "line 1: not UTF-8 (byte 3 of the line)"},
      {std::string("\xFF\xFE"
                   "a\0\t\0",
                   6),
       "line 1: the file is UTF-16"},
      {"a\tb\n\"open\tc\nd\n",
       "line 2: the quoted cell that starts here has no closing quote"},
      {"\"a\"b\tc\n", "line 1: text follows the closing quote"},
  };
  for (const Case& c : cases) {
    try {
      ReadAll(c.text, false);
      ADD_FAILURE() << c.says << ": no error";
    } catch (const Error& error) {
      EXPECT_EQ(error.code(), ErrorCode::kBadDocument);
      EXPECT_NE(error.description().find(c.says), std::string::npos)
          << error.description();
    }
  }
}

}  // namespace
}  // namespace korvella::pack
