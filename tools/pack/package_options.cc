/*
 * Turns command-line arguments into package options in two stages. Take reads one argument per
 * call and checks the encoding and scramble values at once; Options runs the checks on the suffix,
 * since the two options that must come together may arrive in either order. An option given twice
 * keeps its last value.
 */
#include "tools/pack/package_options.h"

#include "package/package_format.h"

namespace korvella::pack {
namespace {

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

}  // namespace

bool PackageOptionParser::Take(int argc, char** argv, int& i) {
  const std::string arg = argv[i];
  if (arg == "--strict") {
    strict_ = true;
    return true;
  }
  if (arg != "--encoding" && arg != "--scramble" && arg != "--suffix") {
    return false;
  }
  if (i + 1 >= argc) throw UsageError{arg + " needs a value"};
  // The next argument is the value whatever it looks like: "--suffix --strict" stores "--strict"
  // as the suffix and leaves strict_ unset.
  const std::string value = argv[++i];
  if (arg == "--encoding") {
    options_.encoding = ParseEncoding(value);
  } else if (arg == "--scramble") {
    options_.scramble_flag = ParseFlag(value);
  } else {
    suffix_ = value;
  }
  return true;
}

package::PackageOptions PackageOptionParser::Options() const {
  package::PackageOptions options = options_;
  // Compares presence, not content: both or neither passes. An empty --suffix value counts as
  // given and goes on to the check below.
  if (options.scramble_flag.has_value() != suffix_.has_value()) {
    throw UsageError{"--scramble and --suffix go together"};
  }
  if (suffix_) {
    if (!package::IsValidKeySuffix(*suffix_)) {
      throw UsageError{"--suffix must be exactly 5 ASCII characters, not \"" +
                       *suffix_ + "\""};
    }
    options.key_suffix = *suffix_;
  }
  return options;
}

}  // namespace korvella::pack
