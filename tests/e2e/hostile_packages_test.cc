// The real installer on packages made to break it: each run ends with a clear
// error or a correct import, never a crash or a hang, and leaves the database
// whole with nothing changed by a failed run.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/e2e/e2e_support.h"

namespace korvella::e2e {
namespace {

// Runs the installer on a table of malformed, oversized or misleading packages and checks what
// each run leaves in the database. Small builders make the XML text or a special file; each case
// pairs such a package with an expected exit code and either a piece of the error report or the
// rows it should add. One dictionary is installed first and the resulting database is copied. The
// loop puts that copy back before each run, so no case sees the effects of another, and row
// snapshots taken before the loop are what the results are compared with.
std::string Head(const std::string& name) {
  return "<?xml version=\"1.0\"?><Dictionary DictionaryName=\"" + name +
         "\" SourceLanguage=\"fr\">";
}

constexpr char kTail[] = "</Dictionary>";

// Gives " a0=\"0\" a1=\"1\"" for a count of 2. The names must differ, since XML forbids the same
// attribute twice in one element, and the leading space lets the result follow a tag name or
// another attribute directly.
std::string Attributes(int count) {
  std::string attributes;
  for (int i = 0; i < count; ++i) {
    attributes += " a" + std::to_string(i) + "=\"" + std::to_string(i) + "\"";
  }
  return attributes;
}

constexpr int kHugeLength = 50'000'000;

// The two end letters count towards the length: 1 + 49,999,998 + 1 = 50,000,000, which is what
// length() must return for the imported meaning.
std::string HugeValue() {
  return "a" + std::string(kHugeLength - 2, 'x') + "z";
}

// What the new dictionary's rows read back as: dictionary name, source
// language, author, word, the meaning's first 20 characters, its length,
// language.
constexpr char kNewRows[] =
    "SELECT d.dictionaryname, d.sourcelanguage, d.author, m.word, "
    "substr(m.wordmeaning, 1, 20), length(m.wordmeaning), m.language "
    "FROM wordmeaning m JOIN dictionaries d ON d.id = m.dictionaryid "
    "WHERE d.id > 1 ORDER BY m.rowid";

// The dictionary installed before every case, and all it owns.
constexpr char kOldDictionary[] =
    "<?xml version=\"1.0\"?><Dictionary DictionaryName=\"Ancien\" "
    "SourceLanguage=\"fr\" Author=\"Old\"><E Word=\"ancien0\" Meaning=\"m0\"/>"
    "<E Word=\"ancien1\" Meaning=\"m1\"/><E Word=\"ancien2\" Meaning=\"m2\"/>"
    "</Dictionary>";

// Reads the old dictionary's rows by id 1 and by the prefix its words share, so rows added by a
// successful case do not show up here. That makes the result comparable after successes and
// failures alike.
std::vector<std::string> OldRows(TestDatabase& db) {
  std::vector<std::string> rows;
  for (const char* sql :
       {"SELECT * FROM dictionaries WHERE id = 1",
        "SELECT * FROM wordmeaning WHERE dictionaryid = 1 ORDER BY rowid",
        "SELECT * FROM words WHERE word LIKE 'ancien%' ORDER BY rowid"}) {
    for (std::string& row : db.Rows(sql)) rows.push_back(std::move(row));
  }
  return rows;
}

// Unlike OldRows, this takes in whole tables, so a single row left behind by a failed run shows up
// as a difference.
std::vector<std::string> AllRows(TestDatabase& db) {
  std::vector<std::string> rows;
  for (const char* table : {"dictionaries", "wordmeaning", "words"}) {
    for (std::string& row :
         db.Rows(std::string("SELECT * FROM ") + table + " ORDER BY rowid")) {
      // The table name in front keeps equal-looking rows of two tables apart. The parentheses make
      // a std::string first, because two plain character pointers cannot be added.
      rows.push_back(table + (": " + row));
    }
  }
  return rows;
}

// One row of the table. A nonzero exit_code makes the test look at `reported` and ignore the two
// row lists; zero does the reverse, which is why the lists default to empty and failure cases
// leave them out.
struct HostileCase {
  const char* what;
  // Makes the package in the folder and returns its path.
  std::function<fs::path(const fs::path& folder)> package;
  int exit_code;
  std::string reported;  // a failure: part of the error report
  // A success: kNewRows, and the word rows added.
  std::vector<std::string> new_rows = {};
  // Each one reads "word|language", in the order the rows were added.
  std::vector<std::string> new_words = {};
};

// A package file holding `bytes`.
std::function<fs::path(const fs::path&)> Bytes(
    std::function<std::string()> make) {
  // The text is made when the case runs, not when the table is built, so the packages of tens of
  // megabytes are not all in memory together.
  return [make](const fs::path& folder) {
    const fs::path path = folder / "hostile.kdic";
    WriteFile(path, make());
    return path;
  };
}

TEST(HostilePackagesTest, EndInAClearErrorOrACorrectImport) {
  InstallerFolder installation("korvella_hostile");
  const fs::path& folder = installation.folder();
  const fs::path& database = installation.database();
  WriteFile(folder / "old.kdic", kOldDictionary);
  ASSERT_EQ(installation.Install({(folder / "old.kdic").string()}).exit_code,
            0);
  // The copy is taken after the old dictionary is installed, so that dictionary is present at the
  // start of each case.
  const fs::path base = folder / "base.accdb";
  fs::copy_file(database, base);
  // Every case starts from this copy: what a failed run must leave.
  const std::string file_before = ReadFile(base);
  std::vector<std::string> old_rows;
  std::vector<std::string> rows_before;
  {
    // The inner block closes this connection before the loop starts to overwrite the database
    // file.
    TestDatabase db(database);
    old_rows = OldRows(db);
    rows_before = AllRows(db);
  }
  // One dictionary row, three meanings and three words make 7. Without this check, queries that
  // matched nothing would compare empty with empty later and pass.
  ASSERT_EQ(old_rows.size(), 7u);

  // Twenty characters, the same number that kNewRows cuts from the meaning.
  const std::string huge_start = "a" + std::string(19, 'x');
  const HostileCase cases[] = {
      {"a 50 MB meaning",
       Bytes([] {
         return Head("Huge") + "<E Word=\"w\" Meaning=\"" + HugeValue() +
                "\"/>" + kTail;
       }),
       0,
       "",
       {"Huge|fr|<null>|w|" + huge_start + "|" + std::to_string(kHugeLength) +
        "|fr"},
       {"w|fr"}},
      {"a million attributes on an entry",
       Bytes([] {
         // The surplus attributes on an entry are expected to be ignored: the row still reads back
         // with the meaning "m" of length 1.
         return Head("Many") + "<E Word=\"w\" Meaning=\"m\"" +
                Attributes(1'000'000) + "/>" + kTail;
       }),
       0,
       "",
       {"Many|fr|<null>|w|m|1|fr"},
       {"w|fr"}},
      {"a million attributes on the dictionary element", Bytes([] {
         // DictionaryName and the million generated attributes together give the 1000001 in the
         // expected report.
         return "<?xml version=\"1.0\"?><Dictionary DictionaryName=\"D\"" +
                Attributes(1'000'000) + "><E Word=\"w\"/>" + kTail;
       }),
       1, "1000001 attributes; at most 11"},
      {"100,000 nested elements in an entry",
       Bytes([] {
         // Word and meaning come from the attributes of E, so neither the nested elements nor the
         // text inside them may appear in the imported row.
         std::string xml = Head("Deep") + "<E Word=\"w\" Meaning=\"m\">";
         for (int i = 0; i < 100'000; ++i) xml += "<n a=\"1\">";
         xml += "text";
         for (int i = 0; i < 100'000; ++i) xml += "</n>";
         return xml + "</E>" + kTail;
       }),
       0,
       "",
       {"Deep|fr|<null>|w|m|1|fr"},
       {"w|fr"}},
      {"a billion laughs", Bytes([] {
         // Each entity refers ten times to the one before it, so l9 stands for 10^9 copies of
         // "lol", about 3 GB of text from a document of under a kilobyte.
         std::string dtd = "<!DOCTYPE D [<!ENTITY l0 \"lol\">";
         for (int i = 1; i < 10; ++i) {
           std::string references;
           for (int k = 0; k < 10; ++k) {
             references += "&l" + std::to_string(i - 1) + ";";
           }
           dtd += "<!ENTITY l" + std::to_string(i) + " \"" + references + "\">";
         }
         return "<?xml version=\"1.0\"?>" + dtd +
                "]><D DictionaryName=\"L\"><E Word=\"&l9;\"/></D>";
       }),
       1, "amplification"},
      {"a lone high surrogate in a meaning", Bytes([] {
         // The declaration has 21 characters, the D tag 22, and the E tag 22 up to and including
         // the x, so the surrogate is character 66. The y after it is no hex digit and so ends the
         // escape; it is no low surrogate either, which leaves the high one alone.
         return Utf16(
             u"<?xml version=\"1.0\"?><D DictionaryName=\"S\">"
             u"<E Word=\"w\" Meaning=\"x\xD800y\"/></D>");
       }),
       1, "line 1, column 66: not well-formed (lone surrogate U+D800)"},
      {"a lone low surrogate in the dictionary name", Bytes([] {
         // Here 21 characters of declaration and 19 of the D tag come first, which puts the
         // surrogate in column 41.
         return Utf16(
             u"<?xml version=\"1.0\"?><D DictionaryName=\"\xDC00\">"
             u"<E Word=\"w\"/></D>");
       }),
       1, "line 1, column 41: not well-formed (lone surrogate U+DC00)"},
      {"a directory",
       [](const fs::path& folder) {
         fs::create_directory(folder / "dir.kdic");
         return folder / "dir.kdic";
       },
       1, "dir.kdic: Is a directory"},
      {"a FIFO nobody writes to",
       [](const fs::path& folder) {
         // Opening a FIFO for reading normally blocks until a writer appears, so an installer that
         // simply opened the path would run into the time limit.
         const fs::path path = folder / "fifo.kdic";
         EXPECT_EQ(mkfifo(path.c_str(), 0600), 0);
         return path;
       },
       1, "fifo.kdic: not a regular file"},
      {"an endless device", [](const fs::path&) { return "/dev/zero"; }, 1,
       "/dev/zero: not a regular file"},
      {"a 1 TB file (sparse)",
       [](const fs::path& folder) {
         const fs::path path = folder / "sparse.kdic";
         WriteFile(path, "");
         // Growing the file by its size alone writes no data. 2^40 is the 1099511627776 of the
         // expected message, and the shift needs the wide type because it would overflow an int.
         fs::resize_file(path, uintmax_t{1} << 40);
         return path;
       },
       1,
       "Error 7: out of memory: the text of package " +
           (folder / "sparse.kdic").string() +
           " (1099511627776 bytes) does not fit in memory"},
      {"SQL text and quotes in the name and the values",
       Bytes([] {
         // The values must come back as plain text, with &quot; turned into a quote. The meaning
         // has 19 characters, so the 20-character cut in kNewRows shows all of it.
         return "<?xml version=\"1.0\"?><Dictionary DictionaryName=\"Robert'); "
                "DROP TABLE words;--\" Author=\"&quot;; DELETE FROM "
                "dictionaries; --\" SourceLanguage=\"fr' OR '1'='1\">"
                "<E Word=\"a'b&quot;c\" Meaning=\"'); DROP TABLE x;--\"/>" +
                std::string(kTail);
       }),
       0,
       "",
       {"Robert'); DROP TABLE words;--|fr' OR '1'='1|\"; DELETE FROM "
        "dictionaries; --|a'b\"c|'); DROP TABLE x;--|19|fr' OR '1'='1"},
       {"a'b\"c|fr' OR '1'='1"}},
      {"column names in another case",
       Bytes([] {
         return "<?xml version=\"1.0\"?><Dictionary "
                "DICTIONARYNAME=\"Upper\" sourceLANGUAGE=\"fr\" "
                "AuThOr=\"me\"><E Word=\"w\" Meaning=\"m\"/>" +
                std::string(kTail);
       }),
       0,
       "",
       // Only the exact "SourceLanguage" gives the entries' language.
       {"Upper|fr|me|w|m|1|"},
       {"w|"}},
      {"an attribute named after a table", Bytes([] {
         return "<?xml version=\"1.0\"?><Dictionary DictionaryName=\"T\" "
                "sqlite_master=\"x\"/>";
       }),
       1, "the attribute \"sqlite_master\" names no column"},
      {"an attribute naming the id", Bytes([] {
         return "<?xml version=\"1.0\"?><Dictionary DictionaryName=\"I\" "
                "ID=\"1\"/>";
       }),
       1, "the attribute \"ID\" names the column id"},
      {"a quote in an attribute name", Bytes([] {
         return "<?xml version=\"1.0\"?><Dictionary DictionaryName=\"Q\" "
                "Auth\"or=\"x\"/>";
       }),
       1, "not well-formed (invalid token)"},
  };

  for (const HostileCase& c : cases) {
    SCOPED_TRACE(c.what);
#if defined(__SANITIZE_ADDRESS__)
    // AddressSanitizer ends the program where operator new fails, so the
    // installer's own out-of-memory report cannot be seen.
    if (c.reported.find("out of memory") != std::string::npos) continue;
#endif
    // Undoes whatever the previous case imported; without it the new rows of earlier successes
    // would be counted again.
    fs::copy_file(base, database, fs::copy_options::overwrite_existing);
    const fs::path package = c.package(folder);

    // The time limit turns a hang into a failed check instead of a test that never ends.
    const Outcome outcome =
        installation.Install({package.string()}, "", std::chrono::seconds(60));

    EXPECT_FALSE(outcome.timed_out);
    EXPECT_EQ(outcome.exit_code, c.exit_code) << outcome.err;
    TestDatabase db(database);
    EXPECT_EQ(db.Text("PRAGMA integrity_check"), "ok");
    EXPECT_EQ(OldRows(db), old_rows);
    if (c.exit_code != 0) {
      EXPECT_NE(outcome.err.find("Error "), std::string::npos) << outcome.err;
      EXPECT_NE(outcome.err.find(c.reported), std::string::npos) << outcome.err;
      EXPECT_EQ(AllRows(db), rows_before);
      // Compared inside EXPECT_TRUE because EXPECT_EQ would print both database files on a
      // mismatch. Equal bytes are a stricter demand than the equal rows checked above.
      EXPECT_TRUE(ReadFile(database) == file_before)
          << "the failed run changed the database file";
    } else {
      EXPECT_NE(outcome.err.find("Installed "), std::string::npos)
          << outcome.err;
      EXPECT_EQ(db.Rows(kNewRows), c.new_rows);
      EXPECT_EQ(db.Rows("SELECT word, language FROM words WHERE word NOT "
                        "LIKE 'ancien%' ORDER BY rowid"),
                c.new_words);
    }
    // Frees the space before the next case. remove_all also takes the directory case, and the test
    // on the parent folder keeps /dev/zero from being deleted.
    if (package.parent_path() == folder) fs::remove_all(package);
  }
}

}  // namespace
}  // namespace korvella::e2e
