// yield_cost DB PACKAGE: what the progress window costs the import. Runs the
// installer's import sequence in the real progress window (run it with
// QT_QPA_PLATFORM=offscreen, and the settings the installer reads), through
// a toolkit that passes every call on to the window and times the ones the
// entry loop makes: the fill's width and the yield to the event loop. The
// entry loop runs from the dictionary name's arrival to the next status
// text. The gap is the longest time the window waited between two yields,
// from the first status text (the package's load) to the run's end, when the
// event loop takes over: through the load, the entries, the last commit, the
// close and compaction. Prints on
// stdout
//
//   loop SECONDS window SECONDS yields N gap SECONDS
//
// and exits 0 when the import installed the dictionary, 1 otherwise. With
// YIELD_COST_REPORT_MS=N in the environment, every gap longer than N ms is
// also printed on stderr, with the yield it ended at and when.
#include <QApplication>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>

#include "appdb/app_database.h"
#include "common/error.h"
#include "importer/exit_codes.h"
#include "importer/import_sequence.h"
#include "importer/toolkit.h"
#include "shell/progress_frm.h"
#include "shell/settings.h"

namespace {

using korvella::importer::Toolkit;
using Clock = std::chrono::steady_clock;

class TimedToolkit : public Toolkit {
 public:
  TimedToolkit(Toolkit& window, Clock::duration reported_gap)
      : window_(window), reported_gap_(reported_gap) {}

  void SetStatus(const std::u16string& text) override {
    if (!watching_gaps_) {
      watching_gaps_ = true;
      run_start_ = Clock::now();
      last_yield_ = run_start_;
    }
    if (in_loop_) {
      loop_ += Clock::now() - loop_start_;
      in_loop_ = false;
    }
    window_.SetStatus(text);
  }
  void SetDictionaryName(const std::u16string& text) override {
    window_.SetDictionaryName(text);
    in_loop_ = true;
    loop_start_ = Clock::now();
  }
  double ProgressFrameWidth() const override {
    return window_.ProgressFrameWidth();
  }
  void SetProgressWidth(double twips) override {
    const auto start = Clock::now();
    window_.SetProgressWidth(twips);
    if (in_loop_) window_time_ += Clock::now() - start;
  }
  bool AskYesNo(const std::u16string& message,
                const std::u16string& title) override {
    return window_.AskYesNo(message, title);
  }
  void ShowInformation(const std::u16string& message,
                       const std::u16string& title) override {
    window_.ShowInformation(message, title);
  }
  bool HandlePendingMessages() override {
    const auto start = Clock::now();
    WatchGap(start, "yield " + std::to_string(yields_ + 1));
    const bool cancel = window_.HandlePendingMessages();
    last_yield_ = Clock::now();
    if (in_loop_) {
      window_time_ += last_yield_ - start;
      ++yields_;
    }
    return cancel;
  }
  void ReportUnhandledError(const korvella::Error& error) override {
    window_.ReportUnhandledError(error);
  }

  // The run has returned to the event loop.
  void RunEnded() { WatchGap(Clock::now(), "the run's end"); }

  double loop_seconds() const { return Seconds(loop_); }
  double window_seconds() const { return Seconds(window_time_); }
  long yields() const { return yields_; }
  double longest_gap_seconds() const { return Seconds(longest_gap_); }

 private:
  void WatchGap(Clock::time_point now, const std::string& ended_at) {
    if (!watching_gaps_) return;
    longest_gap_ = std::max(longest_gap_, now - last_yield_);
    if (now - last_yield_ > reported_gap_) {
      std::fprintf(stderr, "gap %.1f ms before %s, %.3f s in\n",
                   Seconds(now - last_yield_) * 1000, ended_at.c_str(),
                   Seconds(now - run_start_));
    }
  }

  static double Seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
  }

  Toolkit& window_;
  const Clock::duration reported_gap_;
  bool in_loop_ = false;
  bool watching_gaps_ = false;  // from the first status text on
  Clock::time_point run_start_;
  Clock::time_point loop_start_;
  Clock::time_point last_yield_;
  Clock::duration longest_gap_{};
  Clock::duration loop_{};
  Clock::duration window_time_{};
  long yields_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  using namespace korvella::importer;
  using namespace korvella::shell;
  if (argc != 3) {
    std::cerr << "usage: yield_cost DB PACKAGE\n";
    return 2;
  }
  try {
    const Settings settings = ReadSettings();
    const char* const report_over = std::getenv("YIELD_COST_REPORT_MS");
    const auto reported_gap =
        report_over == nullptr
            ? Clock::duration::max()
            : std::chrono::duration_cast<Clock::duration>(
                  std::chrono::milliseconds(std::atol(report_over)));
    QApplication application(argc, argv);
    std::unique_ptr<korvella::appdb::AppDatabase> database =
        korvella::appdb::AppDatabase::Open(argv[1], settings.database_password);
    const ImportRequest request{argv[2], argv[1], &settings, database.get()};

    ProgressFrm window;
    ImportResult result;
    std::unique_ptr<TimedToolkit> timed;
    QObject::connect(&window, &ProgressFrm::Ended, &application,
                     [](int) { QApplication::quit(); });
    window.Start([&](Toolkit& toolkit) {
      timed = std::make_unique<TimedToolkit>(toolkit, reported_gap);
      result = RunImportSequence(*timed, request);
      timed->RunEnded();
      return std::optional<int>(result.exit_code);
    });
    application.exec();
    if (timed == nullptr || result.exit_code != kExitInstalled) {
      std::cerr << "yield_cost: the import ended with exit code "
                << result.exit_code << "\n";
      return 1;
    }
    std::printf("loop %.6f window %.6f yields %ld gap %.6f\n",
                timed->loop_seconds(), timed->window_seconds(), timed->yields(),
                timed->longest_gap_seconds());
    return 0;
  } catch (const korvella::Error& error) {
    std::cerr << "yield_cost: " << error.what() << "\n";
    return 1;
  }
}
