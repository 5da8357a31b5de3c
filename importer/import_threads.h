// The import's threads: the one place that starts and joins them.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "appdb/entry_rows.h"
#include "importer/toolkit.h"
#include "package/dictionary_document.h"
#include "package/package_reader.h"

namespace korvella::importer {

// The run's own thread, the window's, does the import and is the only one
// that calls the toolkit. Beside it run the threads below, each started and
// joined here alone:
//
//   parse  DictionaryDocument::RunParse on a long text (StartParse): one,
//          or on a machine with cores to spare up to kMostParseThreads,
//          each doing a part. The first also reads the package's text as
//          it parses it. They write the document's model, under the
//          document's lock but for the nodes it publishes, while the run
//          reads the entries parsed so far. Joined once the parse has ended
//          (AwaitParse), or abandoned and joined (AbandonParse).
//   sort   appdb::OrderBatch on the batch read ahead (StartSort). Touches
//          that batch only, which the run leaves alone until the sort is
//          joined (AwaitSort), or stopped and joined (DropSort).
//   step   a commit or the close of the database (RunStep), or the
//          compaction (RunStoppableStep). A commit or close uses the
//          connection, which the run hands over by starting the step and
//          takes back at its join; compaction opens, uses and closes a
//          connection of its own there. Meanwhile the run only handles the
//          window's messages. Joined before RunStep or RunStoppableStep
//          returns.
//
// Ctrl+C is no thread: the terminal front end's signal handler records it,
// and its HandlePendingMessages reports it on the run's thread as a Cancel.
//
// Whenever the run's thread waits for one of them, it handles the window's
// messages every kYieldInterval. A Cancel reaches the threads only through
// the run's thread: Yield and every wait record it (Cancelled), and the run
// decides what it stops. A Cancel before the entries abandons the parse:
// nothing is to be kept, so the rest of the text no longer matters. A
// Cancel among the entries drops the sort (its batch is not written), and
// the parse goes on to its end: the rows before the Cancel are committed
// only once the text is known whole. A commit or close is never stopped
// half-way; the Cancel takes effect once it has ended. A stoppable step
// (compaction) is handed a stop flag, which a Cancel sets (the step's
// thread reads it, the run's thread alone sets it) and the step watches.
//
// A thread that cannot be started (std::system_error) leaves its work to be
// done at once on the run's thread, as it would be without threads.
//
// The destructor abandons the parse, stops the sort and joins every thread
// still running. `toolkit`, and a document being parsed, outlive this.
class ImportThreads {
 public:
  // The longest the run's thread waits for another one before it handles
  // the window's messages again: well within the 100 ms a window may go
  // without, with room for the work between two waits.
  static constexpr std::chrono::milliseconds kYieldInterval{40};
  // The most threads a parse takes: with eight, a long text's parse ends
  // within the first fifth of the run's own writing, which the import then
  // waits for.
  static constexpr int kMostParseThreads = 8;

  explicit ImportThreads(Toolkit& toolkit);
  ~ImportThreads();
  ImportThreads(const ImportThreads&) = delete;
  ImportThreads& operator=(const ImportThreads&) = delete;

  // Lets the window handle its messages. Returns whether the user has asked
  // to cancel, now or at any earlier yield or wait here. Raises what the
  // window raises.
  bool Yield();
  bool Cancelled() const { return cancelled_; }

  // Loads the text that `source` reads into `document`: a text of
  // kBackgroundParseUnits or more is read and parsed on the parse threads,
  // one for each core beyond the run's own (at most kMostParseThreads), its
  // entries readable while the rest is read and parsed; a shorter one here
  // and now. Raises what PackageTextSource's NewText raises, and for a
  // short text what its ReadWhole and DictionaryDocument::Load raise.
  // REQUIRES: no parse is running.
  void StartParse(package::DictionaryDocument& document,
                  std::unique_ptr<package::PackageTextSource> source);

  // Wait, handling messages, until the document's ReadDictionaryDescription,
  // or WaitForEntries(end), would not wait.
  void AwaitDescription();
  void AwaitEntries(int32_t end);

  // Waits, handling messages, until the parse has ended, and joins its
  // thread. With kAbandon, a Cancel meanwhile abandons the parse instead
  // (AbandonParse). Returns false for an abandoned parse.
  enum class OnCancel { kGoOn, kAbandon };
  bool AwaitParse(OnCancel on_cancel);

  // Stops the parse at its next piece of text and joins its thread: the
  // document is then not readable. Nothing when no parse is running.
  void AbandonParse() noexcept;
  bool ParseAbandoned() const { return parse_abandoned_; }

  // Sorts `batch` in `order` on the sort thread (appdb::OrderBatch).
  // REQUIRES: no sort is running; `batch` is left alone until AwaitSort or
  // DropSort.
  void StartSort(const appdb::EntryOrder& order, appdb::EntryBatch& batch);
  // Waits, handling messages, for the sort to end and joins its thread;
  // raises what the sort raised. Nothing when no sort is running.
  void AwaitSort();
  // Stops the sort and joins its thread, forgetting what it raised: its
  // batch is not to be written. Nothing when no sort is running.
  void DropSort() noexcept;

  // Runs `step` on the step thread while the window handles its messages,
  // and joins it. Raises what the step raised; then what the window raised
  // meanwhile (the step having ended first). Handles the window's messages
  // once more as the step ends, since up to an interval may have passed
  // since the last look. Returns Cancelled().
  bool RunStep(const std::function<void()>& step);

  // Runs `step` on the step thread while the window handles its messages,
  // and joins it, as RunStep does; the flag handed to `step` is set by a
  // Cancel, meanwhile or before, and by a failure of the window meanwhile
  // (the run then ends without waiting for the step's whole work). Raises
  // as RunStep. No look at the window follows the step's end: it is the
  // run's last. Returns Cancelled().
  bool RunStoppableStep(
      const std::function<void(const std::atomic<bool>& stop)>& step);

 private:
  // One thread, doing one piece of work at a time: the only place where a
  // thread of the import is started.
  class Worker {
   public:
    Worker() = default;
    ~Worker();  // joins; REQUIRES: the work ends by itself
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;

    // Runs `work` on a thread of its own, or here and now when no thread
    // can be had. REQUIRES: not started since the last Join.
    void Start(std::function<void()> work);
    // Whether the work has ended within `wait` (or none was started).
    bool EndedWithin(std::chrono::milliseconds wait);
    // Waits for the work to end and joins its thread; raises what the work
    // raised. Nothing when none was started.
    void Join();

   private:
    void Run() noexcept;

    std::function<void()> work_;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable ended_;
    bool started_ = false;  // since the last Join
    bool done_ = true;      // under mutex_
    std::exception_ptr failure_;
  };

  // Runs `step` on the step thread and joins it, handling messages
  // meanwhile; a Cancel or a failure of the window meanwhile sets `stop`
  // when given. Raises what the step raised; then what the window raised.
  void AwaitStep(const std::function<void()>& step, std::atomic<bool>* stop);

  // Joins every parse thread. REQUIRES: the parse has ended or is abandoned.
  void JoinParse() noexcept;

  // Waits, handling messages, until `done(kYieldInterval)` says so.
  template <typename Done>
  void AwaitYielding(Done&& done) {
    while (!done(kYieldInterval)) Yield();
  }

  Toolkit& toolkit_;
  bool cancelled_ = false;
  // The document being parsed on the parse thread, until it is joined.
  package::DictionaryDocument* parsed_ = nullptr;
  bool parse_abandoned_ = false;
  std::atomic<bool> sort_stop_{false};
  std::atomic<bool> step_stop_{false};
  Worker parse_[kMostParseThreads];
  Worker sort_;
  Worker step_;
};

}  // namespace korvella::importer
