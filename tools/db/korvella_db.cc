// korvella-db: the administrator's tool for the application database. It
// creates an empty database with the sample schema, lists the installed
// dictionaries, removes one as the installer's replace does, checks a
// database, and writes an installed dictionary back out as a package. The
// settings (the password; for export the code page and the key texts) are
// read as the installer reads them: the environment, else the settings file
// korvella.conf beside the program.
//
//   korvella-db init PATH
//   korvella-db list PATH
//   korvella-db remove PATH NAME | --id N
//   korvella-db check PATH
//   korvella-db export PATH NAME | --id N OUT [PACKAGE OPTIONS]
//
// Exit status: 0 done (check: the database is sound), 1 failed, 2 bad
// arguments, 3 check: the database is not sound.
#include <charconv>
#include <iostream>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "appdb/app_database.h"
#include "appdb/dictionary_admin.h"
#include "appdb/sqlite_util.h"
#include "common/error.h"
#include "common/text.h"
#include "shell/process_facts.h"
#include "shell/settings.h"
#include "shell/terminal_toolkit.h"
#include "tools/db/dictionary_export.h"
#include "tools/pack/output_file.h"
#include "tools/pack/package_options.h"

namespace {

namespace appdb = korvella::appdb;
namespace pack = korvella::pack;
using korvella::Error;
using korvella::ToUtf8;

// kExitNotSound is a verdict and comes from Check alone; a check that could not be carried out
// raises an Error and ends as kExitFailed, so a script can tell the two apart.
constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
constexpr int kExitNotSound = 3;

constexpr char kUsage[] =
    "usage: korvella-db init PATH                 create an empty database\n"
    "       korvella-db list PATH                 list its dictionaries\n"
    "       korvella-db remove PATH NAME|--id N   remove one dictionary\n"
    "       korvella-db check PATH                check the database\n"
    "       korvella-db export PATH NAME|--id N OUT [PACKAGE OPTIONS]\n"
    "                                             write one dictionary out "
    "as a package\n"
    "       korvella-db --help | --version\n"
    "PACKAGE OPTIONS: [--encoding utf16le|ansi|ansi-bom] "
    "[--scramble U|R --suffix XXXXX] [--strict]\n";

// Printed after kUsage when help is asked for; a usage error shows kUsage alone.
constexpr char kHelp[] =
    "\n"
    "NAME is compared as the database compares dictionary names (without\n"
    "regard to letter case); a NAME that begins with '-' follows \"--\".\n"
    "The password is KORVELLA_DB_PASSWORD or KORVELLA_DB_PASSWORD_FILE, else\n"
    "the settings file korvella.conf beside the programs; export scrambles\n"
    "with KORVELLA_KEY_TEXT_U or KORVELLA_KEY_TEXT_R and writes ANSI text in\n"
    "KORVELLA_CODEPAGE. Exit status: 0 done (check: sound), 1 failed,\n"
    "2 bad arguments, 3 check: not sound. See korvella-db(1).\n";

// One line on standard error. Names and descriptions may quote a package
// (a dictionary's name), so they are shown as the installer shows text.
void Say(const std::string& message) {
  // The line end is added outside the call, so ShownOnTerminal sees the text of one message and
  // not its terminator.
  std::cerr << korvella::shell::ShownOnTerminal("korvella-db: " + message)
            << '\n';
}

// One line of the report on standard output, shown as Say shows it.
void Report(const std::string& line) {
  std::cout << korvella::shell::ShownOnTerminal(line) << '\n';
}

// What ParseArguments found. For remove and export it sets either choice.id or choice.name, never
// both; for the other commands `choice`, `out_path` and `package_options` stay as constructed.
struct Arguments {
  std::string command;
  std::string path;
  appdb::DictionaryChoice choice;  // remove, export
  std::string out_path;            // export
  pack::PackageOptionParser package_options;
};

// Accepts a decimal int64_t and nothing around it. "12" and "-5" pass; "" and "+5" fail because
// from_chars finds no number, and a value past 64 bits fails as out of range.
std::optional<int64_t> ParseId(std::string_view text) {
  int64_t id = 0;
  const auto [end, error] =
      std::from_chars(text.data(), text.data() + text.size(), id);
  // from_chars succeeds on a leading number and stops there: for "12x" it reads 12 and leaves
  // `end` at the x. Comparing `end` with the text's end turns that into a refusal.
  if (error != std::errc() || end != text.data() + text.size()) {
    return std::nullopt;
  }
  return id;
}

// Works on the command line only and raises UsageError for what it refuses, so a mistyped command
// ends before settings are read or a database is opened. On return the fields that the command
// needs are filled.
Arguments ParseArguments(int argc, char** argv) {
  Arguments arguments;
  if (argc < 2) throw pack::UsageError{"no command"};
  arguments.command = argv[1];
  const std::string& command = arguments.command;
  const bool chooses = command == "remove" || command == "export";
  if (!chooses && command != "init" && command != "list" &&
      command != "check") {
    throw pack::UsageError{"unknown command \"" + command + "\""};
  }
  std::vector<std::string> positional;
  bool options_end = false;
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    // An empty argument and a lone "-" are shorter than two characters and count as positional.
    // After "--" everything does, so `remove PATH -- -x` names the dictionary "-x".
    if (options_end || arg.size() < 2 || arg[0] != '-') {
      positional.push_back(arg);
    } else if (arg == "--") {
      options_end = true;
    } else if (arg == "--id" && chooses) {
      // The next argument is taken as the value whatever it looks like, so "--id -5" gives -5 and
      // not an unknown option. If --id is repeated, the last one stands.
      if (i + 1 >= argc) throw pack::UsageError{"--id needs a value"};
      arguments.choice.id = ParseId(argv[++i]);
      if (!arguments.choice.id) {
        throw pack::UsageError{
            std::string("--id takes a whole number, not \"") + argv[i] + "\""};
      }
    } else if (command != "export" ||
               !arguments.package_options.Take(argc, argv, i)) {
      // Only export gets as far as offering the argument to package_options; for the other
      // commands the first test already decides.
      throw pack::UsageError{"unknown option " + arg + " for " + command};
    }
  }
  // PATH, then NAME unless --id chose, then OUT for export.
  const size_t expected = 1 + (chooses && !arguments.choice.id ? 1 : 0) +
                          (command == "export" ? 1 : 0);
  if (positional.size() != expected) {
    throw pack::UsageError{command + " takes " +
                           (command == "export"
                                ? "PATH, then NAME or --id N, then OUT"
                            : command == "remove" ? "PATH, then NAME or --id N"
                                                  : "PATH alone")};
  }
  arguments.path = positional[0];
  if (chooses && !arguments.choice.id) {
    arguments.choice.name = korvella::FromUtf8(positional[1]);
  }
  // OUT is the last positional either way: index 2 after a NAME, index 1 when --id chose.
  if (command == "export") arguments.out_path = positional.back();
  // The result is dropped here, and Export asks for it again. Calling it now brings out a bad
  // combination of options while main still answers with the usage text.
  if (command == "export") arguments.package_options.Options();  // checks
  return arguments;
}

// `error` as korvella-db reports it, followed by what it left (`outcome`,
// when not empty); a lock held too long is said plainly.
std::string Described(const Error& error, const std::string& path,
                      const std::string& outcome) {
  // A busy error gets a new sentence with SQLite's own text kept in parentheses. The outcome goes
  // between that and the advice to try again, and the error number stays the original one.
  std::string description = error.description();
  if (appdb::IsBusy(error)) {
    description = "the database " + path +
                  " is busy: another program (the application, or an "
                  "installer) kept it locked for more than " +
                  std::to_string(appdb::kBusyTimeoutMs / 1000) + " seconds (" +
                  description + ")";
  }
  if (!outcome.empty()) description += "; " + outcome;
  if (appdb::IsBusy(error)) description += ". Try again when it is done";
  return "error " + std::to_string(error.number()) + ": " + description;
}

// What a failed command left as it was.
const char* FailureOutcome(const std::string& command) {
  // list falls through to the empty string, for which Described adds no outcome, because a failed
  // listing has nothing to undo.
  return command == "init"     ? "nothing was created"
         : command == "check"  ? "it was not checked"
         : command == "export" ? "nothing was written"
         : command == "remove" ? "nothing was changed"
                               : "";
}

// Passed as a callback to the waits in Remove and Export. It goes to standard error, so redirected
// standard output holds only the report.
void SayWaiting(const std::string& path) {
  Say("waiting for the installer that is using " + path +
      " to finish (Ctrl+C stops)");
}

std::string Named(const appdb::DictionarySummary& dictionary) {
  return "\"" + ToUtf8(dictionary.name) + "\" (id " +
         std::to_string(dictionary.id) + ")";
}

void List(const std::string& path, const std::string& password) {
  // The list is fetched whole before the header is printed, so a failure to open or read leaves
  // standard output empty. A database without dictionaries prints the header alone.
  auto database = appdb::AppDatabase::Open(path, password);
  const auto dictionaries = database->ListDictionaries();
  std::cout << "id\tname\tsource language\tmeanings\n";
  for (const auto& dictionary : dictionaries) {
    std::cout << dictionary.id << '\t' << ToUtf8(dictionary.name) << '\t'
              << ToUtf8(dictionary.source_language) << '\t'
              << dictionary.meaning_rows << '\n';
  }
}

void Remove(const Arguments& arguments, const std::string& password) {
  // RemoveDictionary is given the path and the password and not an open database, so nothing here
  // holds a connection while it waits or works.
  const appdb::Removal removal =
      appdb::RemoveDictionary(arguments.path, password, arguments.choice,
                              [&] { SayWaiting(arguments.path); });
  Report("removed " + Named(removal.removed) + ": its dictionary row and " +
         std::to_string(removal.removed.meaning_rows) +
         " meaning rows; the word rows stay");
  // A failed compaction arrives as a value and not as an exception, because the removal is already
  // done by then. It is only warned about and the exit status stays 0; raising it would make main
  // say that nothing was changed.
  if (removal.compaction_failure) {
    Say("warning: the dictionary was removed, but the database was not "
        "compacted: " +
        Described(*removal.compaction_failure, arguments.path,
                  "the removal stands"));
  }
}

// Prints the whole report before the verdict and returns the exit status. Parts of `check` are
// optional because a damaged database may not yield them; those are reported as not counted or not
// looked for, never as zero.
int Check(const std::string& path, const std::string& password) {
  auto database = appdb::AppDatabase::Open(path, password);
  const appdb::DatabaseCheck check = appdb::CheckDatabase(*database);
  // For example "12 words" when there is a count, "words not counted" when there is none.
  const auto rows = [](const std::optional<int64_t>& count, const char* what) {
    return count ? std::to_string(*count) + " " + what
                 : std::string(what) + " not counted";
  };
  Report("database " + path);
  if (check.problems.empty()) {
    Report("SQLite's integrity check: ok");
  } else {
    Report("problems: " + std::to_string(check.problems.size()));
    for (const std::string& problem : check.problems) Report("  " + problem);
  }
  Report("rows: " + rows(check.dictionary_rows, "dictionaries") + ", " +
         rows(check.word_rows, "words") + ", " +
         rows(check.meaning_rows, "meanings"));
  // Collects the dictionaries that have no meanings, as "id 3, id 7". They are reported, but do
  // not enter the reasons given in `why` below.
  std::string empty;
  for (const appdb::DictionarySummary& dictionary :
       check.dictionaries.value_or(std::vector<appdb::DictionarySummary>{})) {
    Report("  dictionary " + Named(dictionary) + ", source language \"" +
           ToUtf8(dictionary.source_language) +
           "\": " + std::to_string(dictionary.meaning_rows) + " meanings");
    if (dictionary.meaning_rows == 0) {
      empty +=
          (empty.empty() ? "id " : ", id ") + std::to_string(dictionary.id);
    }
  }
  int64_t orphans = 0;
  std::string orphan_ids;
  for (const appdb::OrphanedMeanings& group :
       check.orphans.value_or(std::vector<appdb::OrphanedMeanings>{})) {
    // Groups of 12 rows for dictionary 4 and 3 rows with a null id give the total 15 and the text
    // "dictionary id 4: 12, no dictionary id: 3".
    orphans += group.rows;
    orphan_ids += (orphan_ids.empty() ? "" : ", ") +
                  (group.dictionary_id
                       ? "dictionary id " + std::to_string(*group.dictionary_id)
                       : std::string("no dictionary id")) +
                  ": " + std::to_string(group.rows);
  }
  const std::string not_looked_for = "not looked for";
  // "none" may be said only if the search was made: without check.orphans the loop above did not
  // run, and `orphans` is 0 for that reason alone.
  Report("meanings without a dictionary: " +
         (!check.orphans ? not_looked_for
          : orphans == 0 ? std::string("none")
                         : std::to_string(orphans) + " (" + orphan_ids + ")"));
  Report("dictionaries without meanings: " +
         (!check.dictionaries ? not_looked_for
          : empty.empty()     ? std::string("none")
                              : empty));
  if (check.Sound()) {
    Report("the database is sound");
    return kExitOk;
  }
  // Both reasons may hold at once, and are then joined by ", and ".
  std::string why;
  if (!check.problems.empty()) why = "SQLite found it damaged or incomplete";
  if (orphans > 0) {
    why += (why.empty() ? "" : ", and ") + std::to_string(orphans) +
           " meaning rows belong to no dictionary";
  }
  Report("the database is NOT sound: " + why);
  return kExitNotSound;
}

// Builds the package wholly in memory and touches the output file only in the last step, so an
// error or a refused warning on the way leaves an existing OUT as it was.
int Export(const Arguments& arguments,
           const korvella::shell::Settings& settings) {
  // Comes first, because replacing OUT when it is the database itself would destroy the dictionary
  // being exported.
  pack::RefuseAnInputAsOutput(arguments.out_path, {arguments.path});
  korvella::package::PackageOptions options =
      arguments.package_options.Options();
  // The code page comes from the settings, so it is set after Options() and replaces whatever that
  // left there.
  options.code_page = settings.code_page;
  auto database =
      appdb::AppDatabase::Open(arguments.path, settings.database_password);
  pack::DocumentCheck check;
  std::vector<uint8_t> bytes;
  appdb::DictionarySummary exported;
  {
    // An installer's dictionary is read whole, never half-way through
    // its import.
    const auto lock = appdb::WaitForInstallers(
        arguments.path, [&] { SayWaiting(arguments.path); });
    // Declared after the lock, so it is destroyed before the lock is released, and both are gone
    // before the database is closed below. The summary is copied out because it is needed after
    // the reader has ended.
    appdb::DictionaryReader reader(*database, arguments.choice);
    exported = reader.summary();
    bytes = korvella::db::ExportDictionary(reader, options, settings.key_texts,
                                           check);
  }
  database->Close();
  const std::string source = "dictionary " + Named(exported);
  // An error in the document outranks its warnings: it is raised before they are reported, and
  // main then adds that nothing was written.
  if (check.error) {
    throw Error(korvella::ErrorCode::kBadDocument,
                "cannot export " + source + ": " + check.error->message);
  }
  if (!pack::ReportWarnings(
          check, source, arguments.package_options.strict(),
          [&](const pack::Finding& warning) {
            return source +
                   (warning.line == 0
                        ? ""
                        : ", entry " + std::to_string(warning.line)) +
                   ": " + warning.message;
          },
          Say)) {
    return kExitFailed;
  }
  pack::ReplaceFile(arguments.out_path, bytes);
  Report("exported " + Named(exported) + ": " +
         std::to_string(exported.meaning_rows) + " entries to " +
         arguments.out_path +
         (check.warning_count == 0
              ? ""
              : " (" + std::to_string(check.warning_count) + " warnings)"));
  return kExitOk;
}

}  // namespace

int main(int argc, char** argv) {
  // Answered before parsing, which would refuse "--help" as an unknown command.
  if (korvella::shell::AnswerHelpOrVersion(
          argc, argv, "korvella-db", std::string(kUsage) + kHelp, std::cout)) {
    return kExitOk;
  }
  Arguments arguments;
  try {
    arguments = ParseArguments(argc, argv);
  } catch (const pack::UsageError& error) {
    Say(error.message);
    std::cerr << kUsage;
    return kExitUsage;
  }
  const std::string& command = arguments.command;
  const std::string& path = arguments.path;
  int exit_code = kExitOk;
  try {
    // Read inside the try, so a bad settings file is reported like any other failure of the
    // command.
    const korvella::shell::Settings settings = korvella::shell::ReadSettings();
    const std::string& password = settings.database_password;
    if (command == "init") {
      appdb::AppDatabase::CreateSample(path, password);
      std::cout << "created " << path
                << (password.empty() ? " (not encrypted)\n" : "\n");
    } else if (command == "list") {
      List(path, password);
    } else if (command == "remove") {
      Remove(arguments, password);
    } else if (command == "check") {
      exit_code = Check(path, password);
    } else {
      // Only export is left here, since ParseArguments refused every other name.
      exit_code = Export(arguments, settings);
    }
  } catch (const Error& error) {
    Say(Described(error, path, FailureOutcome(command)));
    return kExitFailed;
  } catch (const std::bad_alloc&) {
    // Wrapped in an Error so that running out of memory is reported with a number and an outcome
    // like the rest.
    Say(Described(Error(korvella::ErrorCode::kOutOfMemory, "out of memory"),
                  path, FailureOutcome(command)));
    return kExitFailed;
  } catch (const pack::UsageError& error) {
    // Raised after parsing, while the command was already running; the message is shown without
    // the usage text.
    Say(error.message);
    return kExitUsage;
  }
  // Buffered output can fail as late as this, for example on a full disk. The flush makes that
  // visible, and a lost report then gives status 1 even where the command itself succeeded or
  // check would have returned 3.
  std::cout.flush();
  return std::cout ? exit_code : kExitFailed;
}
