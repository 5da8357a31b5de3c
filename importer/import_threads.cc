/*
 * Runs parsing, sorting and database steps on worker threads while the calling thread keeps
 * polling the window. Each piece of work goes through a Worker, whose mutex-guarded done flag lets
 * the caller wait in short slices and call Yield between them. Exceptions are stored in the Worker
 * and come out at its Join. Cancellation is a flag that stays set once Yield has seen it; it
 * reaches a worker only through a stop flag or an abandoned parse.
 */
#include "importer/import_threads.h"

#include <algorithm>
#include <system_error>
#include <utility>

namespace korvella::importer {

ImportThreads::Worker::~Worker() {
  try {
    Join();
  } catch (...) {
    // A failure nobody asked for any more.
  }
}

void ImportThreads::Worker::Start(std::function<void()> work) {
  work_ = std::move(work);
  {
    // Cleared before the thread exists, or a wait could see the previous work's true and return
    // early.
    const std::lock_guard<std::mutex> lock(mutex_);
    done_ = false;
  }
  started_ = true;
  try {
    thread_ = std::thread(&Worker::Run, this);
  } catch (const std::system_error&) {
    // Leaves the same state as a finished thread: done_ is set and any failure is kept for Join,
    // while thread_ stays unjoinable.
    Run();  // no thread to be had
  } catch (...) {
    // Undone so that a later Join returns at once instead of waiting for work that never began.
    const std::lock_guard<std::mutex> lock(mutex_);
    done_ = true;
    started_ = false;
    throw;
  }
}

void ImportThreads::Worker::Run() noexcept {
  std::exception_ptr failure;
  try {
    work_();
  } catch (...) {
    failure = std::current_exception();
  }
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    failure_ = failure;
    done_ = true;
  }
  ended_.notify_all();
}

bool ImportThreads::Worker::EndedWithin(std::chrono::milliseconds wait) {
  std::unique_lock<std::mutex> lock(mutex_);
  return ended_.wait_for(lock, wait, [this] { return done_; });
}

void ImportThreads::Worker::Join() {
  if (!started_) return;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    ended_.wait(lock, [this] { return done_; });
  }
  if (thread_.joinable()) thread_.join();
  started_ = false;
  work_ = nullptr;
  // Emptied before the throw, so the Worker can be started again without raising an old failure.
  if (failure_) std::rethrow_exception(std::exchange(failure_, nullptr));
}

ImportThreads::ImportThreads(Toolkit& toolkit) : toolkit_(toolkit) {}

ImportThreads::~ImportThreads() {
  AbandonParse();
  DropSort();
  // A step is always joined by RunStep.
}

bool ImportThreads::Yield() {
  if (toolkit_.HandlePendingMessages()) cancelled_ = true;
  return cancelled_;
}

void ImportThreads::StartParse(
    package::DictionaryDocument& document,
    std::unique_ptr<package::PackageTextSource> source) {
  // parsed_ stays null on this path, so the later waits return at once and AwaitParse gives true.
  if (source->ExpectedUnits() <
      package::DictionaryDocument::kBackgroundParseUnits) {
    document.Load(source->ReadWhole());
    return;
  }
  // The run's own thread writes the rows meanwhile.
  const int cores = static_cast<int>(std::thread::hardware_concurrency());
  // hardware_concurrency may give 0 when unknown: -1 is raised to 1. Four cores give 3 workers,
  // sixteen give 8.
  const int workers = std::clamp(cores - 1, 1, kMostParseThreads);
  // Taken in its own statement because the next one moves source away.
  std::u16string text = source->NewText();
  document.BeginParse(std::move(text), std::move(source), {.workers = workers});
  parsed_ = &document;
  for (int worker = 0; worker < workers; ++worker) {
    try {
      parse_[worker].Start([&document, worker] { document.RunParse(worker); });
    } catch (...) {
      // Every part must run for the parse to end: this one here and now.
      document.RunParse(worker);
    }
  }
}

void ImportThreads::JoinParse() noexcept {
  for (Worker& worker : parse_) {
    try {
      worker.Join();
    } catch (...) {
      // The parse never raises.
    }
  }
}

void ImportThreads::AwaitDescription() {
  if (parsed_ == nullptr) return;
  AwaitYielding([this](auto wait) { return parsed_->DescribedWithin(wait); });
}

void ImportThreads::AwaitEntries(int32_t end) {
  if (parsed_ == nullptr) return;
  AwaitYielding([this, end](auto wait) {
    return parsed_->EntriesParsedWithin(end, wait);
  });
}

bool ImportThreads::AwaitParse(OnCancel on_cancel) {
  if (parsed_ == nullptr) return !parse_abandoned_;
  while (!parsed_->ParsedWithin(kYieldInterval)) {
    // Yield comes first in the test, so messages are handled under kGoOn too; a Cancel is then
    // only recorded.
    if (Yield() && on_cancel == OnCancel::kAbandon) {
      AbandonParse();
      return false;
    }
  }
  JoinParse();
  parsed_ = nullptr;
  return true;
}

void ImportThreads::AbandonParse() noexcept {
  if (parsed_ == nullptr) return;
  parsed_->Abandon();
  JoinParse();
  parsed_ = nullptr;
  parse_abandoned_ = true;
}

void ImportThreads::StartSort(const appdb::EntryOrder& order,
                              appdb::EntryBatch& batch) {
  // An earlier DropSort leaves this true, which would stop the new sort. Relaxed order is enough,
  // as starting the thread publishes the store.
  sort_stop_.store(false, std::memory_order_relaxed);
  sort_.Start(
      [this, order, &batch] { appdb::OrderBatch(order, batch, &sort_stop_); });
}

void ImportThreads::AwaitSort() {
  AwaitYielding([this](auto wait) { return sort_.EndedWithin(wait); });
  sort_.Join();
}

void ImportThreads::DropSort() noexcept {
  sort_stop_.store(true, std::memory_order_relaxed);
  try {
    sort_.Join();
  } catch (...) {
    // What a dropped sort raised concerns nobody.
  }
}

bool ImportThreads::RunStep(const std::function<void()>& step) {
  AwaitStep(step, nullptr);
  Yield();
  return cancelled_;
}

bool ImportThreads::RunStoppableStep(
    const std::function<void(const std::atomic<bool>& stop)>& step) {
  // Carries in a Cancel seen earlier, so the step starts with its stop flag already set.
  step_stop_.store(cancelled_);
  AwaitStep([this, &step] { step(step_stop_); }, &step_stop_);
  return cancelled_;
}

void ImportThreads::AwaitStep(const std::function<void()>& step,
                              std::atomic<bool>* stop) {
  step_.Start(step);
  std::exception_ptr window_failure;  // raised once the step has ended
  while (!window_failure && !step_.EndedWithin(kYieldInterval)) {
    try {
      Yield();
    } catch (...) {
      // Held back because the step may still be using the caller's objects by reference; leaving
      // now would unwind them under it.
      window_failure = std::current_exception();
    }
    if (stop != nullptr && (cancelled_ || window_failure)) stop->store(true);
  }
  // If this raises, the step's failure wins and window_failure is dropped.
  step_.Join();
  if (window_failure) std::rethrow_exception(window_failure);
}

}  // namespace korvella::importer
