// korvella-pack: builds a dictionary package from an XML file.
//
//   korvella-pack XML OUT [--encoding utf16le|ansi|ansi-bom]
//                         [--scramble U|R --suffix XXXXX] [--strict]
//
// The ANSI code page is KORVELLA_CODEPAGE (default 1252); scrambling uses the
// key text KORVELLA_KEY_TEXT_U or KORVELLA_KEY_TEXT_R. They are read as the
// installer reads them: the environment, else the settings file beside the
// programs.
// The document must be one the installer reads; what the installer would
// treat unexpectedly is warned about on standard error, and with --strict
// refused. OUT is replaced only once the whole package is written.
// Exit status: 0 written, 1 failed (nothing written), 2 bad arguments.

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "korvella_version.h"
#include "package/package_builder.h"
#include "package/package_format.h"
#include "package/text_decoding.h"
#include "shell/settings.h"
#include "shell/terminal_toolkit.h"
#include "tools/pack/document_check.h"
#include "tools/pack/output_file.h"

namespace {

using korvella::Error;
using korvella::ErrorCode;
namespace package = korvella::package;

constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

constexpr char kUsage[] =
    "usage: korvella-pack XML OUT [--encoding utf16le|ansi|ansi-bom] "
    "[--scramble U|R --suffix XXXXX] [--strict]\n";

struct UsageError {
  std::string message;
};

struct Arguments {
  std::string xml_path;
  std::string out_path;
  package::PackageOptions options;
  bool strict = false;  // warnings are errors
  bool help = false;
};

package::TextEncoding ParseEncoding(const std::string& value) {
  if (value == "utf16le") return package::TextEncoding::kUtf16Le;
  if (value == "ansi") return package::TextEncoding::kAnsi;
  if (value == "ansi-bom") return package::TextEncoding::kAnsiWithMark;
  throw UsageError{"--encoding must be utf16le, ansi or ansi-bom, not \"" +
                   value + "\""};
}

uint8_t ParseFlag(const std::string& value) {
  if (value == "U") return package::kFlagU;
  if (value == "R") return package::kFlagR;
  throw UsageError{"--scramble must be U or R, not \"" + value + "\""};
}

Arguments ParseArguments(int argc, char** argv) {
  Arguments arguments;
  std::vector<std::string> positional;
  std::optional<std::string> suffix;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "-h" || arg == "--help") {
      arguments.help = true;
      return arguments;
    }
    if (arg == "--strict") {
      arguments.strict = true;
      continue;
    }
    const bool takes_value =
        arg == "--encoding" || arg == "--scramble" || arg == "--suffix";
    if (!takes_value) {
      if (arg.size() > 1 && arg[0] == '-') {
        throw UsageError{"unknown option " + arg};
      }
      positional.push_back(arg);
      continue;
    }
    if (i + 1 >= argc) throw UsageError{arg + " needs a value"};
    const std::string value = argv[++i];
    if (arg == "--encoding") {
      arguments.options.encoding = ParseEncoding(value);
    } else if (arg == "--scramble") {
      arguments.options.scramble_flag = ParseFlag(value);
    } else {
      suffix = value;
    }
  }
  if (positional.size() != 2) {
    throw UsageError{"expected the XML file and the output file"};
  }
  arguments.xml_path = positional[0];
  arguments.out_path = positional[1];
  if (arguments.options.scramble_flag.has_value() != suffix.has_value()) {
    throw UsageError{"--scramble and --suffix go together"};
  }
  if (suffix) {
    if (!package::IsValidKeySuffix(*suffix)) {
      throw UsageError{"--suffix must be exactly 5 ASCII characters, not \"" +
                       *suffix + "\""};
    }
    arguments.options.key_suffix = *suffix;
  }
  return arguments;
}

std::string ReadFile(const std::string& path) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) {
    throw Error(ErrorCode::kFileAccess,
                "cannot open " + path + ": " + std::strerror(errno));
  }
  std::string bytes;
  char buffer[1 << 16];
  size_t got;
  while ((got = std::fread(buffer, 1, sizeof(buffer), file)) > 0) {
    bytes.append(buffer, got);
  }
  const int error = std::ferror(file) ? errno : 0;
  std::fclose(file);
  if (error != 0) {
    throw Error(ErrorCode::kFileAccess,
                "cannot read " + path + ": " + std::strerror(error));
  }
  return bytes;
}

// One line on standard error. A message may quote the document (an entity's
// system id), so it is shown as the installer shows text on a terminal.
void Say(const std::string& message) {
  std::cerr << korvella::shell::ShownOnTerminal("korvella-pack: " + message)
            << "\n";
}

// "XML, line 3, column 5: message", or without the place when there is
// none.
std::string Located(const std::string& xml_path,
                    const korvella::pack::Finding& finding) {
  if (finding.line == 0) return xml_path + ": " + finding.message;
  return xml_path + ", line " + std::to_string(finding.line) + ", column " +
         std::to_string(finding.column) + ": " + finding.message;
}

// Reports the check on standard error; false when nothing may be written.
bool ReportCheck(const korvella::pack::DocumentCheck& check,
                 const Arguments& arguments) {
  if (check.error) {
    throw Error(ErrorCode::kBadDocument,
                "cannot pack " + Located(arguments.xml_path, *check.error));
  }
  const char* kind = arguments.strict ? "error" : "warning";
  for (const korvella::pack::Finding& warning : check.warnings) {
    Say(std::string(kind) + ": " + Located(arguments.xml_path, warning));
  }
  const int64_t unshown =
      check.warning_count - static_cast<int64_t>(check.warnings.size());
  if (unshown > 0) {
    Say(std::string(kind) + ": " + std::to_string(unshown) + " more in " +
        arguments.xml_path);
  }
  if (arguments.strict && check.warning_count > 0) {
    Say("nothing written: --strict makes the " +
        std::to_string(check.warning_count) + " warnings above errors");
    return false;
  }
  return true;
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
    std::cout << kUsage;
    return 0;
  }
  try {
    const korvella::shell::Settings settings = korvella::shell::ReadSettings();
    arguments.options.code_page = settings.code_page;
    const package::KeyTexts& keys = settings.key_texts;
    const std::string xml = ReadFile(arguments.xml_path);
    std::vector<uint8_t> bytes;
    try {
      bytes = package::BuildPackage(xml, arguments.options, keys);
    } catch (const Error& error) {
      throw error.WithContext("cannot pack " + arguments.xml_path);
    }
    // The text exactly as the installer will take it from the package.
    const std::u16string text = package::BytesToText(
        package::PlainPackageBytes(bytes, arguments.out_path, keys),
        package::CodePage::Get(arguments.options.code_page));
    if (!ReportCheck(korvella::pack::CheckDictionaryDocument(text),
                     arguments)) {
      return kExitFailure;
    }
    korvella::pack::ReplaceFile(arguments.out_path, bytes);
  } catch (const Error& error) {
    Say(error.description());
    return kExitFailure;
  }
  return 0;
}
