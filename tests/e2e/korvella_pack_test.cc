// Runs the built korvella-pack and reads its packages back with the
// installer's own reader.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "common/text.h"
#include "package/package_reader.h"
#include "package/text_decoding.h"
#include "tests/e2e/e2e_support.h"
#include "tests/support/program.h"
#include "tests/tools/dictd_files.h"

namespace korvella {
namespace {

// A braced key text that the tests hand to korvella-pack in KORVELLA_KEY_TEXT_U and to the reader
// in KeyTexts. Both sides must get the same text, or a scrambled package does not read back.
const std::string kKeyU = "{01234567-89AB-CDEF-0123-456789ABCDEF}";
// Braced and grouped like kKeyU, but with letters past F in both cases: packing with it succeeds,
// so the program's check for a braced GUID does not insist on hexadecimal digits. Without its
// first character, the brace, the same text is refused in FailuresExitWithOne.
const std::string kKeyR = "{ZYXWVUTS-rqpo-NMLK-jihg-FEDCBA987654}";
constexpr char kDeclaration[] = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";

// A folder of each test's own, emptied when the test first asks for it:
// ctest runs the tests of one program at once, and runs before may have left
// files.
std::string TempPath(const std::string& name) {
  // Both statics last from call to call: the name of the test that asked last, and its folder.
  // Only a change of test name makes a new folder, so files written earlier in the same test stay.
  // Call this only while a test runs, since current_test_info() is null otherwise.
  static std::string test;
  static std::filesystem::path folder;
  const std::string current =
      testing::UnitTest::GetInstance()->current_test_info()->name();
  if (current != test) {
    test = current;
    folder = testing_support::ScratchFolder("korvella_pack_");
  }
  return (folder / name).string();
}

// Returns the full path, which the tests pass to the program and also look for in its messages.
std::string WriteText(const std::string& name, const std::string& text) {
  const std::string path = TempPath(name);
  testing_support::WriteFile(path, text);
  return path;
}

// Runs korvella-pack with `args` and only the variables in `env`.
testing_support::ProgramResult RunPack(
    const std::vector<std::string>& args,
    const std::vector<std::string>& env = {}) {
  // The program's own path comes first, as argv[0]. With the default empty `env` no KORVELLA_
  // variable reaches it, whatever the shell running the tests has set, so the code page is 1252
  // unless a test names another.
  std::vector<std::string> argv = {KORVELLA_PACK};
  argv.insert(argv.end(), args.begin(), args.end());
  return testing_support::RunProgram(argv, env);
}

// Wrong arguments give exit code 2 and the usage text, while a run that fails on its files or
// variables gives 1 (see FailuresExitWithOne). The XML file does exist, so a refusal cannot come
// from a missing input.
TEST(KorvellaPackTest, BadArgumentsExitWithUsage) {
  const std::string xml = WriteText("a.xml", "<a/>");
  const std::string out = TempPath("out");
  struct Case {
    std::vector<std::string> args;
    std::string says;
  };
  // The two --suffix cases fail for different reasons. "abcdef" is six characters where the
  // accepted "abcde" and "Zz9!~" are five; "abc\xC3\xA9" is five bytes but only four characters,
  // the last outside ASCII, so counting bytes is not enough. In "a\"b=c" the name is what stands
  // before the equals sign, a"b, and the quote in it is refused.
  const Case cases[] = {
      {{}, "expected the XML file and the output file"},
      {{xml}, "expected the XML file and the output file"},
      {{xml, out, "extra"}, "expected the XML file and the output file"},
      {{xml, out, "--encoding", "utf8"}, "--encoding must be"},
      {{xml, out, "--encoding"}, "--encoding needs a value"},
      {{xml, out, "--scramble", "X", "--suffix", "abcde"}, "--scramble must"},
      {{xml, out, "--scramble", "U"}, "--scramble and --suffix go together"},
      {{xml, out, "--suffix", "abcde"}, "--scramble and --suffix go together"},
      {{xml, out, "--scramble", "R", "--suffix", "abcdef"}, "--suffix must"},
      {{xml, out, "--scramble", "R", "--suffix", "abc\xC3\xA9"},
       "--suffix must"},
      {{xml, out, "--level", "9"}, "unknown option --level"},
      {{"--from", "csv", xml, out}, "--from must be xml, dictd or tsv"},
      {{"--from", "dictd", xml},
       "expected the dictd index file and the output"},
      {{"--from", "tsv", xml},
       "expected the tab-separated file and the output"},
      {{xml, out, "--name", "N"},
       "--name goes with --from dictd or --from tsv"},
      {{"--from", "xml", xml, out, "--attribute", "Author=A"},
       "--attribute goes with --from dictd or --from tsv"},
      {{"--from", "dictd", xml, out, "--header"},
       "--header goes with --from tsv"},
      {{"--from", "tsv", xml, out, "--attribute", "Author"},
       "--attribute takes NAME=VALUE, not \"Author\""},
      {{"--from", "tsv", xml, out, "--attribute", "=A"},
       "--attribute takes NAME=VALUE"},
      {{"--from", "tsv", xml, out, "--name", ""}, "--name needs a value"},
      {{"--from", "tsv", xml, out, "--attribute", "a\"b=c"},
       "--attribute: the name \"a\"b\" is not letters, digits and "
       "underscores"},
  };
  for (const Case& c : cases) {
    const auto result = RunPack(c.args);
    EXPECT_EQ(result.exit_code, 2) << c.says;
    EXPECT_NE(result.err.find(c.says), std::string::npos) << result.err;
    EXPECT_NE(result.err.find("usage: korvella-pack"), std::string::npos);
  }
  // One check after the loop is enough: no case may create the file and nothing here removes it,
  // so a file written by any of them would still be there.
  EXPECT_FALSE(std::filesystem::exists(out));
}

TEST(KorvellaPackTest, FailuresExitWithOne) {
  const std::string xml = WriteText(
      "cyrillic.xml", std::string(kDeclaration) +
                          "<d DictionaryName=\"n\" "
                          "SourceLanguage=\"ru\">\n<e Word=\"\xD0\x90\" "
                          "Meaning=\"a\"/></d>");
  const std::string out = TempPath("out");
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string says;
  };
  // With no variables the ansi encoding means code page 1252, which has no U+0410. The code page
  // 437 case asks for no encoding at all, so the variable is checked even then. Scrambling with U
  // while only the R key is set must fail by naming the U variable, not fall back on the other
  // key.
  const Case cases[] = {
      {{TempPath("missing.xml"), out}, {}, "missing.xml: No such file"},
      {{xml, out, "--encoding", "ansi"},
       {},
       "U+0410 (\xD0\x90) at line 3, column 10 cannot be written in code page "
       "1252"},
      {{xml, out}, {"KORVELLA_CODEPAGE=437"}, "KORVELLA_CODEPAGE is \"437\""},
      {{xml, out, "--scramble", "U", "--suffix", "abcde"},
       {"KORVELLA_KEY_TEXT_R=" + kKeyR},
       "KORVELLA_KEY_TEXT_U is not set"},
      {{xml, out, "--scramble", "R", "--suffix", "abcde"},
       {"KORVELLA_KEY_TEXT_R=" + kKeyR.substr(1)},
       "KORVELLA_KEY_TEXT_R is not a braced GUID"},
      {{xml, TempPath("missing/out")},
       {},
       "missing/out: cannot make a file in its folder " + TempPath("missing") +
           ": No such file"},
  };
  for (const Case& c : cases) {
    const auto result = RunPack(c.args, c.env);
    EXPECT_EQ(result.exit_code, 1) << c.says;
    EXPECT_NE(result.err.find(c.says), std::string::npos) << result.err;
  }
  EXPECT_FALSE(std::filesystem::exists(out));
}

// Three encodings times three scramble choices give nine packages, each read back and compared
// with the whole source text. The output path is the same for all nine, so each run also replaces
// the package before it.
TEST(KorvellaPackTest, PackagesReadBackInEveryEncodingAndFlag) {
  // Over 453 characters of Cyrillic, written through code page 1251.
  std::string text =
      std::string(kDeclaration) +
      "<Dictionary DictionaryName=\"d\" SourceLanguage=\"ru\">\n";
  // Each entry is 25 or 26 characters, five of them Cyrillic: ten with a one-digit number and
  // thirty with two digits make 250 + 780 = 1030 characters.
  for (int i = 0; i < 40; ++i) {
    text += "<e Word=\"\xD1\x81\xD0\xBB\xD0\xBE\xD0\xB2\xD0\xBE" +
            std::to_string(i) + "\" M=\"w\"/>\n";
  }
  text += "</Dictionary>\n";
  const std::string xml = WriteText("long.xml", text);
  const std::string out = TempPath("long.pkg");
  const std::vector<std::string> env = {"KORVELLA_CODEPAGE=1251",
                                        "KORVELLA_KEY_TEXT_U=" + kKeyU,
                                        "KORVELLA_KEY_TEXT_R=" + kKeyR};
  // The reader gets both keys for every package, the unscrambled ones included; the expected text
  // is the same whichever way the package was made.
  const package::KeyTexts keys{kKeyU, kKeyR};
  for (const char* encoding : {"utf16le", "ansi", "ansi-bom"}) {
    for (const std::vector<std::string>& scramble :
         std::vector<std::vector<std::string>>{
             {},
             {"--scramble", "U", "--suffix", "Zz9!~"},
             {"--scramble", "R", "--suffix", "Zz9!~"}}) {
      std::vector<std::string> args = {xml, out, "--encoding", encoding};
      args.insert(args.end(), scramble.begin(), scramble.end());
      SCOPED_TRACE(testing::Message() << encoding << " " << scramble.size());
      const auto result = RunPack(args, env);
      // This has to stop the test: after a failed run the file at `out` could still be the package
      // of the run before, and reading it would seem to succeed.
      ASSERT_EQ(result.exit_code, 0) << result.err;
      const std::vector<uint8_t> plain = package::ReadPackage(out, keys);
      EXPECT_EQ(package::BytesToText(plain, package::CodePage::Get(1251)),
                FromUtf8(text));
    }
  }
}

// A dictionary document: the declaration on line 1, the dictionary element
// with `attributes` on line 2, `entries` from line 3 on.
std::string Document(const std::string& entries,
                     const std::string& attributes =
                         "DictionaryName=\"Test\" SourceLanguage=\"French\"") {
  return std::string(kDeclaration) + "<Dictionary " + attributes + ">\n" +
         entries + "</Dictionary>\n";
}

const std::string kEntry = "<e Word=\"mot\" Meaning=\"word\"/>\n";

// Each document is packed twice. By default a warning leaves the exit code at 0 and the package is
// written; with --strict the same text at the same place is an error, the exit code is 1 and
// nothing is written.
TEST(KorvellaPackTest, WarnsWhereTheInstallerReadsWhatAProducerMayNotExpect) {
  struct Case {
    std::string document;
    int line;
    int column;
    std::string warning;
  };
  // Whether a message says "previous entry's" or "empty" depends on whether kEntry stands before
  // the odd node. Some documents appear twice because they give two warnings, one checked by each
  // case. Where column names repeat in another letter case, the last value wins; the message adds
  // "instead of" only if that last one is not the exactly spelled name, so sourcelanguage="de"
  // followed by SourceLanguage="fr" just reports "fr".
  const Case cases[] = {
      {Document(kEntry + "  <!-- note -->\n"), 4, 3,
       "a comment among the entries counts as an entry, stored with the "
       "previous entry's word and meaning"},
      {Document("<?note x?>\n" + kEntry), 3, 1,
       "a processing instruction among the entries counts as an entry, "
       "stored with an empty word and meaning"},
      {Document(kEntry + "  stray &amp; text\n"), 4, 3,
       "text among the entries counts as an entry, stored with the previous "
       "entry's word and meaning"},
      {Document("<![CDATA[x]]>" + kEntry), 3, 1,
       "a CDATA section among the entries counts as an entry"},
      {Document("<e Meaning=\"b\"/>\n"), 3, 1,
       "the entry has no Word attribute, so it is stored with an empty word"},
      {Document(kEntry + " <e word=\"a\" Meaning=\"b\"/>\n"), 4, 2,
       "the entry has no Word attribute, so it is stored with the previous "
       "entry's word (\"word\" is not Word: names are compared with their "
       "letter case, so it is read as the meaning)"},
      {Document(kEntry + " <e word=\"a\" Meaning=\"b\"/>\n"), 4, 2,
       "both of the entry's first two attributes are meanings: only the "
       "second, \"Meaning\", is stored"},
      {Document(kEntry + "<e Word=\"a\"/>\n"), 4, 1,
       "the entry has no meaning (an attribute not named Word), so it is "
       "stored with the previous entry's meaning"},
      {Document(kEntry + "<e/>\n"), 4, 1,
       "an entry without attributes is stored with the previous entry's word "
       "and meaning"},
      {Document("<e Meaning=\"b\" Note=\"n\" Word=\"a\"/>\n"), 3, 1,
       "the entry has no Word attribute among its first two"},
      {Document("<e Meaning=\"b\" Note=\"n\" Word=\"a\"/>\n"), 3, 1,
       "the entry has 3 attributes: only the first two are read, \"Word\" and "
       "any after it are not"},
      {Document(kEntry, "dictionaryName=\"Test\" SourceLanguage=\"French\""), 2,
       1,
       "the dictionary element has no DictionaryName attribute "
       "(\"dictionaryName\" is not it: names are compared with their letter "
       "case): the dictionary has no name for the installer, which will "
       "never find an installed dictionary of this name"},
      {Document(kEntry, "DictionaryName=\"Test\""), 2, 1,
       "the dictionary element has no SourceLanguage attribute: the installer "
       "stores every word and meaning without a language"},
      // Database columns ignore letter case; the installer's own names do
      // not.
      {Document(
           kEntry,
           "DictionaryName=\"A\" SourceLanguage=\"fr\" dictionaryname=\"B\""),
       2, 1,
       "the attributes \"DictionaryName\" and \"dictionaryname\" name the same "
       "column: the database keeps the last one's value, \"B\", which the "
       "installer takes for the dictionary's name instead of \"A\" of "
       "DictionaryName"},
      {Document(
           kEntry,
           "DictionaryName=\"A\" sourcelanguage=\"de\" SourceLanguage=\"fr\""),
       2, 1,
       "the attributes \"sourcelanguage\" and \"SourceLanguage\" name the same "
       "column: the database keeps the last one's value, \"fr\""},
      {Document(
           kEntry,
           "DictionaryName=\"A\" SOURCELANGUAGE=\"de\" SourceLanguage=\"fr\" "
           "sourceLanguage=\"it\""),
       2, 1,
       "the attributes \"SOURCELANGUAGE\", \"SourceLanguage\" and "
       "\"sourceLanguage\" name the same column: the database keeps the last "
       "one's value, \"it\", which the installer stores with every word and "
       "meaning instead of \"fr\" of SourceLanguage"},
      {Document(kEntry,
                "DictionaryName=\"A\" SourceLanguage=\"fr\" Author=\"a\" "
                "AUTHOR=\"b\""),
       2, 1,
       "the attributes \"Author\" and \"AUTHOR\" name the same column: the "
       "database keeps the last one's value, \"b\""},
      {Document(kEntry,
                "DictionaryName=\"Test\" SourceLanguage=\"French\" "
                "Publisher=\"Me\""),
       2, 1,
       "the attribute \"Publisher\" is not a column of the sample database's "
       "dictionaries table"},
  };
  const std::string out = TempPath("out.kdic");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.document);
    const std::string xml = WriteText("in.xml", c.document);
    const std::string place = xml + ", line " + std::to_string(c.line) +
                              ", column " + std::to_string(c.column) + ": ";

    // Without this the package of the case before would satisfy the check that this run wrote one.
    // The removal before the strict run is needed for the opposite reason: the package just
    // written would look like one written in spite of --strict.
    std::filesystem::remove(out);
    const auto warned = RunPack({xml, out});
    EXPECT_EQ(warned.exit_code, 0) << warned.err;
    EXPECT_NE(warned.err.find("korvella-pack: warning: " + place + c.warning),
              std::string::npos)
        << warned.err;
    EXPECT_TRUE(std::filesystem::exists(out));

    std::filesystem::remove(out);
    const auto strict = RunPack({xml, out, "--strict"});
    EXPECT_EQ(strict.exit_code, 1) << strict.err;
    EXPECT_NE(strict.err.find("korvella-pack: error: " + place + c.warning),
              std::string::npos)
        << strict.err;
    EXPECT_NE(strict.err.find("nothing written: --strict"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(out));
  }

  // A document with nothing to warn about packs silently, strict or not.
  const std::string xml = WriteText(
      "clean.xml", Document(kEntry + "  <e Meaning=\"b\" Word=\"a\"/>\n",
                            "DictionaryName=\"T\" SourceLanguage=\"fr\" "
                            "targetlanguage=\"en\" Author=\"A\" "
                            "Version=\"1\" Description=\"D\" "
                            "Copyright=\"C\" Category=\"G\" "
                            "CreateDate=\"2026\" Website=\"W\" Email=\"E\""));
  // The document has eleven attributes, the most the dictionary element may have, and an entry
  // with Meaning before Word, so neither the limit nor the order draws a warning. Nor does
  // targetlanguage in small letters, as column names ignore letter case.
  const auto clean = RunPack({xml, out, "--strict"});
  EXPECT_EQ(clean.exit_code, 0);
  // Standard error is compared whole, so even a harmless extra message fails the test.
  EXPECT_EQ(clean.err, "");
}

// Every entry lacks a meaning and gives one warning, 150 in all. The first 100 are printed, and
// one more line gives the number left out, 150 - 100 = 50.
TEST(KorvellaPackTest, ManyWarningsAreCountedNotAllShown) {
  std::string entries;
  for (int i = 0; i < 150; ++i) entries += "<e Word=\"w\"/>\n";
  const std::string xml = WriteText("many.xml", Document(entries));
  const auto result = RunPack({xml, TempPath("out")});
  EXPECT_EQ(result.exit_code, 0);
  size_t shown = 0;
  // Each search starts one character past the last hit; without the ++at it would find the same
  // place for ever.
  for (size_t at = 0;
       (at = result.err.find("warning: ", at)) != std::string::npos; ++at) {
    ++shown;
  }
  EXPECT_EQ(shown, 101u);  // 100 warnings, then the count of the rest
  EXPECT_NE(result.err.find("warning: 50 more in " + xml), std::string::npos)
      << result.err;
}

// Unlike the warnings above, these end the run with exit code 1 and no package, even without
// --strict.
TEST(KorvellaPackTest, DocumentsTheInstallerRefusesAreErrors) {
  struct Case {
    std::string document;
    std::string error;  // after "cannot pack XML"
  };
  const Case cases[] = {
      {Document("<e Word=\"a\" Word=\"b\"/>\n"),
       ": the document cannot be read: line 3, column 13: duplicate "
       "attribute"},
      // What the document says is shown escaped, never forging a line.
      {std::string(kDeclaration) +
           "<!DOCTYPE D [<!ENTITY e SYSTEM \"a\nforged\xC2\x9B\">]>\n"
           "<D DictionaryName=\"T\">&e;</D>\n",
       ": the document cannot be read: line 4, column 23: refers to the "
       "external entity \"a\\nforged\\u009B\", which is never read"},
      {"<Dictionary DictionaryName=\"Test\"/>\n",
       ", line 1, column 1: the document has no dictionary element: there is "
       "no top-level node 1 (the document has no XML declaration)"},
      {std::string(kDeclaration) + "<!-- c -->\n<D DictionaryName=\"T\"/>\n",
       ", line 2, column 1: the document has no dictionary element: top-level "
       "node 1 is a comment"},
      {Document(kEntry, ""),
       ", line 2, column 1: the dictionary element has no attributes"},
      {Document(kEntry,
                "DictionaryName=\"T\" SourceLanguage=\"fr\" a1=\"\" a2=\"\" "
                "a3=\"\" a4=\"\" a5=\"\" a6=\"\" a7=\"\" a8=\"\" a9=\"\" "
                "a10=\"\""),
       ", line 2, column 1: the dictionary element has 12 attributes; at "
       "most 11 are allowed"},
      {Document(kEntry, "DictionaryName=\"T\" SourceLanguage=\"fr\" ID=\"7\""),
       ", line 2, column 1: adding a row to dictionaries: the attribute "
       "\"ID\" names the column id, which the database numbers itself"},
  };
  const std::string out = TempPath("out");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.document);
    const std::string xml = WriteText("in.xml", c.document);
    const auto result = RunPack({xml, out});
    EXPECT_EQ(result.exit_code, 1);
    // c.error follows the path directly, so it brings its own punctuation: a colon for what the
    // XML parser refuses, or a comma and the position for the rest.
    EXPECT_NE(result.err.find("korvella-pack: cannot pack " + xml + c.error),
              std::string::npos)
        << result.err;
    EXPECT_FALSE(std::filesystem::exists(out));
  }
}

// The names in `folder`, sorted.
std::vector<std::string> Names(const std::filesystem::path& folder) {
  // A directory iterator gives entries in no fixed order, so they are sorted to be compared with a
  // list. It leaves out only "." and "..", so a leftover temporary file shows up even if its name
  // starts with a dot. Subfolders are named but not entered.
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The shell takes the program as $0 and its arguments as $@, and exec puts korvella-pack in the
// shell's place. The size limit and the ignored signal both outlast exec, and the exit code that
// comes back is the packer's own.
TEST(KorvellaPackTest, AFailedWriteLeavesTheOldFileAndNoTemporaryOne) {
  std::string entries;
  // 200 lines of 31 characters make 6200 characters of entries, to take the package past the 1 KiB
  // that the run may write.
  for (int i = 0; i < 200; ++i) entries += kEntry;
  const std::string xml = WriteText("big.xml", Document(entries));
  const std::string out = TempPath("out.kdic");
  testing_support::WriteFile(out, "the old package");
  // Files may grow to 1 KiB at most; with the signal ignored, a write past
  // that fails with EFBIG instead of killing the program.
  const auto result = testing_support::RunProgram(
      {"/bin/sh", "-c", "ulimit -f 2; trap '' XFSZ; exec \"$0\" \"$@\"",
       KORVELLA_PACK, xml, out},
      {});
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_NE(result.err.find("cannot write " + out + ": File too large"),
            std::string::npos)
      << result.err;
  EXPECT_EQ(testing_support::ReadFile(out), "the old package");
  // The new package is first written to another file in the same folder, so a failed write has to
  // remove that one as well as spare the old package.
  EXPECT_EQ(Names(std::filesystem::path(out).parent_path()),
            (std::vector<std::string>{"big.xml", "out.kdic"}));
}

// The output is given as a symbolic link to an older package. The new package must land in the
// file the link points to, with the link still a link and the file's mode unchanged.
TEST(KorvellaPackTest, ReplacesAFileWholeKeepingItsModeAndLinks) {
  const std::string xml = WriteText("in.xml", Document(kEntry));
  const std::string out = TempPath("out.kdic");
  testing_support::WriteFile(out, "the old package");
  // 0640 differs from the 0644 a new file gets under the common umask 022, so a package that
  // merely took the default mode would be noticed.
  ASSERT_EQ(chmod(out.c_str(), 0640), 0);
  const std::string link = TempPath("link.kdic");
  std::filesystem::create_symlink(out, link);

  const auto result = RunPack({xml, link});
  ASSERT_EQ(result.exit_code, 0) << result.err;
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  const std::vector<uint8_t> plain = package::ReadPackage(out, {});
  EXPECT_EQ(package::BytesToText(plain, package::CodePage::Get(1252)),
            FromUtf8(Document(kEntry)));
  struct stat info {};
  ASSERT_EQ(stat(out.c_str(), &info), 0);
  // The mask drops the file type and keeps the permission bits along with the set-user-ID,
  // set-group-ID and sticky bits.
  EXPECT_EQ(info.st_mode & 07777, 0640u);
  EXPECT_EQ(Names(std::filesystem::path(out).parent_path()),
            (std::vector<std::string>{"in.xml", "link.kdic", "out.kdic"}));
}

// The refusal has to come before the output is opened: an ordinary open of a fifo for writing
// waits until somebody reads, and this test would hang.
TEST(KorvellaPackTest, AnOutputThatIsNoRegularFileIsRefusedAndLeftAlone) {
  const std::string xml = WriteText("in.xml", Document(kEntry));
  const std::string fifo = TempPath("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  const std::string folder = TempPath("folder");
  std::filesystem::create_directory(folder);
  std::vector<std::string> outputs = {fifo, folder, "/dev/null"};
  // What the folder must hold at the end, in the order Names gives. /dev/null lies elsewhere and
  // is not listed.
  std::vector<std::string> names = {"fifo", "folder", "in.xml"};
  // A device node like /dev/full; only root may make one.
  const std::string device = TempPath("full");
  if (mknod(device.c_str(), S_IFCHR | 0666, makedev(1, 7)) == 0) {
    outputs.push_back(device);
    // Goes in at index 2, between "folder" and "in.xml", to keep the list sorted.
    names.insert(names.begin() + 2, "full");
  } else {
    // Any other error would mean that the device case was dropped for some reason besides lacking
    // the privilege.
    EXPECT_EQ(errno, EPERM);
  }
  for (const std::string& out : outputs) {
    SCOPED_TRACE(out);
    struct stat before {};
    ASSERT_EQ(stat(out.c_str(), &before), 0);
    const auto result = RunPack({xml, out});
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_NE(
        result.err.find("cannot write " + out + ": it is not a regular file"),
        std::string::npos)
        << result.err;
    struct stat after {};
    ASSERT_EQ(stat(out.c_str(), &after), 0);
    // st_mode holds the file type as well as the permissions, so a regular file put in the place
    // of the fifo, folder or device would show here; st_rdev shows whether a device node is still
    // the same device.
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_rdev, before.st_rdev);
  }
  // Nothing left beside them.
  EXPECT_EQ(Names(std::filesystem::path(fifo).parent_path()), names);
}

// Writes a dictd dictionary, NAME.index and NAME.dict.dz: an index line for
// each headword and text, the texts end to end in the body.
std::string WriteDictd(
    const std::string& name,
    const std::vector<std::pair<std::string, std::string>>& entries) {
  // The body's size before a text is added is that text's offset, so the index line must be built
  // before the append. For two texts of 4 bytes the offsets are 0 and 4, both with length 4.
  // Entries keep the order given and may repeat a headword. Only the index path is returned, since
  // korvella-pack finds the .dict.dz file beside it.
  std::string index;
  std::string body;
  for (const auto& [headword, text] : entries) {
    index += headword + "\t" + testing_files::DictdNumber(body.size()) + "\t" +
             testing_files::DictdNumber(text.size()) + "\n";
    body += text;
  }
  WriteText(name + ".dict.dz", testing_files::Gzip(body, 64));
  return WriteText(name + ".index", index);
}

// The dictionaries row named `name` and its meaning rows in the order they
// were stored: "word|meaning|language".
std::vector<std::string> StoredRows(e2e::TestDatabase& db,
                                    const std::string& name,
                                    std::string* dictionary) {
  // `name` goes into the SQL as it is, between single quotes, so it must not contain one.
  const std::string id = db.Text(
      "SELECT id FROM dictionaries WHERE dictionaryname = '" + name + "'");
  *dictionary = db.Text(
      "SELECT dictionaryname, sourcelanguage, targetlanguage, version, "
      "description, website, author FROM dictionaries WHERE id = " +
      id);
  return db.Rows(
      "SELECT word, wordmeaning, language FROM wordmeaning "
      "WHERE dictionaryid = " +
      id + " ORDER BY rowid");
}

// Follows two converted dictionaries from source file through package and installer into the
// database. The characters that are special in XML, the tabs and the line breaks must come out as
// they went in, apart from the line-end changes the converter makes.
TEST(KorvellaPackTest, ConvertedDictionariesInstallWithEveryCharacter) {
  e2e::InstallerFolder installation("korvella_pack_convert");
  // The key is the one in the e2e support, not this file's kKeyU. Only the dictd package is
  // scrambled, so the installer is given one package of each kind.
  const std::vector<std::string> env = {std::string("KORVELLA_KEY_TEXT_U=") +
                                        e2e::kKeyU};
  // The languages deu and eng come from the file name, and the 00 entries become name, version,
  // description and website. A text's first line gives the stored word, so "haus" is stored as
  // "Haus", and the rest of that line opens the meaning. The indented text of "zzz" has no such
  // line: its index headword and the whole text are kept.
  const std::string index = WriteDictd(
      "test-deu-eng",
      {
          {"00-database-short",
           "00-database-short\n     Test W\xC3\xB6rterbuch ver. 2.1\n"},
          {"00databaseinfo", "About it:\n\tmade by a test\n"},
          {"00databaseurl", "https://example.org/\n"},
          {"00databaseutf8", "\n"},
          {"haus",
           "Haus /ha\xCA\x8As/ <n>\nhouse\n\tbuilding, \"home\" & <hut>\r\n\n"},
          {"haus", "Haus\nhome\n"},
          {"stra\xC3\x9F"
           "e",
           "Stra\xC3\x9F"
           "e\nstreet\n"},
          {"zzz", "   no headword line\n"},
          {"", "? /x/\nan empty headword\n"},
      });
  const std::string deu = TempPath("deu-eng.kdic");
  const auto packed = RunPack(
      {"--from", "dictd", index, deu, "--scramble", "U", "--suffix", "Ab123"},
      env);
  ASSERT_EQ(packed.exit_code, 0) << packed.err;
  EXPECT_EQ(packed.err, "korvella-pack: warning: " + index +
                            ", line 9: the entry's word is empty\n");

  const std::string tsv =
      WriteText("list_fr-en.tsv",
                "\xEF\xBB\xBFWord\tMeaning\r\n"
                "maison\thouse\r\n"
                "\r\n"
                "\"chat\tnoir\"\t\"black\r\ncat, \"\"le\"\"\"\r\n"
                "tab\\tbed\ta\\nb\\\\\tmore\r\n");
  const std::string fr = TempPath("fr-en.kdic");
  const auto listed =
      RunPack({"--from", "tsv", tsv, fr, "--header", "--name", "Liste",
               "--attribute", "Author=Me & you", "--strict"},
              env);
  ASSERT_EQ(listed.exit_code, 0) << listed.err;
  EXPECT_EQ(listed.err, "");

  // Each package is installed by a run of its own. A failure ends the test here, as the queries
  // below need the rows of both.
  for (const std::string& package : {deu, fr}) {
    const auto installed = installation.Install({package});
    ASSERT_EQ(installed.exit_code, 0) << installed.err;
  }
  e2e::TestDatabase db(installation.database());
  std::string dictionary;
  // The language stored with each row is the source language. CRLF has become a plain newline, and
  // the newlines that ended each text are gone.
  EXPECT_EQ(StoredRows(db, "Test W\xC3\xB6rterbuch", &dictionary),
            (std::vector<std::string>{
                "Haus|/ha\xCA\x8As/ <n>\nhouse\n\tbuilding, \"home\" & "
                "<hut>|deu",
                "Haus|home|deu",
                "Stra\xC3\x9F"
                "e|street|deu",
                "zzz|   no headword line|deu",
                "|? /x/\nan empty headword|deu",
            }));
  EXPECT_EQ(dictionary,
            "Test W\xC3\xB6rterbuch|deu|eng|2.1|About it:\n\tmade by a "
            "test|https://example.org/|<null>");
  // The words table gets a row for each entry, not for each different word: "Haus" is there twice,
  // and the empty word has its row too.
  EXPECT_EQ(db.Rows("SELECT word FROM words WHERE language = 'deu' ORDER BY "
                    "rowid"),
            (std::vector<std::string>{"Haus", "Haus",
                                      "Stra\xC3\x9F"
                                      "e",
                                      "zzz", ""}));
  EXPECT_EQ(StoredRows(db, "Liste", &dictionary),
            (std::vector<std::string>{
                "maison|house|fr",
                "chat\tnoir|black\ncat, \"le\"|fr",
                "tab\tbed|a\nb\\\tmore|fr",
            }));
  EXPECT_EQ(dictionary, "Liste|fr|en|<null>|<null>|<null>|Me & you");
}

// Replacing the output would destroy the source it was made from, so the two are compared as files
// and not as path texts.
TEST(KorvellaPackTest, AnOutputThatIsTheInputIsRefusedAndTheInputKept) {
  const std::string xml = WriteText("de-en.xml", Document(kEntry));
  const std::filesystem::path folder = std::filesystem::path(xml).parent_path();
  const std::string link = TempPath("link.kdic");
  std::filesystem::create_symlink(xml, link);
  const std::string hard_link = TempPath("hard.kdic");
  std::filesystem::create_hard_link(xml, hard_link);
  const std::string tsv = WriteText("list.tsv", "a\tb\n");
  const std::string index =
      WriteDictd("test-deu-eng", {{"a", "a\nb\n"}, {"c", "c\nd\n"}});
  // Cuts the six characters of ".index" to get the name shared by the two dictd files.
  const std::string stem = index.substr(0, index.size() - 6);
  const std::vector<std::string> inputs = {xml, tsv, index, stem + ".dict.dz"};
  std::vector<std::string> before;
  for (const std::string& input : inputs) {
    before.push_back(testing_support::ReadFile(input));
  }
  struct Case {
    std::vector<std::string> args;  // the output last
    std::string input;              // as the message names it
  };
  // The same file by a longer route, up out of the folder and back in: the text differs from
  // `xml`, but the file is the same.
  const std::string another_path =
      (folder / ".." / folder.filename() / "." / "de-en.xml").string();
  // A dictd dictionary has two inputs, and the body file counts though the command line names only
  // the index. The message gives the output as it was typed and the input by its own path.
  const Case cases[] = {
      {{xml, xml}, xml},
      {{xml, another_path}, xml},
      {{xml, link}, xml},
      {{xml, hard_link}, xml},
      {{"--from", "tsv", tsv, tsv}, tsv},
      {{"--from", "dictd", index, index}, index},
      {{"--from", "dictd", index, stem + ".dict.dz"}, stem + ".dict.dz"},
  };
  for (const Case& c : cases) {
    const std::string& out = c.args.back();
    SCOPED_TRACE(out);
    const auto result = RunPack(c.args);
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_NE(result.err.find("korvella-pack: cannot write " + out +
                              ": it is the same file as the input " + c.input),
              std::string::npos)
        << result.err;
    // All inputs are read again after each case, not just the one named as output, so damage to a
    // neighbouring file is noticed too.
    for (size_t i = 0; i < inputs.size(); ++i) {
      EXPECT_EQ(testing_support::ReadFile(inputs[i]), before[i]) << inputs[i];
    }
    EXPECT_TRUE(std::filesystem::is_symlink(link));
  }
}

TEST(KorvellaPackTest, OutputNamesAsLongAsTheFileSystemAllows) {
  const std::string xml = WriteText("in.xml", Document(kEntry));
  const std::filesystem::path folder = std::filesystem::path(xml).parent_path();
  // 255 bytes is the usual limit for one name on Linux file systems. A temporary name made by
  // adding characters to the output's name would pass that limit before the output does: 250 plus
  // 6 is already 256.
  for (const size_t length : {247, 248, 250, 255}) {
    SCOPED_TRACE(length);
    const std::string name = std::string(length - 5, 'n') + ".kdic";
    const auto result = RunPack({xml, (folder / name).string()});
    EXPECT_EQ(result.exit_code, 0) << result.err;
    const std::vector<uint8_t> plain =
        package::ReadPackage((folder / name).string(), {});
    EXPECT_EQ(package::BytesToText(plain, package::CodePage::Get(1252)),
              FromUtf8(Document(kEntry)));
    EXPECT_EQ(Names(folder), (std::vector<std::string>{"in.xml", name}));
    // Each name may stand beside in.xml only during its own round, or the next comparison of names
    // would fail.
    std::filesystem::remove(folder / name);
  }
  // Past what the file system allows, the system's refusal.
  const std::string too_long = (folder / std::string(256, 'n')).string();
  const auto result = RunPack({xml, too_long});
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_NE(result.err.find("cannot write " + too_long), std::string::npos);
  EXPECT_NE(result.err.find("File name too long"), std::string::npos);
  EXPECT_EQ(Names(folder), (std::vector<std::string>{"in.xml"}));
}

// The old package could be overwritten in place, but korvella-pack makes its new file in the same
// folder, so it must fail, name that folder and leave the old package whole.
TEST(KorvellaPackTest, AFolderItCannotWriteInIsNamed) {
  const std::string xml = WriteText("in.xml", Document(kEntry));
  const std::string folder = TempPath("read-only");
  std::filesystem::create_directory(folder);
  const std::string out = folder + "/out.kdic";
  testing_support::WriteFile(out, "the old package");
  ASSERT_EQ(chmod(out.c_str(), 0666), 0);  // the file itself is writable
  // Comes after the old package is written, because no file can be added to the folder from here
  // on.
  ASSERT_EQ(chmod(folder.c_str(), 0555), 0);
  std::vector<std::string> argv = {KORVELLA_PACK, xml, out};
  if (geteuid() == 0) {
    // Root writes in any folder: the run is a user's.
    if (!std::filesystem::exists("/usr/bin/setpriv")) {
      // The mode is put back before the skip leaves the test, as a user who is not root could not
      // empty a read-only folder later.
      chmod(folder.c_str(), 0755);
      GTEST_SKIP() << "root without setpriv";
    }
    // setpriv goes in front, changes the user and group, drops the extra groups and then runs the
    // rest of argv, so the exit code and messages are still korvella-pack's.
    argv.insert(argv.begin(), {"/usr/bin/setpriv", "--reuid=65534",
                               "--regid=65534", "--clear-groups"});
  }
  const auto result = testing_support::RunProgram(argv, {});
  chmod(folder.c_str(), 0755);
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_NE(result.err.find("korvella-pack: cannot write " + out +
                            ": cannot make a file in its folder " + folder +
                            ": Permission denied"),
            std::string::npos)
      << result.err;
  EXPECT_EQ(testing_support::ReadFile(out), "the old package");
}

// Runs korvella-pack with its standard error on a terminal 100 columns wide
// and returns what the terminal shows.
std::string RunPackOnTerminal(const std::vector<std::string>& args) {
  // O_NOCTTY, here and for the other end, keeps the new terminal from becoming the controlling
  // terminal of the test program.
  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  // The fatal ASSERT macros work only in functions returning void, so this helper uses EXPECT and
  // carries on.
  EXPECT_GE(master, 0);
  // The other end can be opened only after grantpt and unlockpt have been called.
  grantpt(master);
  unlockpt(master);
  const int terminal = open(ptsname(master), O_RDWR | O_NOCTTY);
  struct winsize size {};
  size.ws_row = 24;
  size.ws_col = 100;
  // The size set on the master end holds for both ends. It is set before the program starts, so
  // the program finds 100 columns from its first look.
  ioctl(master, TIOCSWINSZ, &size);
  std::vector<std::string> argv = {KORVELLA_PACK};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<std::string> env;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Only standard error goes to the terminal; standard output stays the test program's own, and
  // standard input is empty.
  posix_spawn_file_actions_adddup2(&actions, terminal, STDERR_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null",
                                   O_RDONLY, 0);
  pid_t pid = -1;
  EXPECT_EQ(posix_spawn(&pid, argv[0].c_str(), &actions, nullptr,
                        testing_support::Pointers(argv).data(),
                        testing_support::Pointers(env).data()),
            0);
  posix_spawn_file_actions_destroy(&actions);
  // The test must give up its own copy of the terminal end: while any copy is open the read below
  // waits for more instead of failing, and the loop would not end.
  close(terminal);
  std::string shown;
  char buffer[4096];
  ssize_t got;
  // The terminal's reading end fails with EIO once the program has ended.
  while ((got = read(master, buffer, sizeof(buffer))) > 0) {
    shown.append(buffer, static_cast<size_t>(got));
  }
  // Waiting comes after reading: a program that fills the terminal's buffer stops until somebody
  // reads, so waiting first could leave both sides stuck.
  int status = 0;
  waitpid(pid, &status, 0);
  close(master);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << shown;
  return shown;
}

TEST(KorvellaPackTest, AConversionShowsProgressOnATerminalOnly) {
  std::string text;
  for (int i = 0; i < 20000; ++i) {
    text += "w" + std::to_string(i) + "\tm" + std::to_string(i) + "\n";
  }
  const std::string tsv = WriteText("long_de-en.tsv", text);
  const std::string out = TempPath("long.kdic");
  const std::string shown =
      RunPackOnTerminal({"--from", "tsv", tsv, out, "--name", "Long list"});
  // Redrawn in place, in the terminal's width, ending at 100 %.
  EXPECT_NE(shown.find("\rConverting...  Long list  [#"), std::string::npos)
      << shown;
  // The \x1b[K clears what a longer line may have left to the right. The terminal itself turns a
  // written newline into \r\n, which is why the \r stands there.
  EXPECT_NE(shown.find("\rWriting the package...  Long list  "
                       "[##############################] 100%\x1b[K\r\n"),
            std::string::npos)
      << shown;
  EXPECT_TRUE(std::filesystem::exists(out));

  // Makes the last check speak for the second run. There standard error is captured and is no
  // terminal, so the same conversion must write its package without printing anything.
  std::filesystem::remove(out);
  const auto piped = RunPack({"--from", "tsv", tsv, out, "--name", "L"});
  EXPECT_EQ(piped.exit_code, 0);
  EXPECT_EQ(piped.err, "");
  EXPECT_TRUE(std::filesystem::exists(out));
}

}  // namespace
}  // namespace korvella
