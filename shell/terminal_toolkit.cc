#include "shell/terminal_toolkit.h"

#include <sys/ioctl.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <istream>
#include <iterator>
#include <ostream>
#include <string_view>
#include <utility>

#include "common/text.h"
#include "importer/exit_codes.h"

namespace korvella::shell {

using importer::kExitCancelled;
using importer::kProgressFrameTwips;
namespace {

volatile std::sig_atomic_t g_interrupted = 0;

extern "C" void RecordInterrupt(int) { g_interrupted = 1; }

constexpr int kBarCells = 30;

// One character as the terminal receives it, as ShownOnTerminal writes it.
struct ShownCharacter {
  char text[8];
  size_t length;
  size_t columns;
};

// The code point of valid UTF-8 at the start of `in` and its length in
// bytes; length 0 for a byte that starts no valid sequence (overlong forms
// and encoded surrogates included).
std::pair<char32_t, size_t> DecodeUtf8(std::string_view in) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(in[i]); };
  const unsigned lead = byte(0);
  if (lead < 0x80) return {lead, 1};
  size_t length;
  char32_t code;
  char32_t least;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, code = lead & 0x1F, least = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, code = lead & 0x0F, least = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, code = lead & 0x07, least = 0x10000;
  } else {
    return {0, 0};
  }
  if (in.size() < length) return {0, 0};
  for (size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return {0, 0};
    code = (code << 6) | (byte(i) & 0x3F);
  }
  if (code < least || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
    return {0, 0};
  }
  return {code, length};
}

// Characters that move the cursor or start a sequence (C0, DEL, C1), end a
// line (the Unicode separators; NEL is C1) or reorder what follows them on
// the line (bidi embeddings, overrides and isolates).
bool MustBeEscaped(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029 ||
         (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

// The characters a terminal shows two columns wide: Unicode 15's East Asian
// wide and fullwidth ranges and the emoji shown as pictures by default. A
// few narrow symbols inside the emoji blocks count two as well: a line that
// is a column short is harmless, one that wraps is not.
constexpr std::pair<char32_t, char32_t> kWideRanges[] = {
    {0x1100, 0x115F},   {0x231A, 0x231B},   {0x2329, 0x232A},
    {0x23E9, 0x23EC},   {0x23F0, 0x23F0},   {0x23F3, 0x23F3},
    {0x25FD, 0x25FE},   {0x2614, 0x2615},   {0x2648, 0x2653},
    {0x267F, 0x267F},   {0x2693, 0x2693},   {0x26A1, 0x26A1},
    {0x26AA, 0x26AB},   {0x26BD, 0x26BE},   {0x26C4, 0x26C5},
    {0x26CE, 0x26CE},   {0x26D4, 0x26D4},   {0x26EA, 0x26EA},
    {0x26F2, 0x26F3},   {0x26F5, 0x26F5},   {0x26FA, 0x26FA},
    {0x26FD, 0x26FD},   {0x2705, 0x2705},   {0x270A, 0x270B},
    {0x2728, 0x2728},   {0x274C, 0x274C},   {0x274E, 0x274E},
    {0x2753, 0x2755},   {0x2757, 0x2757},   {0x2795, 0x2797},
    {0x27B0, 0x27B0},   {0x27BF, 0x27BF},   {0x2B1B, 0x2B1C},
    {0x2B50, 0x2B50},   {0x2B55, 0x2B55},   {0x2E80, 0x303E},
    {0x3041, 0x33FF},   {0x3400, 0x4DBF},   {0x4E00, 0x9FFF},
    {0xA000, 0xA4CF},   {0xA960, 0xA97F},   {0xAC00, 0xD7A3},
    {0xF900, 0xFAFF},   {0xFE10, 0xFE19},   {0xFE30, 0xFE6F},
    {0xFF00, 0xFF60},   {0xFFE0, 0xFFE6},   {0x16FE0, 0x16FE4},
    {0x16FF0, 0x16FF1}, {0x17000, 0x18CD5}, {0x18D00, 0x18D08},
    {0x1AFF0, 0x1B2FB}, {0x1F004, 0x1F004}, {0x1F0CF, 0x1F0CF},
    {0x1F18E, 0x1F18E}, {0x1F191, 0x1F19A}, {0x1F1E6, 0x1F202},
    {0x1F210, 0x1F23B}, {0x1F240, 0x1F248}, {0x1F250, 0x1F251},
    {0x1F260, 0x1F265}, {0x1F300, 0x1F64F}, {0x1F680, 0x1F6FF},
    {0x1F7E0, 0x1F7F0}, {0x1F90C, 0x1F9FF}, {0x1FA70, 0x1FAFF},
    {0x20000, 0x2FFFD}, {0x30000, 0x3FFFD},
};

// Every other character counts one, the zero-width ones too: a variation
// selector (VS16 turns the character before it into a two-column picture)
// and a joiner are then never a column short.
size_t ColumnsOf(char32_t c) {
  const auto* const after = std::upper_bound(
      std::begin(kWideRanges), std::end(kWideRanges), c,
      [](char32_t value, const auto& range) { return value < range.first; });
  const bool wide =
      after != std::begin(kWideRanges) && c <= (after - 1)->second;
  return wide ? 2 : 1;
}

// The next character of `in`, consumed.
ShownCharacter NextShown(std::string_view& in) {
  ShownCharacter shown{};
  const auto [code, length] = DecodeUtf8(in);
  if (length != 0 && !MustBeEscaped(code)) {
    std::copy_n(in.data(), length, shown.text);
    shown.length = length;
    shown.columns = ColumnsOf(code);
    in.remove_prefix(length);
    return shown;
  }
  // A byte that is not UTF-8 shows as itself, a character as its code.
  const bool byte = length == 0;
  const unsigned value = byte ? static_cast<unsigned char>(in[0]) : code;
  in.remove_prefix(byte ? 1 : length);
  const char* named = byte            ? nullptr
                      : value == '\n' ? "\\n"
                      : value == '\r' ? "\\r"
                      : value == '\t' ? "\\t"
                                      : nullptr;
  shown.length =
      named != nullptr
          ? std::snprintf(shown.text, sizeof(shown.text), "%s", named)
          : std::snprintf(shown.text, sizeof(shown.text),
                          byte || value < 0x80 ? "\\x%02X" : "\\u%04X", value);
  shown.columns = shown.length;
  return shown;
}

// The width of text that ShownOnTerminal returned.
size_t ShownColumns(std::string_view shown) {
  size_t columns = 0;
  while (!shown.empty()) columns += NextShown(shown).columns;
  return columns;
}

std::string Trimmed(const std::string& text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
  const auto first = std::find_if_not(text.begin(), text.end(), blank);
  const auto last = std::find_if_not(text.rbegin(), text.rend(), blank).base();
  return first < last ? std::string(first, last) : std::string();
}

}  // namespace

int TerminalColumns(int fd) {
  struct winsize size {};
  if (ioctl(fd, TIOCGWINSZ, &size) != 0) return 0;
  return size.ws_col;
}

std::string ShownOnTerminal(std::string_view utf8, size_t max_columns) {
  constexpr std::string_view kEllipsis = "...";
  std::string shown;
  size_t columns = 0;
  // Where the text is cut if it turns out too wide.
  size_t cut_length = 0;
  while (!utf8.empty()) {
    const ShownCharacter next = NextShown(utf8);
    if (columns + next.columns > max_columns) {
      shown.resize(cut_length);
      if (max_columns >= kEllipsis.size()) shown += kEllipsis;
      return shown;
    }
    columns += next.columns;
    shown.append(next.text, next.length);
    if (max_columns >= kEllipsis.size() &&
        columns <= max_columns - kEllipsis.size()) {
      cut_length = shown.size();
    }
  }
  return shown;
}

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

void TerminalToolkit::SetStatus(const std::u16string& text) {
  status_ = ToUtf8(text);
}

void TerminalToolkit::SetDictionaryName(const std::u16string& text) {
  name_ = ToUtf8(text);
}

void TerminalToolkit::SetProgressWidth(double twips) { fill_twips_ = twips; }

bool TerminalToolkit::AskYesNo(const std::u16string& message,
                               const std::u16string& /*title*/) {
  // A Ctrl+C already recorded is the answer: no question after it.
  if (g_interrupted != 0) {
    EndProgressLine();
    std::_Exit(kExitCancelled);
  }
  Draw();
  EndProgressLine();
  Put("", ToUtf8(message), " [Y/n] ");
  std::string answer;
  const bool answered = static_cast<bool>(std::getline(streams_.in, answer));
  if (g_interrupted != 0) {
    // Ctrl+C at the question is Cancel: nothing has been written yet, so the
    // installer ends at once.
    Put("", "", "\n");
    std::_Exit(kExitCancelled);
  }
  if (!answered) {
    Put("", "", "\n");
    return false;
  }
  if (!streams_.in_is_terminal) Put("", answer, "\n");
  answer = Trimmed(answer);
  std::transform(answer.begin(), answer.end(), answer.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  return answer.empty() || answer == "y" || answer == "yes";
}

void TerminalToolkit::ShowInformation(const std::u16string& message,
                                      const std::u16string& title) {
  Draw();
  WriteLine(ToUtf8(title) + ": " + ToUtf8(message));
}

bool TerminalToolkit::HandlePendingMessages() {
  Draw();
  return g_interrupted != 0;
}

void TerminalToolkit::ReportUnhandledError(const Error& error) {
  Draw();
  WriteLine("Error " + std::to_string(error.number()) + ": " +
            error.description());
}

void TerminalToolkit::WriteLine(const std::string& text) {
  EndProgressLine();
  Put("", text, "\n");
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
  // The last column is left free: writing there makes some terminals wrap,
  // and the redraw in place would then leave a line behind.
  const int columns =
      streams_.columns > 0 ? streams_.columns : kDefaultTerminalColumns;
  const size_t line_columns = static_cast<size_t>(std::max(columns - 1, 0));
  // The bar narrows to the terminal; where not even "[] 100%" fits, the
  // percentage stands alone.
  const std::string figure = std::to_string(percent) + "%";
  constexpr size_t kBarFrame = std::string_view("[] 100%").size();
  const size_t cells = std::min<size_t>(
      kBarCells, line_columns > kBarFrame ? line_columns - kBarFrame : 0);
  const size_t filled = static_cast<size_t>(percent) * cells / 100;
  const std::string bar = cells == 0 ? figure.substr(0, line_columns)
                                     : "[" + std::string(filled, '#') +
                                           std::string(cells - filled, '-') +
                                           "] " + figure;
  constexpr size_t kGap = 2;
  size_t room = line_columns > bar.size() ? line_columns - bar.size() : 0;
  // The status first: it is short and says what is going on; the name may
  // be any length.
  std::string line;
  for (const std::string* text : {&status_, &name_}) {
    if (text->empty() || room <= kGap) continue;
    const std::string shown = ShownOnTerminal(*text, room - kGap);
    if (shown.empty()) continue;
    line += shown + "  ";
    room -= std::min(room, ShownColumns(shown) + kGap);
  }
  return line + bar;
}

void TerminalToolkit::Draw() {
  std::string line = ProgressLine();
  if (line == drawn_) return;
  if (streams_.out_is_terminal) {
    // Back to the line's start and clear what a longer line left behind.
    Put("\r", line, "\x1b[K");
    line_open_ = true;
  } else {
    Put("", line, "\n");
  }
  drawn_ = std::move(line);
}

void TerminalToolkit::EndProgressLine() {
  if (!line_open_) return;
  line_open_ = false;
  Put("", "", "\n");
}

void TerminalToolkit::Put(std::string_view before, std::string_view text,
                          std::string_view after) {
  streams_.out << before << ShownOnTerminal(text) << after << std::flush;
}

int TerminalFrontEnd::Run(const RunFunction& run) {
  if (const std::optional<int> code = run(toolkit_)) return *code;
  toolkit_.WaitForInterrupt();
  return kExitCancelled;
}

}  // namespace korvella::shell
