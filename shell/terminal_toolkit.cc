#include "shell/terminal_toolkit.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <istream>
#include <ostream>

#include "common/text.h"
#include "shell/exit_codes.h"

namespace korvella::shell {
namespace {

volatile std::sig_atomic_t g_interrupted = 0;

extern "C" void RecordInterrupt(int) { g_interrupted = 1; }

constexpr int kBarCells = 30;

// A name from a package could carry escape sequences or line breaks that
// would rewrite the terminal or break the one-line redraw.
std::string Printable(const std::u16string& text, bool keep_line_breaks) {
  std::u16string shown = text;
  for (char16_t& c : shown) {
    const bool control = c < 0x20 || (c >= 0x7F && c <= 0x9F);
    if (control && !(keep_line_breaks && (c == u'\n' || c == u'\t'))) {
      c = u'?';
    }
  }
  return ToUtf8(shown);
}

std::string Trimmed(const std::string& text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
  const auto first = std::find_if_not(text.begin(), text.end(), blank);
  const auto last = std::find_if_not(text.rbegin(), text.rend(), blank).base();
  return first < last ? std::string(first, last) : std::string();
}

}  // namespace

TerminalToolkit::TerminalToolkit(const TerminalStreams& streams)
    : streams_(streams), drawn_(ProgressLine()) {
  struct sigaction action {};
  action.sa_handler = RecordInterrupt;
  sigemptyset(&action.sa_mask);
  // No SA_RESTART: Ctrl+C at the question must not wait for an answer.
  action.sa_flags = 0;
  g_interrupted = 0;
  sigaction(SIGINT, &action, &replaced_sigint_);
}

TerminalToolkit::~TerminalToolkit() {
  EndProgressLine();
  sigaction(SIGINT, &replaced_sigint_, nullptr);
}

void TerminalToolkit::SetStatus(const std::u16string& text) { status_ = text; }

void TerminalToolkit::SetDictionaryName(const std::u16string& text) {
  name_ = text;
}

void TerminalToolkit::SetProgressWidth(double twips) { fill_twips_ = twips; }

bool TerminalToolkit::AskYesNo(const std::u16string& message,
                               const std::u16string& /*title*/) {
  Draw();
  EndProgressLine();
  streams_.out << Printable(message, true) << " [Y/n] " << std::flush;
  std::string answer;
  const bool answered = static_cast<bool>(std::getline(streams_.in, answer));
  if (g_interrupted != 0) {
    // Ctrl+C at the question is Cancel: nothing has been written yet, so the
    // installer ends at once.
    streams_.out << '\n' << std::flush;
    std::_Exit(kExitCancelled);
  }
  if (!answered) {
    streams_.out << '\n';
    return false;
  }
  if (!streams_.in_is_terminal) streams_.out << answer << '\n';
  answer = Trimmed(answer);
  std::transform(answer.begin(), answer.end(), answer.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  return answer.empty() || answer == "y" || answer == "yes";
}

void TerminalToolkit::ShowInformation(const std::u16string& message,
                                      const std::u16string& title) {
  Draw();
  WriteLine(Printable(title, false) + ": " + Printable(message, true));
}

bool TerminalToolkit::HandlePendingMessages() {
  Draw();
  return g_interrupted != 0;
}

void TerminalToolkit::ReportUnhandledError(const Error& error) {
  Draw();
  WriteLine("Error " + std::to_string(error.number()) + ": " +
            Printable(FromUtf8(error.description()), true));
}

void TerminalToolkit::WriteLine(const std::string& text) {
  EndProgressLine();
  streams_.out << text << '\n' << std::flush;
}

void TerminalToolkit::WaitForInterrupt() {
  sigset_t interrupt;
  sigemptyset(&interrupt);
  sigaddset(&interrupt, SIGINT);
  sigset_t before;
  // Blocked between the test and the wait, so a Ctrl+C cannot slip in
  // between and leave the wait hanging.
  sigprocmask(SIG_BLOCK, &interrupt, &before);
  sigset_t waiting = before;
  sigdelset(&waiting, SIGINT);
  while (g_interrupted == 0) sigsuspend(&waiting);
  sigprocmask(SIG_SETMASK, &before, nullptr);
}

std::string TerminalToolkit::ProgressLine() const {
  double fraction = fill_twips_ / kProgressFrameTwips;
  if (!(fraction > 0)) fraction = 0;  // also NaN
  const int percent = static_cast<int>(std::min(100.0, fraction * 100));
  const int cells = percent * kBarCells / 100;
  std::string line;
  for (const std::u16string* text : {&status_, &name_}) {
    if (!text->empty()) line += Printable(*text, false) + "  ";
  }
  line += "[" + std::string(cells, '#') + std::string(kBarCells - cells, '-');
  line += "] " + std::to_string(percent) + "%";
  return line;
}

void TerminalToolkit::Draw() {
  std::string line = ProgressLine();
  if (line == drawn_) return;
  if (streams_.out_is_terminal) {
    // Back to the line's start and clear what a longer line left behind.
    streams_.out << '\r' << line << "\x1b[K" << std::flush;
    line_open_ = true;
  } else {
    streams_.out << line << '\n' << std::flush;
  }
  drawn_ = std::move(line);
}

void TerminalToolkit::EndProgressLine() {
  if (!line_open_) return;
  streams_.out << '\n' << std::flush;
  line_open_ = false;
}

int TerminalFrontEnd::Run(const RunFunction& run) {
  if (const std::optional<int> code = run(toolkit_)) return *code;
  toolkit_.WaitForInterrupt();
  return kExitCancelled;
}

}  // namespace korvella::shell
