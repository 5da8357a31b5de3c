#include "importer/import_sequence.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "appdb/compaction.h"
#include "appdb/entry_rows.h"
#include "appdb/installer_lock.h"
#include "common/error.h"
#include "common/text.h"
#include "importer/entry_reader.h"
#include "importer/exit_codes.h"
#include "importer/import_threads.h"
#include "importer/memory_plan.h"
#include "package/dictionary_document.h"
#include "package/package_reader.h"
#include "package/text_decoding.h"

namespace korvella::importer {
namespace {

constexpr char16_t kLoadingStatus[] = u"Loading file...";
constexpr char16_t kImportingStatus[] = u"Importing dictionary...";
constexpr char16_t kRepairingStatus[] = u"Repairing Database...";
constexpr char16_t kReplaceQuestion[] =
    u"This dictionary already Exists. do you want to replace it?";
constexpr char16_t kNoticeTitle[] = u"Notice";
constexpr char16_t kWaitingStatus[] = u"Waiting for another installer...";

// How often a run waiting for another installer looks again, and lets the
// window handle Cancel.
constexpr auto kInstallerPoll = std::chrono::milliseconds(100);

// The window moves and handles messages at entries 1, 101, 201, ...
constexpr int32_t kProgressInterval = 100;
constexpr int32_t kProgressPhase = 1;

// An import of this many entries commits enough at a time (hundreds of
// milliseconds into an encrypted database), and sizes a page cache that
// takes long enough to free, that a commit or the close runs on the step
// thread while the window handles its messages.
constexpr int32_t kStepThreadEntries = 65'536;

// Runs `step`, turning anything it throws into the installer's Error so that
// one report path serves every failure.
template <typename Step>
auto Guarded(Step&& step) -> decltype(step()) {
  try {
    return step();
  } catch (const Error&) {
    throw;
  } catch (const std::bad_alloc&) {
    throw Error(ErrorCode::kOutOfMemory, "out of memory");
  }
}

class ImportRun {
 public:
  ImportRun(Toolkit& toolkit, const ImportRequest& request)
      : toolkit_(toolkit),
        request_(request),
        settings_(*request.settings),
        db_(*request.database) {}

  ImportResult Run() {
    result_.exit_code = Steps();
    result_.word_rows = counts_.word_rows;
    result_.meaning_rows = counts_.meaning_rows;
    result_.refused_rows = counts_.refused_rows;
    result_.ignored_rows = counts_.ignored_rows;
    result_.replaced_rows = counts_.replaced_rows;
    return result_;
  }

 private:
  // Where a step leaves the run: on to the next step, or ended by the user.
  enum class Next { kGoOn, kCancelled, kDeclined };

  // The run, top-down. Returns its exit code.
  int Steps() {
    try {
      switch (Guarded([&] { return Prepare(); })) {
        case Next::kGoOn:
          break;
        case Next::kCancelled:
          // Nothing was written, so the rest of the text no longer matters.
          threads_.AbandonParse();
          return kExitCancelled;
        case Next::kDeclined:
          return kExitDeclined;
      }
      if (Guarded([&] { return ImportEntries(); }) == Next::kCancelled) {
        ReportCancel();
        return kExitCancelled;
      }
    } catch (const Error& error) {
      Fail(error);
      return kExitFailed;
    }
    return Finish();
  }

  // Reads the package and writes the dictionary row, in a transaction left
  // open for the entries. kCancelled or kDeclined when the user cancels or
  // keeps the dictionary of the same name: then nothing was written.
  Next Prepare() {
    const package::DictionaryDescription description = LoadPackage();
    // A Cancel pressed while the package loaded.
    if (threads_.Yield()) return Next::kCancelled;
    if (!WaitForOtherInstallers()) return Next::kCancelled;
    const std::optional<int64_t> existing =
        db_.FindDictionaryByName(description.dictionary_name);
    if (existing) {
      if (const Next answer = AskToReplace(); answer != Next::kGoOn) {
        return answer;
      }
    }
    AddDictionary(description, existing);
    return Next::kGoOn;
  }

  // Opens the package and starts its text's parse: a long text goes on
  // being read and parsed while its first entries are written (nothing is
  // committed before it is known whole), and the window meanwhile. Gives
  // the dictionary's description.
  package::DictionaryDescription LoadPackage() {
    if (request_.package_path.empty()) {
      throw Error(ErrorCode::kInvalidArgument,
                  "no package path was given on the command line");
    }
    toolkit_.SetStatus(kLoadingStatus);
    auto source = std::make_unique<package::PackageTextSource>(
        request_.package_path, settings_.key_texts,
        package::CodePage::Get(settings_.code_page));
    const std::optional<uint8_t> scramble_flag = source->scramble_flag();
    threads_.StartParse(*document_, std::move(source));
    loaded_ = true;
    std::error_code size_error;
    package_bytes_ = static_cast<int64_t>(
        std::filesystem::file_size(request_.package_path, size_error));
    if (size_error) package_bytes_ = 0;
    threads_.AwaitDescription();
    package::DictionaryDescription description;
    try {
      description = document_->ReadDictionaryDescription();
    } catch (const Error& error) {
      if (!scramble_flag || !document_->FailedBeforeAnyNode()) throw;
      throw package::WithKeyTextHint(error, *scramble_flag);
    }
    TakeStoredValues(description);
    result_.dictionary_name = description.dictionary_name;
    language_ = description.source_language;
    return description;
  }

  // The dictionary row keeps, for each column, the value of the last
  // attribute that names it in any letter case. The name and the language
  // that the DictionaryName and SourceLanguage attributes give are taken as
  // the row keeps them, so that the name looked up before a replace, shown
  // and reported, and the language of every entry row, are what the
  // dictionary row says. Without those attributes (exact case) they stay
  // empty.
  static void TakeStoredValues(package::DictionaryDescription& description) {
    const size_t count = static_cast<size_t>(description.attribute_count);
    const auto names =
        std::span<const std::u16string>(description.attribute_names)
            .first(count);
    const auto values =
        std::span<const std::u16string>(description.attribute_values)
            .first(count);
    const std::pair<std::u16string_view, std::u16string*> used[] = {
        {u"DictionaryName", &description.dictionary_name},
        {u"SourceLanguage", &description.source_language}};
    for (const auto& [attribute, value] : used) {
      if (std::find(names.begin(), names.end(), attribute) == names.end()) {
        continue;
      }
      *value = *appdb::DictionaryRowValue(names, values, ToUtf8(attribute));
    }
  }

  // Asks whether to replace the dictionary of the same name. A faulty text
  // is reported before the user is asked anything, so the whole text is
  // awaited first; a Cancel meanwhile abandons it.
  Next AskToReplace() {
    if (!threads_.AwaitParse(ImportThreads::OnCancel::kAbandon)) {
      return Next::kCancelled;
    }
    document_->AwaitWholeDocument();
    // A Cancel pressed since the last look, while the text was checked or
    // the database searched: the question would hide it.
    if (threads_.Yield()) return Next::kCancelled;
    if (!toolkit_.AskYesNo(kReplaceQuestion, kAppTitle)) return Next::kDeclined;
    // A Cancel that came while the question was open.
    if (threads_.Yield()) return Next::kCancelled;
    return Next::kGoOn;
  }

  // Begins the transaction, deletes the dictionary `existing` that the user
  // agreed to replace, and adds the dictionary row.
  void AddDictionary(const package::DictionaryDescription& description,
                     std::optional<int64_t> existing) {
    db_.Begin();
    // The answer holds only for the database it was asked about: another
    // program may have added or removed that name in the meantime.
    if (db_.FindDictionaryByName(description.dictionary_name) != existing) {
      throw Error(ErrorCode::kDatabase,
                  "the database is in use by another program, which " +
                      std::string(existing ? "removed" : "added") +
                      " a dictionary named \"" +
                      ToUtf8(description.dictionary_name) +
                      "\" while the installer was deciding; nothing was "
                      "changed");
    }
    if (existing) {
      db_.DeleteDictionary(*existing);
      replacing_ = true;
    }
    toolkit_.SetStatus(kImportingStatus);
    if (description.attribute_count == 0) {
      throw Error(ErrorCode::kNoSuchColumn,
                  "adding a row to dictionaries: the dictionary element has "
                  "no attributes, so it names no column (a dictionary needs "
                  "at least DictionaryName)");
    }
    const size_t columns = description.last_attribute_index + 1;
    dictionary_id_ = db_.AddDictionaryRow(
        std::span(description.attribute_names).first(columns),
        std::span(description.attribute_values).first(columns));
    db_.OpenEntryTables();
    toolkit_.SetDictionaryName(description.dictionary_name);
  }

  // Another installer of this database finishes its run first, so that its
  // dictionary is there to be found (and asked about) when this run looks
  // for one of the same name. Returns false when the user cancels meanwhile.
  bool WaitForOtherInstallers() {
    installer_lock_.emplace(request_.database_path);
    if (installer_lock_->TryTake()) return true;
    toolkit_.SetStatus(kWaitingStatus);
    do {
      if (threads_.Yield()) return false;
      std::this_thread::sleep_for(kInstallerPoll);
    } while (!installer_lock_->TryTake());
    toolkit_.SetStatus(kLoadingStatus);
    return true;
  }

  // Once a batch comes out of document order: sizes the page cache and
  // chooses the later batches' order from the facts of the moment.
  void PlanWriting(appdb::EntryRowWriter& writer) {
    const PageCachePlan plan =
        PlanPageCache({.resident_bytes = ResidentBytes(),
                       .package_bytes = package_bytes_,
                       .expected_entries = document_->ExpectedEntryCount(),
                       .stored_bytes = db_.StoredBytes(),
                       .encrypted = Encrypted()});
    if (plan.cache_bytes > appdb::kPageCacheBytes) {
      db_.SetPageCacheBytes(plan.cache_bytes);
      cache_bytes_ = plan.cache_bytes;
    }
    if (!plan.index_order) writer.WriteInDocumentOrder();
  }

  // Writes one word row and one meaning row per entry, a batch of entries per
  // commit. A row the database refuses is skipped; a storage failure ends
  // the import. kCancelled: the entries before the Cancel are committed.
  Next ImportEntries() {
    entries_begun_ = true;
    EntryReader reader(*document_, threads_);
    appdb::EntryRowWriter writer(
        db_, language_, dictionary_id_,
        [&reader](int32_t source) -> const std::u16string& {
          return reader.Meaning(source);
        },
        counts_);
    bool planned = false;
    for (int32_t begin = 0; reader.HasEntry(begin);) {
      const int32_t end = reader.Collect(begin, writer);
      if (threads_.Cancelled()) return CancelAfter(begin - 1, writer);
      if (!planned && writer.Reordered()) {
        PlanWriting(writer);
        planned = true;
      }
      // The window moves and yields as rows are written, at the same counts
      // of entries as ever, though a batch's rows come in its write order.
      for (int32_t i = begin; i < end; ++i) {
        writer.WriteNext();
        reader.ReadAhead(writer);
        ++result_.entries_read;
        if (i % kProgressInterval == kProgressPhase) {
          toolkit_.SetProgressWidth(toolkit_.ProgressFrameWidth() * i /
                                        document_->ExpectedEntryCount() -
                                    1);
          threads_.Yield();
        }
        if (threads_.Cancelled()) return CancelAfter(i, writer);
      }
      begin = end;
      // While the text is still being parsed, the batches go on in one
      // transaction.
      if (document_->Parsed() && reader.EndsBatch(begin) &&
          reader.HasEntry(begin)) {
        // A Cancel seen meanwhile ends the run once the commit is done.
        if (Commit()) return Next::kCancelled;
        db_.Begin();
      }
    }
    return Commit() ? Next::kCancelled : Next::kGoOn;
  }

  // Ends the entries at a Cancel seen after entry `last`: everything before
  // the click stays, and nothing after it.
  Next CancelAfter(int32_t last, appdb::EntryRowWriter& writer) {
    writer.KeepThrough(last);
    threads_.DropSort();  // the batch read ahead is not written
    Commit();
    return Next::kCancelled;
  }

  // The one place that commits. Nothing is committed before the text is
  // known whole to be a dictionary document: the parse is waited for first
  // (the window handling its messages), and a text found faulty raises its
  // fault, the rows left to Fail's rollback. A large import commits on the
  // step thread. Returns whether Cancel was pressed, meanwhile or before.
  bool Commit() {
    threads_.AwaitParse(ImportThreads::OnCancel::kGoOn);
    document_->AwaitWholeDocument();
    entries_total_ = document_->ExpectedEntryCount();
    // Counted as committed on the step thread, even when the window fails
    // meanwhile.
    return RunStep([this] {
      db_.Commit();
      committed_entries_ = result_.entries_read;
      committed_ = true;
    });
  }

  // Runs `step` (a commit, or the close that frees the page cache) on the
  // step thread for a large import, whose steps take longer than the window
  // may wait; a small import's here and now. Returns whether Cancel was
  // pressed, meanwhile or before.
  template <typename Step>
  bool RunStep(Step step) {
    if (document_->ExpectedEntryCount() < kStepThreadEntries) {
      step();
      return threads_.Cancelled();
    }
    return threads_.RunStep(step);
  }

  // Closes and compacts. Nothing here changes a successful import's result:
  // gives kExitInstalled, or kExitCancelled for a Cancel before compaction
  // or during it (which stops it). An encrypted database is compacted on
  // the import's connection, whose page cache holds the pages it wrote:
  // each page VACUUM finds there is one it need not read and decrypt. A
  // plain one's, read from the system's file cache, gain nothing from that:
  // they are compacted on a connection of compaction's own, which puts the
  // copy beside the database.
  int Finish() {
    int exit_code = kExitInstalled;
    bool cancelled = false;
    const bool on_this_connection = Encrypted();
    if (!on_this_connection) Close(cancelled);
    document_.reset();
    try {
      // Memory that runs out from here on leaves the import standing, and
      // is a "Notice" as a failed compaction is.
      Guarded([&] {
        toolkit_.SetStatus(kRepairingStatus);
        if (cancelled || threads_.Yield()) {
          exit_code = kExitCancelled;
          ReportCancel();
          return;
        }
        // Compaction takes as long as the whole database, however small
        // the import: always on the step thread, the window answering
        // meanwhile, and a Cancel stops it (the database then stays as
        // committed).
        try {
          bool compacted = false;
          if (on_this_connection) SizeCacheForCompaction();
          threads_.RunStoppableStep([&](const std::atomic<bool>& stop) {
            if (!on_this_connection) {
              compacted = appdb::CompactDatabase(
                  request_.database_path, settings_.database_password, &stop);
              return;
            }
            // Closed after it, whatever it raises: freeing the cache takes
            // a while, on this thread too.
            struct Closer {
              appdb::AppDatabase& db;
              ~Closer() { db.Close(); }
            } closer{db_};
            compacted = appdb::CompactEncryptedDatabase(
                db_, request_.database_path, &stop);
          });
          result_.compacted = compacted;
        } catch (const Error& error) {
          if (!threads_.Cancelled()) {
            toolkit_.ShowInformation(FromUtf8(error.description()),
                                     kNoticeTitle);
          }
        }
        if (threads_.Cancelled()) {
          exit_code = kExitCancelled;
          ReportCancel();
          return;
        }
        if (counts_.refused_rows > 0) {
          toolkit_.ShowInformation(
              FromUtf8("The database refused " +
                       std::to_string(counts_.refused_rows) +
                       " word and meaning rows, which were left out. The "
                       "first refusal: " +
                       counts_.first_refusal),
              kNoticeTitle);
        }
      });
    } catch (const Error& error) {
      toolkit_.ShowInformation(FromUtf8(error.description()), kNoticeTitle);
    }
    return exit_code;
  }

  // Closes the database on the step thread: freeing a page cache sized to
  // the import takes a while. A Cancel meanwhile sets `cancelled`.
  void Close(bool& cancelled) {
    try {
      cancelled = Guarded([&] { return RunStep([this] { db_.Close(); }); });
    } catch (const Error&) {
      // Everything is committed; compaction reports a database it can't use.
    }
  }

  // Lets the import's page cache grow to hold the database for its
  // compaction, as far as the memory budget allows now that the document
  // is gone. A failure leaves the cache as it was.
  void SizeCacheForCompaction() {
    try {
      const int64_t cache =
          PlanCompactionCache({.resident_bytes = ResidentBytes(),
                               .package_bytes = package_bytes_,
                               .stored_bytes = db_.StoredBytes()},
                              cache_bytes_);
      if (cache > cache_bytes_) db_.SetPageCacheBytes(cache);
    } catch (const Error&) {
      // Compaction reports a database it can't use.
    }
  }

  // Whether the database is keyed: each of its pages read costs a
  // decryption.
  bool Encrypted() const { return !settings_.database_password.empty(); }

  // The fault of a text that turned out not to be a dictionary document.
  std::optional<Error> TextFault() {
    if (!loaded_ || threads_.ParseAbandoned()) return std::nullopt;
    try {
      threads_.AwaitParse(ImportThreads::OnCancel::kGoOn);
    } catch (...) {
      // The window failed: the verdict is awaited without it.
    }
    try {
      document_->AwaitWholeDocument();
    } catch (const Error& fault) {
      return fault;
    } catch (const std::bad_alloc&) {
      // The failure at hand is reported instead.
    }
    return std::nullopt;
  }

  std::string StoredSoFar() const {
    // The parse has ended by now (TextFault), so this is the count, or
    // the entries read before memory ran out in the parse.
    const std::string stored = std::to_string(committed_entries_) + " of " +
                               std::to_string(document_->ExpectedEntryCount()) +
                               " entries";
    if (!replacing_ || !committed_) {
      return stored + " were stored before the import stopped";
    }
    return "the earlier dictionary \"" + ToUtf8(result_.dictionary_name) +
           "\" was removed and " + stored +
           " of the new one were stored before the import stopped; running "
           "the installer again with this package replaces it whole";
  }

  // Tells what a cancelled run leaves installed, once its last commit is
  // done: the user may have asked to cancel without knowing how far the
  // import had come, or that it had already removed the earlier dictionary.
  void ReportCancel() {
    const std::string name = "\"" + ToUtf8(result_.dictionary_name) + "\"";
    const std::string total = std::to_string(entries_total_);
    std::string report;
    if (committed_entries_ == entries_total_) {
      report = "The import was cancelled after all " + total + " entries of " +
               name + " were stored" +
               (replacing_ ? " in place of the earlier dictionary of that "
                             "name, which was removed"
                           : "") +
               (result_.compacted
                    // The Cancel came as the compacted copy was written
                    // back, which runs to its end.
                    ? ": the dictionary is installed and the database "
                      "compacted."
                    : ": the dictionary is installed, but the database was "
                      "not compacted; the next installation compacts it.");
    } else {
      report = "The import was cancelled: " +
               (replacing_ ? "the earlier dictionary " + name +
                                 " was removed, and the new one"
                           : name) +
               " stays installed with " + std::to_string(committed_entries_) +
               " of " + total + " entries; running the installer again " +
               "with this package replaces it whole.";
    }
    toolkit_.ShowInformation(FromUtf8(report), kNoticeTitle);
  }

  // The one policy for a failure, wherever it is found. Rows since the last
  // commit are rolled back, so the database holds exactly what the report
  // says was stored (before the entries: nothing, the replacement and the
  // new dictionary row being one transaction). A text that turns out not to
  // be a dictionary document is what is reported, as if it had been found
  // before anything was done; any other failure among the entries says how
  // many of them were stored.
  void Fail(const Error& error) {
    const Error reported = Reported(error);
    db_.Rollback();
    toolkit_.ReportUnhandledError(reported);
  }

  Error Reported(const Error& error) {
    if (error.code() == ErrorCode::kBadDocument) return error;
    if (std::optional<Error> fault = TextFault()) return *fault;
    return entries_begun_ ? error.WithContext(StoredSoFar()) : error;
  }

  Toolkit& toolkit_;
  const ImportRequest& request_;
  const ImportSettings& settings_;
  appdb::AppDatabase& db_;
  // Dropped once the entries are written: compaction has no use for it.
  std::optional<package::DictionaryDocument> document_{std::in_place};
  // After document_: a parse still running is stopped before it goes.
  ImportThreads threads_{toolkit_};
  std::u16string language_;
  int64_t dictionary_id_ = 0;
  int64_t package_bytes_ = 0;
  int64_t cache_bytes_ = appdb::kPageCacheBytes;  // the connection's
  int64_t committed_entries_ = 0;
  // The document's entries, counted once it is known whole (at a commit).
  int64_t entries_total_ = 0;
  bool loaded_ = false;  // the package's text is (being) parsed
  bool entries_begun_ = false;
  bool committed_ = false;  // something of this run is in the database
  bool replacing_ = false;  // a dictionary of the same name was deleted
  appdb::RowCounts counts_;
  // Held until the run ends, compaction included.
  std::optional<appdb::InstallerLock> installer_lock_;
  ImportResult result_;
};

}  // namespace

ImportResult RunImportSequence(Toolkit& toolkit, const ImportRequest& request) {
  try {
    ImportRun run = Guarded([&] { return ImportRun(toolkit, request); });
    return run.Run();
  } catch (const Error& error) {
    toolkit.ReportUnhandledError(error);
    ImportResult result;
    result.exit_code = kExitFailed;
    return result;
  }
}

std::string Summary(const ImportResult& result) {
  // Rows a conflict clause dropped or let a later row replace are not
  // there: named only when the database's schema made some.
  const auto named = [](int64_t rows, const char* what) {
    return rows == 0 ? std::string() : ", " + std::to_string(rows) + what;
  };
  return "Installed \"" + ToUtf8(result.dictionary_name) +
         "\": " + std::to_string(result.entries_read) + " entries read, " +
         std::to_string(result.word_rows) + " word rows and " +
         std::to_string(result.meaning_rows) + " meaning rows stored, " +
         std::to_string(result.refused_rows) + " refused" +
         named(result.ignored_rows, " ignored by the database") +
         named(result.replaced_rows, " replaced by later rows") +
         (result.compacted ? "" : " (the database was not compacted)");
}

}  // namespace korvella::importer
