// korvella-db: creates an empty application database with the sample schema,
// or lists the dictionaries installed in one. The password comes from the
// installer's settings (KORVELLA_DB_PASSWORD or KORVELLA_DB_PASSWORD_FILE, or
// the settings file korvella.conf beside the program).
//
//   korvella-db init PATH   exit 0 created, 1 failed, 2 usage
//   korvella-db list PATH   one tab-separated line per dictionary
#include <iostream>
#include <string_view>

#include "appdb/app_database.h"
#include "common/error.h"
#include "common/text.h"
#include "shell/process_facts.h"
#include "shell/settings.h"

namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

constexpr char kUsage[] =
    "usage: korvella-db init PATH   create an empty database\n"
    "       korvella-db list PATH   list its dictionaries\n"
    "       korvella-db --help | --version\n";

void List(const std::string& path, const std::string& password) {
  auto database = korvella::appdb::AppDatabase::Open(path, password);
  const auto dictionaries = database->ListDictionaries();
  std::cout << "id\tname\tsource language\tmeanings\n";
  for (const auto& dictionary : dictionaries) {
    std::cout << dictionary.id << '\t' << korvella::ToUtf8(dictionary.name)
              << '\t' << korvella::ToUtf8(dictionary.source_language) << '\t'
              << dictionary.meaning_rows << '\n';
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (korvella::shell::AnswerHelpOrVersion(argc, argv, "korvella-db", kUsage,
                                           std::cout)) {
    return kExitOk;
  }
  const std::string_view command = argc == 3 ? argv[1] : "";
  if (command != "init" && command != "list") {
    std::cerr << kUsage;
    return kExitUsage;
  }
  const std::string path = argv[2];
  try {
    const std::string password =
        korvella::shell::ReadSettings().database_password;
    if (command == "init") {
      korvella::appdb::AppDatabase::CreateSample(path, password);
      std::cout << "created " << path
                << (password.empty() ? " (not encrypted)\n" : "\n");
    } else {
      List(path, password);
    }
  } catch (const korvella::Error& error) {
    std::cerr << "korvella-db: error " << error.number() << ": "
              << error.description() << '\n';
    return kExitFailed;
  }
  std::cout.flush();
  return std::cout ? kExitOk : kExitFailed;
}
