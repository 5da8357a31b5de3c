// The terminal front end, for runs without a display: the window's status
// line, dictionary name and progress bar as one line on stderr, questions
// answered on stdin, Ctrl+C as Cancel.
#pragma once

#include <signal.h>

#include <iosfwd>
#include <string>

#include "shell/startup.h"
#include "shell/toolkit.h"

namespace korvella::shell {

struct TerminalStreams {
  std::istream& in;      // answers to questions, one line each
  std::ostream& out;     // everything shown
  bool in_is_terminal;   // false: an answer is echoed, as a terminal would
  bool out_is_terminal;  // true: the progress line is redrawn in place
};

// Shows what the window would show. The progress line (status, dictionary
// name, a bar and a percentage) is drawn at HandlePendingMessages and before
// any message, and only when one of them changed since it was last drawn, so
// a plain log gets one line per percent, not one per yield. Control
// characters of shown texts (a name from a package) are replaced by '?';
// messages keep their line breaks and tabs.
//
// Installs a SIGINT handler that records Ctrl+C (forgetting any earlier one)
// without restarting interrupted reads; HandlePendingMessages reports the
// record as Cancel. The destructor ends an open progress line and puts back
// the handler it replaced.
// REQUIRES: one TerminalToolkit at a time (the record is process-wide); the
// streams outlive it.
class TerminalToolkit : public Toolkit {
 public:
  explicit TerminalToolkit(const TerminalStreams& streams);
  ~TerminalToolkit() override;
  TerminalToolkit(const TerminalToolkit&) = delete;
  TerminalToolkit& operator=(const TerminalToolkit&) = delete;

  void SetStatus(const std::u16string& text) override;
  void SetDictionaryName(const std::u16string& text) override;
  double ProgressFrameWidth() const override { return kProgressFrameTwips; }
  void SetProgressWidth(double twips) override;
  // Prints the message with "[Y/n]" and reads a line: empty, "y" or "yes" in
  // any case (surrounding blanks ignored) is Yes; anything else or end of
  // input is No. A Ctrl+C during the read ends the process at once with
  // kExitCancelled.
  bool AskYesNo(const std::u16string& message,
                const std::u16string& title) override;
  // "<title>: <message>".
  void ShowInformation(const std::u16string& message,
                       const std::u16string& title) override;
  bool HandlePendingMessages() override;
  // "Error <number>: <description>".
  void ReportUnhandledError(const Error& error) override;

  // Writes `text` as a line of its own, below the progress line.
  void WriteLine(const std::string& text);

  // Returns once Ctrl+C is recorded (at once when it already is).
  void WaitForInterrupt();

 private:
  std::string ProgressLine() const;
  // The progress line, when it changed since it was last drawn.
  void Draw();
  void EndProgressLine();

  TerminalStreams streams_;
  std::u16string status_;
  std::u16string name_;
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

  Toolkit& toolkit() override { return toolkit_; }
  int Run(const RunFunction& run) override;

 private:
  TerminalToolkit toolkit_;
};

}  // namespace korvella::shell
