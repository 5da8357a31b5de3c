#include "shell/terminal_toolkit.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <sstream>
#include <string>
#include <vector>

#include "common/error.h"
#include "shell/exit_codes.h"

namespace korvella::shell {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A terminal made of string streams.
struct FakeTerminal {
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
  for (int i = 1; i < entries; i += 100) {
    toolkit.SetProgressWidth(toolkit.ProgressFrameWidth() * i / entries - 1);
    EXPECT_FALSE(toolkit.HandlePendingMessages());
  }
  const std::vector<std::string> lines = Lines(terminal.out.str());
  ASSERT_EQ(lines.size(), 100u);  // 0% to 99%: the bar never reaches the end
  EXPECT_EQ(lines.front(),
            "Importing dictionary...  Deutsch-English  "
            "[------------------------------] 0%");
  EXPECT_EQ(lines.back(),
            "Importing dictionary...  Deutsch-English  "
            "[#############################-] 99%");
}

TEST(TerminalToolkitTest,
     OnATerminalTheLineIsRedrawnInPlaceAndMessagesGoBelow) {
  FakeTerminal terminal("", /*is_terminal=*/true);
  {
    TerminalToolkit toolkit(terminal.streams);
    toolkit.SetStatus(u"Loading file...");
    toolkit.HandlePendingMessages();
    toolkit.HandlePendingMessages();  // nothing changed: nothing drawn
    toolkit.SetProgressWidth(toolkit.ProgressFrameWidth() / 2);
    toolkit.HandlePendingMessages();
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

TEST(TerminalToolkitTest,
     ControlCharactersOfAPackageNameAreNotSentToTheTerminal) {
  FakeTerminal terminal("", /*is_terminal=*/true);
  TerminalToolkit toolkit(terminal.streams);
  toolkit.SetDictionaryName(u"Evil\x1b]0;owned\a\r\nName\u0085");
  toolkit.HandlePendingMessages();
  EXPECT_THAT(terminal.out.str(), HasSubstr("\rEvil?]0;owned???Name?  ["));
  EXPECT_THAT(terminal.out.str(), Not(HasSubstr("\x1b]")));
}

TEST(TerminalToolkitTest, CtrlCIsACancelAtTheNextPendingMessagesCall) {
  struct sigaction before {};
  sigaction(SIGINT, nullptr, &before);
  {
    FakeTerminal terminal("");
    TerminalToolkit toolkit(terminal.streams);
    EXPECT_FALSE(toolkit.HandlePendingMessages());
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
  sigaction(SIGINT, nullptr, &after);
  EXPECT_EQ(after.sa_handler, before.sa_handler);
}

TEST(TerminalToolkitDeathTest, CtrlCAtTheQuestionEndsAtOnceAsCancelled) {
  // A stream whose read is interrupted by Ctrl+C, as a terminal's would be.
  struct InterruptedRead : std::streambuf {
    int_type underflow() override {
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
}

TEST(TerminalFrontEndTest, ARunWithoutAnExitCodeWaitsForCtrlC) {
  FakeTerminal terminal("");
  {
    TerminalFrontEnd front_end(terminal.streams);
    EXPECT_EQ(front_end.Run([](Toolkit&) { return std::optional<int>(2); }), 2);
  }
  TerminalFrontEnd front_end(terminal.streams);
  EXPECT_EQ(front_end.Run([](Toolkit&) {
    raise(SIGINT);
    return std::optional<int>();
  }),
            kExitCancelled);
}

}  // namespace
}  // namespace korvella::shell
