// The one exception type of the installer: a number and a description.
#pragma once

#include <exception>
#include <string>

namespace korvella {

// The numbers that an error report shows. They name the kind of failure; the
// description says what failed and where.
enum class ErrorCode : int {
  kInvalidArgument = 5,  // no package path; a setting with a bad value
  kOutOfMemory = 7,       // memory ran out, wherever (SQLite's included)
  kFileNotFound = 53,    // the package or database file does not exist
  kFileAccess = 75,      // a file exists but cannot be opened, read or written
  kBadPackage = 321,     // a package too short for its header or body
  kBadDocument = 1000,   // the text is not a dictionary document
  kDatabase = 3000,      // the database cannot be opened or used (storage,
                         // lock, wrong password, not a database)
  kRowRefused = 3022,    // the database refused one row (a constraint); the
                         // database itself is fine
  kNoSuchColumn = 3265,  // an attribute names no column of its table
};

// What failure raises everywhere in package/, appdb/ and shell/. Outer layers
// add context in front of the description (WithContext), never replace it.
// Descriptions never hold the database password.
class Error : public std::exception {
 public:
  Error(ErrorCode code, std::string description)
      : code_(code), description_(std::move(description)) {}

  ErrorCode code() const { return code_; }
  int number() const { return static_cast<int>(code_); }
  const std::string& description() const { return description_; }
  const char* what() const noexcept override { return description_.c_str(); }

  // The same error with "context: " in front of its description.
  Error WithContext(const std::string& context) const {
    return Error(code_, context + ": " + description_);
  }

 private:
  ErrorCode code_;
  std::string description_;
};

}  // namespace korvella
