// korvella-pack: builds a dictionary package from an XML file, a dictd
// dictionary or a tab-separated list.
//
//   korvella-pack [--from xml] XML OUT [PACKAGE OPTIONS]
//   korvella-pack --from dictd INDEX OUT [DICTIONARY OPTIONS] [PACKAGE OPTIONS]
//   korvella-pack --from tsv FILE OUT [--header] [DICTIONARY OPTIONS]
//                 [PACKAGE OPTIONS]
//   PACKAGE OPTIONS: [--encoding utf16le|ansi|ansi-bom]
//                    [--scramble U|R --suffix XXXXX] [--strict]
//   DICTIONARY OPTIONS: [--name NAME] [--source-language CODE]
//                       [--target-language CODE] [--attribute NAME=VALUE]...
//
// The ANSI code page is KORVELLA_CODEPAGE (default 1252); scrambling uses the
// key text KORVELLA_KEY_TEXT_U or KORVELLA_KEY_TEXT_R. They are read as the
// installer reads them: the environment, else the settings file beside the
// programs.
// The document must be one the installer reads; what the installer would
// treat unexpectedly is warned about on standard error, and with --strict
// refused. A conversion streams: it holds the package it writes, not a model
// of its source, and shows its progress on a terminal. OUT is replaced only
// once the whole package is written.
// Exit status: 0 written, 1 failed (nothing written), 2 bad arguments,
// 130 cancelled (nothing written).

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/text.h"
#include "importer/exit_codes.h"
#include "korvella_version.h"
#include "package/package_builder.h"
#include "package/package_format.h"
#include "package/text_decoding.h"
#include "shell/settings.h"
#include "shell/terminal_toolkit.h"
#include "tools/pack/conversion.h"
#include "tools/pack/dictd_source.h"
#include "tools/pack/document_check.h"
#include "tools/pack/input_file.h"
#include "tools/pack/output_file.h"
#include "tools/pack/package_options.h"
#include "tools/pack/tsv_source.h"

namespace {

using korvella::Error;
using korvella::ErrorCode;
namespace package = korvella::package;

constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

constexpr char kUsage[] =
    "usage: korvella-pack [--from xml] XML OUT [PACKAGE OPTIONS]\n"
    "       korvella-pack --from dictd INDEX OUT [DICTIONARY OPTIONS] "
    "[PACKAGE OPTIONS]\n"
    "       korvella-pack --from tsv FILE OUT [--header] [DICTIONARY OPTIONS] "
    "[PACKAGE OPTIONS]\n"
    "PACKAGE OPTIONS: [--encoding utf16le|ansi|ansi-bom] "
    "[--scramble U|R --suffix XXXXX] [--strict]\n"
    "DICTIONARY OPTIONS: [--name NAME] [--source-language CODE] "
    "[--target-language CODE] [--attribute NAME=VALUE]...\n";

constexpr char kHelp[] =
    "\n"
    "Builds a dictionary package for korvella-install from:\n"
    "  xml    a dictionary document (UTF-8), checked as the installer reads "
    "it\n"
    "  dictd  a dictd dictionary: INDEX is NAME.index, its body NAME.dict.dz "
    "or\n"
    "         NAME.dict (the dict-freedict-* packages put theirs in "
    "/usr/share/dictd)\n"
    "  tsv    UTF-8 text, a line an entry: the word, a tab, the meaning\n"
    "\n"
    "Example: korvella-pack --from dictd "
    "/usr/share/dictd/freedict-deu-eng.index \\\n"
    "           deu-eng.kdic --scramble U --suffix Ab123\n"
    "See korvella-pack(1) for what each source gives the dictionary.\n";

enum class Source { kXml, kDictd, kTsv };

using korvella::pack::UsageError;

struct Arguments {
  Source source = Source::kXml;
  std::string in_path;
  // The file that places in messages are in: the input, or a dictd
  // dictionary's index.
  std::string source_path;
  std::string out_path;
  package::PackageOptions options;
  std::vector<korvella::pack::Attribute> attributes;  // from the options
  bool header = false;  // a tab-separated file's first line names columns
  bool strict = false;  // warnings are errors
  bool help = false;
};

Source ParseSource(const std::string& value) {
  if (value == "xml") return Source::kXml;
  if (value == "dictd") return Source::kDictd;
  if (value == "tsv") return Source::kTsv;
  throw UsageError{"--from must be xml, dictd or tsv, not \"" + value + "\""};
}

Arguments ParseArguments(int argc, char** argv) {
  Arguments arguments;
  std::vector<std::string> positional;
  korvella::pack::PackageOptionParser package_options;
  std::vector<std::string> dictionary_options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "-h" || arg == "--help") {
      arguments.help = true;
      return arguments;
    }
    if (package_options.Take(argc, argv, i)) continue;
    if (arg == "--header") {
      arguments.header = true;
      dictionary_options.push_back(arg);
      continue;
    }
    const bool takes_value = arg == "--from" || arg == "--name" ||
                             arg == "--source-language" ||
                             arg == "--target-language" || arg == "--attribute";
    if (!takes_value) {
      if (arg.size() > 1 && arg[0] == '-') {
        throw UsageError{"unknown option " + arg};
      }
      positional.push_back(arg);
      continue;
    }
    if (i + 1 >= argc) throw UsageError{arg + " needs a value"};
    const std::string value = argv[++i];
    if (arg == "--from") {
      arguments.source = ParseSource(value);
    } else {
      dictionary_options.push_back(arg);
      std::string name;
      std::string text = value;
      if (arg == "--attribute") {
        const size_t equals = value.find('=');
        if (equals == std::string::npos || equals == 0) {
          throw UsageError{"--attribute takes NAME=VALUE, not \"" + value +
                           "\""};
        }
        name = value.substr(0, equals);
        text = value.substr(equals + 1);
        // It becomes an XML attribute's name and a column's: letters,
        // digits and underscores keep it both.
        const bool plain =
            (std::isalpha(static_cast<unsigned char>(name[0])) ||
             name[0] == '_') &&
            std::all_of(name.begin(), name.end(), [](char c) {
              return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
            });
        if (!plain) {
          throw UsageError{"--attribute: the name \"" + name +
                           "\" is not letters, digits and underscores "
                           "starting with a letter"};
        }
      } else {
        if (value.empty()) throw UsageError{arg + " needs a value"};
        name = arg == "--name"              ? "DictionaryName"
               : arg == "--source-language" ? "SourceLanguage"
                                            : "TargetLanguage";
      }
      arguments.attributes.push_back({name, text});
    }
  }
  const char* what = arguments.source == Source::kXml     ? "XML"
                     : arguments.source == Source::kDictd ? "dictd index"
                                                          : "tab-separated";
  if (positional.size() != 2) {
    throw UsageError{std::string("expected the ") + what +
                     " file and the output file"};
  }
  if (arguments.source == Source::kXml && !dictionary_options.empty()) {
    throw UsageError{dictionary_options.front() +
                     " goes with --from dictd or --from tsv: an XML "
                     "document gives the dictionary's attributes itself"};
  }
  if (arguments.header && arguments.source != Source::kTsv) {
    throw UsageError{"--header goes with --from tsv"};
  }
  arguments.in_path = positional[0];
  arguments.source_path =
      arguments.source == Source::kDictd
          ? korvella::pack::DictdDictionary::FilesOf(arguments.in_path).front()
          : arguments.in_path;
  arguments.out_path = positional[1];
  arguments.options = package_options.Options();
  arguments.strict = package_options.strict();
  return arguments;
}

// One line on standard error. A message may quote the document (an entity's
// system id), so it is shown as the installer shows text on a terminal.
void Say(const std::string& message) {
  std::cerr << korvella::shell::ShownOnTerminal("korvella-pack: " + message)
            << "\n";
}

// "FILE, line 3, column 5: message", without the column or the whole place
// when there is none.
std::string Located(const std::string& path,
                    const korvella::pack::Finding& finding) {
  if (finding.line == 0) return path + ": " + finding.message;
  std::string place = path + ", line " + std::to_string(finding.line);
  if (finding.column != 0)
    place += ", column " + std::to_string(finding.column);
  return place + ": " + finding.message;
}

// Reports the check on standard error; false when nothing may be written.
bool ReportCheck(const korvella::pack::DocumentCheck& check,
                 const Arguments& arguments) {
  if (check.error) {
    throw Error(ErrorCode::kBadDocument,
                "cannot pack " + Located(arguments.source_path, *check.error));
  }
  return korvella::pack::ReportWarnings(
      check, arguments.source_path, arguments.strict,
      [&](const korvella::pack::Finding& warning) {
        return Located(arguments.source_path, warning);
      },
      Say);
}

// The progress line of a conversion: on a terminal only, as the installer
// draws its own; Ctrl+C there cancels.
class ProgressLine {
 public:
  ProgressLine() {
    if (::isatty(STDERR_FILENO) == 1) {
      toolkit_ = std::make_unique<korvella::shell::TerminalToolkit>(
          korvella::shell::TerminalStreams{
              std::cin, std::cerr, ::isatty(STDIN_FILENO) == 1, true,
              korvella::shell::TerminalColumns(STDERR_FILENO)});
    }
  }

  void SetName(const std::string& name) {
    if (toolkit_) toolkit_->SetDictionaryName(korvella::FromUtf8(name));
  }

  // True when the user asked to cancel.
  bool Report(const std::u16string& status, double fraction) {
    if (!toolkit_) return false;
    toolkit_->SetStatus(status);
    toolkit_->SetProgressWidth(fraction * toolkit_->ProgressFrameWidth());
    return toolkit_->HandlePendingMessages();
  }

  // Ends the line, so that what follows stands below it.
  void End() { toolkit_.reset(); }

 private:
  std::unique_ptr<korvella::shell::TerminalToolkit> toolkit_;
};

std::string StemOf(const std::string& path) {
  return std::filesystem::path(path).stem().string();
}

// The package of a dictd dictionary or a tab-separated list; warnings go
// to `check`. Raises korvella::pack::Cancelled.
std::vector<uint8_t> Convert(const Arguments& arguments,
                             const package::KeyTexts& keys,
                             korvella::pack::DocumentCheck& check) {
  namespace pack = korvella::pack;
  ProgressLine progress;
  const pack::ProgressReport report = [&](const std::u16string& status,
                                          double fraction) {
    return progress.Report(status, fraction);
  };
  // Bytes of text a source byte or entry becomes, about: UTF-16 doubles,
  // line breaks become character references, each entry adds its markup.
  const uint64_t unit =
      arguments.options.encoding == package::TextEncoding::kUtf16Le ? 2 : 1;
  constexpr uint64_t kMarkupPerEntry = 32;
  std::unique_ptr<pack::EntrySource> source;
  std::vector<pack::Attribute> described;
  std::string fallback_name;
  uint64_t size_hint = 0;
  if (arguments.source == Source::kDictd) {
    auto dictd = std::make_unique<pack::DictdDictionary>(
        arguments.in_path, [&](double fraction) {
          if (progress.Report(u"Reading the body...", fraction)) {
            throw pack::Cancelled{};
          }
        });
    described = dictd->Attributes();
    fallback_name = dictd->stem();
    size_hint = unit * (dictd->body_size() + dictd->body_size() / 8 +
                        kMarkupPerEntry * dictd->entry_count());
    source = std::move(dictd);
  } else {
    auto tsv = std::make_unique<pack::TsvFile>(arguments.in_path,
                                               arguments.header, check);
    fallback_name = StemOf(arguments.in_path);
    source = std::move(tsv);
    size_hint = unit * 2 * korvella::pack::InputFile(arguments.in_path).size();
  }
  const std::vector<pack::Attribute> attributes =
      pack::DictionaryAttributes(std::move(described), arguments.in_path,
                                 fallback_name, arguments.attributes);
  if (!attributes.empty() && attributes.front().name == "DictionaryName") {
    progress.SetName(attributes.front().value);
  }
  return pack::ConvertToPackage(*source, attributes, arguments.options, keys,
                                size_hint, check, report);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string(argv[1]) == "--version") {
    std::cout << "korvella-pack " << korvella::kVersion << '\n';
    return 0;
  }
  Arguments arguments;
  try {
    arguments = ParseArguments(argc, argv);
  } catch (const UsageError& error) {
    Say(error.message);
    std::cerr << kUsage;
    return kExitUsage;
  }
  if (arguments.help) {
    std::cout << kUsage << kHelp;
    return 0;
  }
  try {
    korvella::pack::RefuseAnInputAsOutput(
        arguments.out_path,
        arguments.source == Source::kDictd
            ? korvella::pack::DictdDictionary::FilesOf(arguments.in_path)
            : std::vector<std::string>{arguments.in_path});
    const korvella::shell::Settings settings = korvella::shell::ReadSettings();
    arguments.options.code_page = settings.code_page;
    const package::KeyTexts& keys = settings.key_texts;
    std::vector<uint8_t> bytes;
    if (arguments.source == Source::kXml) {
      const std::string xml =
          korvella::pack::InputFile(arguments.in_path).ReadRest();
      try {
        bytes = package::BuildPackage(xml, arguments.options, keys);
      } catch (const Error& error) {
        throw error.WithContext("cannot pack " + arguments.in_path);
      }
      // The text exactly as the installer will take it from the package.
      const std::u16string text = package::BytesToText(
          package::PlainPackageBytes(bytes, arguments.out_path, keys),
          package::CodePage::Get(arguments.options.code_page));
      if (!ReportCheck(korvella::pack::CheckDictionaryDocument(text),
                       arguments)) {
        return kExitFailure;
      }
    } else {
      korvella::pack::DocumentCheck check;
      try {
        bytes = Convert(arguments, keys, check);
      } catch (const korvella::pack::Cancelled&) {
        Say("cancelled: nothing written");
        return korvella::importer::kExitCancelled;
      } catch (const Error& error) {
        throw error.WithContext("cannot pack " + arguments.source_path);
      }
      if (!ReportCheck(check, arguments)) return kExitFailure;
    }
    korvella::pack::ReplaceFile(arguments.out_path, bytes);
  } catch (const Error& error) {
    Say(error.description());
    return kExitFailure;
  } catch (const std::bad_alloc&) {
    Say("out of memory: nothing written");
    return kExitFailure;
  }
  return 0;
}
