// make_dictionary: writes the benchmark's dictionary of N entries into a
// folder, in every form the benchmark reads:
//
//   dictionary-utf16.kdic  UTF-16LE, scrambled with KORVELLA_KEY_TEXT_U
//   dictionary-ansi.kdic   plain, code page 1252
//   words.csv, wordmeaning.csv, dictionary.sql   the same rows for the
//                          sqlite3 shell's .import (wordmeaning.dictionaryid
//                          is 1: the first row of a fresh sample database)
//
//   make_dictionary --entries N --out DIR [--shuffled]
//
// --shuffled writes the same entries in ShuffledOrder: the words are then in
// no order the database's indexes keep.
//
// Each file is written under a temporary name and renamed, so an interrupted
// run leaves no half-written file under a final name.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/bench_rows.h"
#include "package/package_builder.h"
#include "package/package_format.h"

namespace {

namespace bench = korvella::bench;
namespace package = korvella::package;

constexpr char kKeySuffix[] = "Bn006";

void WriteFile(const std::filesystem::path& path, const void* data,
               size_t size) {
  const std::filesystem::path temporary = path.string() + ".part";
  std::FILE* file = std::fopen(temporary.c_str(), "wb");
  if (file == nullptr) {
    throw std::runtime_error("cannot create " + temporary.string() + ": " +
                             std::strerror(errno));
  }
  const bool written = std::fwrite(data, 1, size, file) == size;
  if (std::fclose(file) != 0 || !written) {
    throw std::runtime_error("cannot write " + temporary.string());
  }
  std::filesystem::rename(temporary, path);
}

void WriteFile(const std::filesystem::path& path, const std::string& text) {
  WriteFile(path, text.data(), text.size());
}

void WriteFile(const std::filesystem::path& path,
               const std::vector<uint8_t>& bytes) {
  WriteFile(path, bytes.data(), bytes.size());
}

std::string Quoted(std::string_view text) {
  return "\"" + std::string(text) + "\"";
}

}  // namespace

int main(int argc, char** argv) {
  int64_t entries = -1;
  std::string out;
  bool shuffled = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view flag = argv[i];
    if (flag == "--shuffled") {
      shuffled = true;
    } else if (i + 1 < argc && flag == "--entries") {
      entries = std::atoll(argv[++i]);
    } else if (i + 1 < argc && flag == "--out") {
      out = argv[++i];
    } else {
      entries = -1;
      break;
    }
  }
  if (entries < 1 || out.empty()) {
    std::cerr << "usage: make_dictionary --entries N --out DIR [--shuffled]\n";
    return 2;
  }
  try {
    const char* key_u = std::getenv("KORVELLA_KEY_TEXT_U");
    if (key_u == nullptr) {
      throw std::runtime_error("KORVELLA_KEY_TEXT_U is not set");
    }
    const package::KeyTexts keys{std::string(key_u), std::nullopt};
    const std::filesystem::path dir(out);
    std::filesystem::create_directories(dir);

    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Dictionary";
    std::string dictionary_columns;
    std::string dictionary_values;
    for (const auto& [name, value] : bench::kDictionaryColumns) {
      xml += " " + std::string(name) + "=" + Quoted(value);
      dictionary_columns += (dictionary_columns.empty() ? "" : ", ");
      dictionary_columns += name;
      dictionary_values += (dictionary_values.empty() ? "" : ", ");
      dictionary_values += "'" + std::string(value) + "'";
    }
    xml += ">\n";
    std::string words_csv;
    std::string meanings_csv;
    const bench::EntryMaker maker(entries);
    const std::vector<int64_t> order =
        shuffled ? bench::ShuffledOrder(entries) : std::vector<int64_t>();
    std::string word;
    std::string meaning;
    const std::string language = Quoted(bench::kSourceLanguage);
    for (int64_t i = 0; i < entries; ++i) {
      maker.Make(shuffled ? order[i] : i, &word, &meaning);
      xml += "  <Entry Word=\"" + word + "\" Meaning=\"" + meaning + "\"/>\n";
      words_csv += Quoted(word) + "," + language + ",0,11\n";
      meanings_csv +=
          Quoted(meaning) + "," + Quoted(word) + ",1," + language + ",0\n";
    }
    xml += "</Dictionary>\n";

    WriteFile(dir / "words.csv", words_csv);
    WriteFile(dir / "wordmeaning.csv", meanings_csv);
    WriteFile(dir / "dictionary.sql", "INSERT INTO dictionaries(" +
                                          dictionary_columns + ") VALUES(" +
                                          dictionary_values + ");\n");

    package::PackageOptions utf16;
    utf16.encoding = package::TextEncoding::kUtf16Le;
    utf16.scramble_flag = package::kFlagU;
    utf16.key_suffix = kKeySuffix;
    WriteFile(dir / "dictionary-utf16.kdic",
              package::BuildPackage(xml, utf16, keys));
    package::PackageOptions ansi;
    ansi.encoding = package::TextEncoding::kAnsi;
    ansi.code_page = 1252;
    WriteFile(dir / "dictionary-ansi.kdic",
              package::BuildPackage(xml, ansi, keys));
  } catch (const std::exception& error) {
    std::cerr << "make_dictionary: " << error.what() << "\n";
    return 1;
  }
  return 0;
}
