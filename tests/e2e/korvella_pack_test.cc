// Runs the built korvella-pack and reads its packages back with the
// installer's own reader.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/text.h"
#include "package/package_reader.h"
#include "package/text_decoding.h"
#include "tests/support/program.h"

namespace korvella {
namespace {

const std::string kKeyU = "{01234567-89AB-CDEF-0123-456789ABCDEF}";
const std::string kKeyR = "{ZYXWVUTS-rqpo-NMLK-jihg-FEDCBA987654}";

// A folder of each test's own: ctest runs the tests of one program at once.
std::string TempPath(const std::string& name) {
  const auto dir =
      std::filesystem::path(testing::TempDir()) /
      ("korvella_pack_" +
       std::string(
           testing::UnitTest::GetInstance()->current_test_info()->name()));
  std::filesystem::create_directories(dir);
  return (dir / name).string();
}

std::string WriteText(const std::string& name, const std::string& text) {
  const std::string path = TempPath(name);
  testing_support::WriteFile(path, text);
  return path;
}

// Runs korvella-pack with `args` and only the variables in `env`.
testing_support::ProgramResult RunPack(
    const std::vector<std::string>& args,
    const std::vector<std::string>& env = {}) {
  std::vector<std::string> argv = {KORVELLA_PACK};
  argv.insert(argv.end(), args.begin(), args.end());
  return testing_support::RunProgram(argv, env);
}

TEST(KorvellaPackTest, BadArgumentsExitWithUsage) {
  const std::string xml = WriteText("a.xml", "<a/>");
  const std::string out = TempPath("out");
  struct Case {
    std::vector<std::string> args;
    std::string says;
  };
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
  };
  for (const Case& c : cases) {
    const auto result = RunPack(c.args);
    EXPECT_EQ(result.exit_code, 2) << c.says;
    EXPECT_NE(result.err.find(c.says), std::string::npos) << result.err;
    EXPECT_NE(result.err.find("usage: korvella-pack"), std::string::npos);
  }
  EXPECT_FALSE(std::filesystem::exists(out));
}

TEST(KorvellaPackTest, FailuresExitWithOne) {
  const std::string xml = WriteText("cyrillic.xml", "<a>\n\xD0\x90</a>");
  const std::string out = TempPath("out");
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string says;
  };
  const Case cases[] = {
      {{TempPath("missing.xml"), out}, {}, "missing.xml: No such file"},
      {{xml, out, "--encoding", "ansi"},
       {},
       "U+0410 (\xD0\x90) at line 2, column 1 cannot be written in code page "
       "1252"},
      {{xml, out}, {"KORVELLA_CODEPAGE=437"}, "KORVELLA_CODEPAGE is \"437\""},
      {{xml, out, "--scramble", "U", "--suffix", "abcde"},
       {"KORVELLA_KEY_TEXT_R=" + kKeyR},
       "KORVELLA_KEY_TEXT_U is not set"},
      {{xml, out, "--scramble", "R", "--suffix", "abcde"},
       {"KORVELLA_KEY_TEXT_R=" + kKeyR.substr(1)},
       "KORVELLA_KEY_TEXT_R is not a braced GUID"},
      {{xml, TempPath("missing/out")}, {}, "missing/out: No such file"},
  };
  for (const Case& c : cases) {
    const auto result = RunPack(c.args, c.env);
    EXPECT_EQ(result.exit_code, 1) << c.says;
    EXPECT_NE(result.err.find(c.says), std::string::npos) << result.err;
  }
  EXPECT_FALSE(std::filesystem::exists(out));
}

TEST(KorvellaPackTest, PackagesReadBackInEveryEncodingAndFlag) {
  // Over 453 characters of Cyrillic, written through code page 1251.
  std::string text = "<Dictionary>\n";
  for (int i = 0; i < 40; ++i) {
    text += "<e Word=\"\xD1\x81\xD0\xBB\xD0\xBE\xD0\xB2\xD0\xBE" +
            std::to_string(i) + "\"/>\n";
  }
  text += "</Dictionary>\n";
  const std::string xml = WriteText("long.xml", text);
  const std::string out = TempPath("long.pkg");
  const std::vector<std::string> env = {"KORVELLA_CODEPAGE=1251",
                                        "KORVELLA_KEY_TEXT_U=" + kKeyU,
                                        "KORVELLA_KEY_TEXT_R=" + kKeyR};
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
      ASSERT_EQ(result.exit_code, 0) << result.err;
      const std::vector<uint8_t> plain = package::ReadPackage(out, keys);
      EXPECT_EQ(package::BytesToText(plain, package::CodePage::Get(1251)),
                FromUtf8(text));
    }
  }
}

}  // namespace
}  // namespace korvella
