// The terminal front end, for runs without a display: the window's status
// line, dictionary name and progress bar as one line on stderr, questions
// answered on stdin, Ctrl+C as Cancel.
#pragma once

#include <signal.h>

#include <cstddef>
#include <iosfwd>
#include <string>
#include <string_view>

#include "importer/toolkit.h"
#include "shell/startup.h"

namespace korvella::shell {

// The width assumed for the progress line when the terminal does not say
// (a plain log, a pipe).
inline constexpr int kDefaultTerminalColumns = 80;

// The width in columns of the terminal on `fd`; 0 when `fd` is no terminal or
// the terminal does not say.
int TerminalColumns(int fd);

// `utf8` as it may be shown on a terminal: every character that could move
// the cursor, start an escape sequence, or break or reorder the line (C0 and
// C1 controls, DEL, the Unicode line and paragraph separators, the bidi
// embeddings, overrides and isolates) and every byte that is not part of
// valid UTF-8 is written as a visible escape ("\r", "\n", "\t", "\x1B",
// "\u202E"); all else is kept, backslashes included, so ordinary text such as
// a path reads as it is. The result holds none of those characters, so
// showing it again changes nothing.
// When the shown text is wider than `max_columns` (East Asian wide characters
// count two), it is cut to at most max_columns - 3 columns, never inside an
// escape, and "..." follows; below 3 columns nothing is left of it. Then
// only the part that fits is looked at, so a very long text costs no more
// than a short one.
std::string ShownOnTerminal(std::string_view utf8,
                            size_t max_columns = std::string_view::npos);

struct TerminalStreams {
  std::istream& in;      // answers to questions, one line each
  std::ostream& out;     // everything shown
  bool in_is_terminal;   // false: an answer is echoed, as a terminal would
  bool out_is_terminal;  // true: the progress line is redrawn in place
  int columns = 0;       // the width of `out`; 0: kDefaultTerminalColumns
};

// Shows what the window would show. The progress line (status, dictionary
// name, a bar and a percentage) is drawn at HandlePendingMessages and before
// any message, and only when one of them changed since it was last drawn, so
// a plain log gets one line per percent, not one per yield. It fits in one
// line of the terminal's width: the dictionary name (then the status) is
// shortened to what is left beside the bar.
//
// Every text written, whether from a package (a dictionary name), an error
// description, a message or WriteLine, goes through ShownOnTerminal, so no
// text can forge a line, move the cursor or send an escape sequence; the
// only controls written are the front end's own line ends and redraws.
//
// Installs a SIGINT handler that records Ctrl+C (forgetting any earlier one)
// without restarting interrupted reads; HandlePendingMessages reports the
// record as Cancel. The destructor ends an open progress line and puts back
// the handler it replaced.
// REQUIRES: one TerminalToolkit at a time (the record is process-wide); the
// streams outlive it.
class TerminalToolkit : public importer::Toolkit {
 public:
  explicit TerminalToolkit(const TerminalStreams& streams);
  ~TerminalToolkit() override;
  TerminalToolkit(const TerminalToolkit&) = delete;
  TerminalToolkit& operator=(const TerminalToolkit&) = delete;

  void SetStatus(const std::u16string& text) override;
  void SetDictionaryName(const std::u16string& text) override;
  double ProgressFrameWidth() const override {
    return importer::kProgressFrameTwips;
  }
  void SetProgressWidth(double twips) override;
  // Prints the message with "[Y/n]" and reads a line: empty, "y" or "yes" in
  // any case (surrounding blanks ignored) is Yes; anything else or end of
  // input is No. A Ctrl+C during the read, or recorded before the question,
  // ends the process at once with kExitCancelled.
  bool AskYesNo(const std::u16string& message,
                const std::u16string& title) override;
  // "<title>: <message>".
  void ShowInformation(const std::u16string& message,
                       const std::u16string& title) override;
  bool HandlePendingMessages() override;
  // "Error <number>: <description>".
  void ReportUnhandledError(const Error& error) override;

  // Writes `text` (UTF-8) as a line of its own, below the progress line.
  void WriteLine(const std::string& text);

  // Returns once Ctrl+C is recorded (at once when it already is).
  void WaitForInterrupt();

 private:
  std::string ProgressLine() const;
  // The progress line, when it changed since it was last drawn.
  void Draw();
  void EndProgressLine();
  // The one writer of streams_.out: `text` goes through ShownOnTerminal;
  // `before` and `after` are the front end's own controls.
  void Put(std::string_view before, std::string_view text,
           std::string_view after);

  TerminalStreams streams_;
  std::string status_;  // UTF-8, converted once: a name may be very long
  std::string name_;
  double fill_twips_ = 15;
  std::string drawn_;  // the progress line as last drawn
  bool line_open_ = false;
  struct sigaction replaced_sigint_;
};

// The terminal as a front end: runs at once, and when the run gives no exit
// code waits for Ctrl+C.
class TerminalFrontEnd : public FrontEnd {
 public:
  explicit TerminalFrontEnd(const TerminalStreams& streams)
      : toolkit_(streams) {}

  importer::Toolkit& toolkit() override { return toolkit_; }
  int Run(const RunFunction& run) override;

 private:
  TerminalToolkit toolkit_;
};

}  // namespace korvella::shell
