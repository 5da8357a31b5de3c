/*
 * Runs the terminal toolkit and front end on string streams and compares the text they write. A
 * test sets status, name and progress, calls HandlePendingMessages to have the line drawn, and
 * then reads the output. On a terminal the line is redrawn in place; in a log each new percentage
 * takes a new line. Foreign text must come out escaped and cut to the width, and Ctrl+C, sent with
 * raise, must arrive as a cancel.
 */
#include "shell/terminal_toolkit.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/text.h"
#include "importer/exit_codes.h"

namespace korvella::shell {
namespace {

using importer::kAppTitle;
using importer::kExitCancelled;
using importer::Toolkit;

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;

// Splits at \n only: a \r stays inside its line, so redraws made in place on a terminal come back
// as one element.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A terminal made of string streams.
struct FakeTerminal {
  // The streams member refers to in and out, so these are declared before it, and the whole struct
  // has to outlive a toolkit built on it.
  explicit FakeTerminal(const std::string& input, bool is_terminal = false)
      : in(input), streams{in, out, is_terminal, is_terminal} {}

  std::istringstream in;
  std::ostringstream out;
  TerminalStreams streams;
};

TEST(TerminalToolkitTest, QuestionAnswers) {
  struct Case {
    const char* input;
    bool yes;
  };
  // Enter alone takes the default, yes. Case and surrounding blanks do not matter, but the whole
  // word does: "yess" is a no. A last line without a line break still counts, while an input
  // already at its end gives no.
  const Case cases[] = {
      {"\n", true},        {"y\n", true},     {"YES\n", true},
      {" Yes \r\n", true}, {"y", true},       {"n\n", false},
      {"no\n", false},     {"yess\n", false}, {"garbage\n", false},
      {"", false},  // end of input
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "input \"" << c.input << "\"");
    FakeTerminal terminal(c.input);
    TerminalToolkit toolkit(terminal.streams);
    EXPECT_EQ(toolkit.AskYesNo(u"Replace it?", kAppTitle), c.yes);
    // The question, then the answer echoed, since the input is no terminal.
    EXPECT_THAT(terminal.out.str(), testing::StartsWith("Replace it? [Y/n] "));
    EXPECT_THAT(terminal.out.str(), EndsWith("\n"));
  }
}

TEST(TerminalToolkitTest, APlainLogGetsOneLinePerPercentNotPerYield) {
  FakeTerminal terminal("");
  TerminalToolkit toolkit(terminal.streams);
  toolkit.SetStatus(u"Importing dictionary...");
  toolkit.SetDictionaryName(u"Deutsch-English");
  const int entries = 1000000;
  // Makes 10,000 calls, with i from 1 to 999,901. At first the division gives 0 and the width is
  // -1, which must show as 0%; at the end the width is still short of the frame.
  for (int i = 1; i < entries; i += 100) {
    toolkit.SetProgressWidth(toolkit.ProgressFrameWidth() * i / entries - 1);
    EXPECT_FALSE(toolkit.HandlePendingMessages());
  }
  const std::vector<std::string> lines = Lines(terminal.out.str());
  ASSERT_EQ(lines.size(), 100u);  // 0% to 99%: the bar never reaches the end
  EXPECT_EQ(lines.front(),
            "Importing dictionary...  Deutsch-English  "
            "[------------------------------] 0%");
  // 99% of 30 cells is 29.7, rounded down to 29: the last cell stays open until the end.
  EXPECT_EQ(lines.back(),
            "Importing dictionary...  Deutsch-English  "
            "[#############################-] 99%");
}

TEST(TerminalToolkitTest,
     OnATerminalTheLineIsRedrawnInPlaceAndMessagesGoBelow) {
  FakeTerminal terminal("", /*is_terminal=*/true);
  {
    // Destroying the toolkit ends the open line, so the output is compared after this scope; the
    // final line break comes from there.
    TerminalToolkit toolkit(terminal.streams);
    toolkit.SetStatus(u"Loading file...");
    toolkit.HandlePendingMessages();
    toolkit.HandlePendingMessages();  // nothing changed: nothing drawn
    toolkit.SetProgressWidth(toolkit.ProgressFrameWidth() / 2);
    toolkit.HandlePendingMessages();
    // A message first ends the drawn line, then writes its own. The second message finds no open
    // line and adds no blank one.
    toolkit.ShowInformation(u"the disk is full", u"Notice");
    toolkit.ReportUnhandledError(Error(ErrorCode::kFileNotFound, "no file"));
    toolkit.SetStatus(u"Repairing Database...");
    toolkit.HandlePendingMessages();
  }
  EXPECT_EQ(terminal.out.str(),
            "\rLoading file...  [------------------------------] 0%\x1b[K"
            "\rLoading file...  [###############---------------] 50%\x1b[K\n"
            "Notice: the disk is full\n"
            "Error 53: no file\n"
            "\rRepairing Database...  [###############---------------] "
            "50%\x1b[K\n");
}

TEST(ShownOnTerminalTest, EscapesWhatCouldMoveTheCursorBreakOrReorderALine) {
  struct Case {
    std::string text;
    std::string shown;
  };
  const Case cases[] = {
      {"Fran\xC3\xA7" "ais \xE2\x80\x93 English", "Fran\xC3\xA7" "ais \xE2\x80\x93 English"},
      {"cannot open C:\\dicts\\a b.kdic: No such file",
       "cannot open C:\\dicts\\a b.kdic: No such file"},
      {"Name\r\nError 3000: forged", "Name\\r\\nError 3000: forged"},
      {"a\tb", "a\\tb"},
      {"\x1B]0;owned\x07\x1B[2J", "\\x1B]0;owned\\x07\\x1B[2J"},
      {std::string("nul\0end", 7), "nul\\x00end"},
      {"del\x7F", "del\\x7F"},
      {"nel\xC2\x85" "csi\xC2\x9B" "2J", "nel\\u0085csi\\u009B2J"},
      {"line\xE2\x80\xA8para\xE2\x80\xA9", "line\\u2028para\\u2029"},
      {"abc\xE2\x80\xAE" "fdp.exe\xE2\x81\xA7" "x\xE2\x81\xA9",
       "abc\\u202Efdp.exe\\u2067x\\u2069"},
      // Marks that only set a direction, as right-to-left names hold, stay.
      {"\xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D\xE2\x80\x8F",
       "\xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D\xE2\x80\x8F"},
      // Bytes that are not UTF-8 (a file name in another encoding, an
      // overlong form, an encoded surrogate, a sequence cut short).
      {"caf\xE9", "caf\\xE9"},
      {"\xC0\x8A", "\\xC0\\x8A"},
      {"\xED\xA0\x80", "\\xED\\xA0\\x80"},
      {"\xE2\x80", "\\xE2\\x80"},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown);
    EXPECT_EQ(ShownOnTerminal(c.text), c.shown);
    // Backslashes are not escaped themselves; otherwise a second pass would double them and
    // Windows paths would change.
    EXPECT_EQ(ShownOnTerminal(c.shown), c.shown);  // nothing left to escape
  }
}

TEST(ShownOnTerminalTest, ShortensToAWidthNeverInsideAnEscape) {
  struct Case {
    std::string text;
    size_t max_columns;
    std::string shown;
  };
  // The three dots count towards the width. With 8 columns, 5 are left for text: two wide
  // characters take 4 and a third would need 6. In the last case 4 are left; after the a, the
  // escape \x1B needs 4 more, so it is dropped as a whole. With 2 columns even the dots do not
  // fit.
  const Case cases[] = {
      {"abcdef", 6, "abcdef"},
      {"abcdefg", 6, "abc..."},
      {"abcdefg", 3, "..."},
      {"abcdefg", 2, ""},
      {"", 0, ""},
      // Wide characters take two columns each.
      {"\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\xE6\x97\xA5\xE6\x9C\xAC", 8,
       "\xE6\x97\xA5\xE6\x9C\xAC..."},
      {"\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9", 4, "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9"},
      {"ab\ncd", 6, "ab\\ncd"},
      {"ab\ncd", 5, "ab..."},
      {"a\x1B" "bcdef", 7, "a..."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.shown << " in " << c.max_columns);
    EXPECT_EQ(ShownOnTerminal(c.text, c.max_columns), c.shown);
  }
}

TEST(TerminalToolkitTest, NoTextCanForgeALineOrSendAControl) {
  const std::u16string forged = u"Evil\r\nError 3000: forged\u2028\u0085\x1b[2J";
  FakeTerminal terminal("y\nError 3000: echoed\n", /*is_terminal=*/true);
  {
    TerminalToolkit toolkit(terminal.streams);
    toolkit.SetStatus(u"Importing dictionary...");
    toolkit.SetDictionaryName(forged);
    toolkit.HandlePendingMessages();
    toolkit.AskYesNo(forged, kAppTitle);
    toolkit.ShowInformation(forged, u"Notice");
    toolkit.ReportUnhandledError(
        Error(ErrorCode::kDatabase, "adding a row: " + ToUtf8(forged)));
    toolkit.WriteLine("Installed \"" + ToUtf8(forged) + "\"");
  }
  const std::string out = terminal.out.str();
  // Only the front end's own controls: the redraw, the clear, line ends.
  std::string rest = out;
  // A \r or \n that came from the text would be erased here too; the check of line starts below is
  // there for those. The forged \x1b[2J does not match the clear and would remain.
  for (const std::string own : {"\r", "\x1b[K", "\n"}) {
    for (size_t at; (at = rest.find(own)) != std::string::npos;) {
      rest.erase(at, own.size());
    }
  }
  // The cast matters where char is signed: UTF-8 bytes from 0x80 up would be negative and count as
  // below 0x20.
  for (const char c : rest) {
    EXPECT_FALSE(static_cast<unsigned char>(c) < 0x20 || c == 0x7F) << out;
  }
  // These two are several bytes in UTF-8, none below 0x20, so the loop above cannot see them.
  EXPECT_THAT(out, Not(HasSubstr("\xC2\x85")));
  EXPECT_THAT(out, Not(HasSubstr("\xE2\x80\xA8")));
  // The genuine report also starts with "Error 3000: ", so the word after it has to tell a forged
  // line apart.
  for (const std::string& line : Lines(out)) {
    EXPECT_THAT(line, Not(testing::StartsWith("Error 3000: forged"))) << out;
    EXPECT_THAT(line, Not(testing::StartsWith("\rError 3000: forged")));
  }
  EXPECT_THAT(out, HasSubstr("Error 3000: adding a row: Evil\\r\\nError 3000: "
                             "forged\\u2028\\u0085\\x1B[2J\n"));
}

TEST(TerminalToolkitTest, OurOwnReportsReadAsTheyAre) {
  FakeTerminal terminal("");
  TerminalToolkit toolkit(terminal.streams);
  toolkit.ReportUnhandledError(
      Error(ErrorCode::kFileNotFound,
            "cannot open /tmp/Fran\xC3\xA7" "ais \xE2\x80\x93 dico.kdic: No "
            "such file or directory"));
  toolkit.ShowInformation(u"database disk image is malformed", u"Notice");
  EXPECT_EQ(terminal.out.str(),
            "Error 53: cannot open /tmp/Fran\xC3\xA7" "ais \xE2\x80\x93 "
            "dico.kdic: No such file or directory\n"
            "Notice: database disk image is malformed\n");
}

TEST(TerminalColumnsTest, TheTerminalsWidthOrNothing) {
  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  const int terminal = open(ptsname(master), O_RDWR | O_NOCTTY);
  ASSERT_GE(terminal, 0);
  struct winsize size {};
  size.ws_row = 24;
  size.ws_col = 123;
  ASSERT_EQ(ioctl(master, TIOCSWINSZ, &size), 0);
  EXPECT_EQ(TerminalColumns(terminal), 123);
  // A pipe has no window size, so the answer is 0, the value for which a log falls back to
  // kDefaultTerminalColumns.
  int pipe_ends[2];
  ASSERT_EQ(pipe(pipe_ends), 0);
  EXPECT_EQ(TerminalColumns(pipe_ends[1]), 0);
  for (const int fd : {master, terminal, pipe_ends[0], pipe_ends[1]}) {
    close(fd);
  }
}

TEST(TerminalToolkitTest, AVeryLongNameIsShortenedToTheWidth) {
  struct Case {
    bool is_terminal;
    int columns;
    size_t expected_columns;
    std::string starts_with;
  };
  const std::string full = "Importing dictionary...  N\xC3\xA9";
  // One column stays free. On 60 columns, 59 are usable: the bar with brackets takes 32, " 100%" 5
  // and the gap 2, which leaves 20 for "Importing diction...". On 10, the percentage leaves 4 of
  // 9, enough for two cells in brackets. On 5, the 4 usable columns hold just 100%.
  const Case cases[] = {
      {true, 200, 199, full},
      {false, 0, kDefaultTerminalColumns - 1, full},  // a log: the default
      // No room for the name: the status is shortened instead.
      {true, 60, 59, "Importing diction...  [####"},
      // Too narrow for the whole bar: a shorter bar, or the percentage alone.
      {true, 30, 29, "[####"},
      {true, 10, 9, "[##"},
      {true, 5, 4, "100%"},
  };
  const std::u16string name = u"N" + std::u16string(1000000, u'\u00e9');
  for (const Case& c : cases) {
    SCOPED_TRACE(c.columns);
    FakeTerminal terminal("", c.is_terminal);
    terminal.streams.columns = c.columns;
    {
      TerminalToolkit toolkit(terminal.streams);
      toolkit.SetStatus(u"Importing dictionary...");
      toolkit.SetDictionaryName(name);
      for (int i = 0; i <= 100; ++i) {
        toolkit.SetProgressWidth(toolkit.ProgressFrameWidth() * i / 100);
        toolkit.HandlePendingMessages();
      }
    }
    const std::vector<std::string> lines = Lines(terminal.out.str());
    ASSERT_FALSE(lines.empty());
    // Allows 101 draws, 2 bytes per column for é, and 8 spare for control bytes and the line
    // break. Writing the whole name even once would take 2 million bytes and exceed this.
    EXPECT_LT(terminal.out.str().size(), 101 * 2 * (c.expected_columns + 8));
    // On a terminal this is the text after the last redraw's \r. In a log rfind finds none and
    // returns npos; adding 1 wraps to 0 and the whole line is kept.
    const std::string last =
        lines.back().substr(lines.back().rfind('\r') + 1);
    const std::string shown = last.substr(0, last.find("\x1b[K"));
    EXPECT_EQ(FromUtf8(shown).size(), c.expected_columns) << shown;
    EXPECT_THAT(shown, testing::StartsWith(c.starts_with));
    if (c.starts_with == full) {
      EXPECT_THAT(shown, HasSubstr("\xC3\xA9...  [####"));
    }
  }
}

// A line wider than the terminal wraps, and every redraw then leaves a line
// behind. Each name repeats one character whose width a terminal gives it.
TEST(TerminalToolkitTest, TheLineFitsTheTerminalWhateverTheCharacters) {
  struct Name {
    const char* utf8;  // one character, or a character and its selector
    size_t columns;    // as a terminal shows it
  };
  const Name names[] = {
      {"\xE6\x97\xA5", 2},                          // CJK ideograph
      {"\xEC\x95\x88", 2},                          // Hangul syllable
      {"\xF0\x9F\x98\x80", 2},                      // emoji: a face
      {"\xF0\x9F\x9A\x80", 2},                      // emoji: a rocket
      {"\xF0\x9F\xA6\x8A", 2},                      // emoji: a fox
      {"\xF0\x9F\xAB\x96", 2},                      // emoji: a teapot
      {"\xE2\x9C\x85", 2},                          // a picture by default
      {"\xE2\x9D\xA4\xEF\xB8\x8F", 2},              // a heart made one by VS16
      {"\xF0\x9F\x87\xAB\xF0\x9F\x87\xB7", 2},      // a flag: two indicators
      {"\xEF\xBC\xA1", 2},                          // fullwidth A
      {"\xE3\x80\x81", 2},                          // ideographic comma
      {"\xC3\xA9", 1},
  };
  for (const int columns : {80, 30, 12, 3}) {
    for (const Name& name : names) {
      SCOPED_TRACE(testing::Message() << name.utf8 << " on " << columns);
      std::string text;
      for (int i = 0; i < 60; ++i) text += name.utf8;
      FakeTerminal terminal("", true);
      terminal.streams.columns = columns;
      {
        TerminalToolkit toolkit(terminal.streams);
        toolkit.SetStatus(u"Importing dictionary...");
        toolkit.SetDictionaryName(FromUtf8(text));
        toolkit.SetProgressWidth(toolkit.ProgressFrameWidth() / 2);
        toolkit.HandlePendingMessages();
      }
      const std::string out = terminal.out.str();
      const std::string last = out.substr(out.rfind('\r') + 1);
      std::string shown = last.substr(0, last.find("\x1b[K"));
      // The terminal's width of what was drawn.
      size_t width = 0;
      // Takes out the name's characters first, with their known width, so that the rest can be
      // counted by UTF-16 units. A CJK character counted that way would come out as 1 instead of
      // 2.
      for (size_t at; (at = shown.find(name.utf8)) != std::string::npos;) {
        shown.erase(at, std::strlen(name.utf8));
        width += name.columns;
      }
      width += FromUtf8(shown).size();  // the rest is ASCII and "\xC3\xA9"
      EXPECT_LE(width, static_cast<size_t>(columns - 1)) << last;
      // On 3 columns only 2 are usable, one too few for 50%.
      if (columns > 4) {
        EXPECT_THAT(last, HasSubstr("50%"));
      }
    }
  }
}

TEST(TerminalToolkitTest, CtrlCIsACancelAtTheNextPendingMessagesCall) {
  struct sigaction before {};
  sigaction(SIGINT, nullptr, &before);
  {
    FakeTerminal terminal("");
    TerminalToolkit toolkit(terminal.streams);
    EXPECT_FALSE(toolkit.HandlePendingMessages());
    // raise returns after the handler has run, so the next call already sees the cancel, and it
    // stays set for later calls.
    raise(SIGINT);
    EXPECT_TRUE(toolkit.HandlePendingMessages());
    EXPECT_TRUE(toolkit.HandlePendingMessages());
  }
  {
    // A new toolkit starts without the earlier Ctrl+C.
    FakeTerminal terminal("");
    TerminalToolkit toolkit(terminal.streams);
    EXPECT_FALSE(toolkit.HandlePendingMessages());
  }
  struct sigaction after {};
  // With both toolkits gone, the handler found at the start must be back in place.
  sigaction(SIGINT, nullptr, &after);
  EXPECT_EQ(after.sa_handler, before.sa_handler);
}

TEST(TerminalToolkitDeathTest, CtrlCAtTheQuestionEndsAtOnceAsCancelled) {
  // A stream whose read is interrupted by Ctrl+C, as a terminal's would be.
  struct InterruptedRead : std::streambuf {
    int_type underflow() override {
      // The read also ends with eof, which on its own would be a plain no; the exit code shows
      // that Ctrl+C goes first.
      raise(SIGINT);
      return traits_type::eof();
    }
  };
  EXPECT_EXIT(
      {
        InterruptedRead input;
        std::istream in(&input);
        std::ostringstream out;
        TerminalToolkit toolkit({in, out, true, true});
        toolkit.AskYesNo(u"Replace?", u"Title");
      },
      ::testing::ExitedWithCode(kExitCancelled), "");
  // Ctrl+C before the question: it is not asked, nothing is read.
  struct ReadingFails : std::streambuf {
    int_type underflow() override { std::_Exit(3); }
  };
  EXPECT_EXIT(
      {
        ReadingFails input;
        std::istream in(&input);
        TerminalToolkit toolkit({in, std::cerr, true, false});
        raise(SIGINT);
        toolkit.AskYesNo(u"Replace?", u"Title");
      },
      ::testing::ExitedWithCode(kExitCancelled), "^$");
}

TEST(TerminalFrontEndTest, ARunWithoutAnExitCodeWaitsForCtrlC) {
  FakeTerminal terminal("");
  {
    TerminalFrontEnd front_end(terminal.streams);
    EXPECT_EQ(front_end.Run([](Toolkit&) { return std::optional<int>(2); }), 2);
  }
  TerminalFrontEnd front_end(terminal.streams);
  EXPECT_EQ(front_end.Run([](Toolkit&) {
    // Sent from inside the run, so Ctrl+C is already pending when the wait begins and the test
    // does not hang.
    raise(SIGINT);
    return std::optional<int>();
  }),
            kExitCancelled);
}

}  // namespace
}  // namespace korvella::shell
