// The package options that korvella-pack and korvella-db's export take
// alike: --encoding utf16le|ansi|ansi-bom, --scramble U|R with --suffix
// XXXXX, and --strict.
#pragma once

#include <optional>
#include <string>

#include "package/package_builder.h"

namespace korvella::pack {

// A command line that cannot be understood; `message` says why.
struct UsageError {
  std::string message;
};

// Collects the package options from a command line, one argument at a time.
class PackageOptionParser {
 public:
  // When argv[i] is a package option, takes it and its value (moving i past
  // the value) and returns true; otherwise returns false and leaves i.
  // Raises UsageError for a value that is missing or not one of the allowed.
  bool Take(int argc, char** argv, int& i);

  // The options taken (the code page left at its default, for the caller's
  // setting). Raises UsageError when --scramble and --suffix do not come
  // together, or the suffix is not 5 ASCII characters.
  package::PackageOptions Options() const;

  // Warnings are errors: nothing is written when there is one.
  bool strict() const { return strict_; }

 private:
  package::PackageOptions options_;
  std::optional<std::string> suffix_;
  bool strict_ = false;
};

}  // namespace korvella::pack
