#include "shell/settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string_view>

#include "common/error.h"
#include "package/text_decoding.h"
#include "shell/process_facts.h"

namespace korvella::shell {
namespace {

constexpr std::array<std::string_view, 6> kNames = {
    "KORVELLA_DB_PASSWORD", "KORVELLA_DB_PASSWORD_FILE",
    "KORVELLA_KEY_TEXT_U",  "KORVELLA_KEY_TEXT_R",
    "KORVELLA_CODEPAGE",    "KORVELLA_UI"};

struct FileContent {
  std::string bytes;
  mode_t mode = 0;
};

// A regular file read whole; nullopt when it does not exist and `missing_ok`.
// Errors start with `setting` and name the path.
std::optional<FileContent> ReadRegularFile(const std::string& path,
                                           const std::string& setting,
                                           bool missing_ok) {
  const auto fail = [&](const std::string& what) {
    return Error(ErrorCode::kFileAccess, setting + ": " + what);
  };
  // O_NONBLOCK: a FIFO put in the file's place must not hang the installer.
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT && missing_ok) return std::nullopt;
    throw fail("cannot read " + path + ": " + std::strerror(errno));
  }
  FileContent content;
  struct stat status;
  if (fstat(fd, &status) != 0) {
    const int error = errno;
    close(fd);
    throw fail("cannot read " + path + ": " + std::strerror(error));
  }
  if (!S_ISREG(status.st_mode)) {
    close(fd);
    throw fail(path + (S_ISDIR(status.st_mode) ? " is a folder"
                                                : " is not a regular file") +
               ", not a file of settings");
  }
  content.mode = status.st_mode;
  char buffer[4096];
  for (;;) {
    const ssize_t got = read(fd, buffer, sizeof(buffer));
    if (got == 0) break;
    if (got < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      close(fd);
      throw fail("cannot read " + path + ": " + std::strerror(error));
    }
    content.bytes.append(buffer, static_cast<size_t>(got));
  }
  close(fd);
  return content;
}

std::string FirstLine(const std::string& text) {
  std::string line = text.substr(0, text.find('\n'));
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

// Where settings come from: the environment, or one settings file.
class Source {
 public:
  static Source Environment() { return Source(""); }

  static Source File(const std::string& path) {
    Source source(path);
    const std::optional<FileContent> content =
        ReadRegularFile(path, "settings file", true);
    if (!content) return source;
    std::string_view rest = content->bytes;
    for (int number = 1; !rest.empty(); ++number) {
      const size_t end = rest.find('\n');
      std::string_view line = rest.substr(0, end);
      rest = end == std::string_view::npos ? "" : rest.substr(end + 1);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (line.empty() || line.front() == '#') continue;
      // The line is never quoted in an error: it may be a password.
      const size_t equals = line.find('=');
      const std::string name(line.substr(0, equals));
      const auto known = std::find(kNames.begin(), kNames.end(), name);
      if (equals == std::string_view::npos || known == kNames.end()) {
        std::string names;
        for (const std::string_view known_name : kNames) {
          names += (names.empty() ? "" : ", ") + std::string(known_name);
        }
        throw source.LineError(
            number, "is not NAME=value with NAME one of " + names);
      }
      if (!source.values_.emplace(name, line.substr(equals + 1)).second) {
        throw source.LineError(number, "sets " + name + " a second time");
      }
    }
    // The group may read it: the users allowed to install dictionaries.
    if (content->mode & S_IWOTH) {
      throw Error(ErrorCode::kFileAccess,
                  "settings file " + path +
                      " may be written by every user; allow that to its "
                      "owner and group only (chmod o-w)");
    }
    if ((content->mode & S_IROTH) &&
        source.values_.contains("KORVELLA_DB_PASSWORD")) {
      throw Error(ErrorCode::kFileAccess,
                  "settings file " + path +
                      " holds the database password and may be read by "
                      "every user; allow that to its owner and group only "
                      "(chmod o-rwx)");
    }
    return source;
  }

  std::optional<std::string> Get(const std::string& name) const {
    if (path_.empty()) {
      const char* value = std::getenv(name.c_str());
      if (value == nullptr) return std::nullopt;
      return std::string(value);
    }
    const auto found = values_.find(name);
    if (found == values_.end()) return std::nullopt;
    return found->second;
  }

  // Context for an error in a value taken from here.
  Error InContext(const Error& error) const {
    return path_.empty() ? error : error.WithContext("settings file " + path_);
  }

 private:
  explicit Source(std::string path) : path_(std::move(path)) {}

  Error LineError(int number, const std::string& what) const {
    return Error(ErrorCode::kInvalidArgument, "settings file " + path_ +
                                                  ", line " +
                                                  std::to_string(number) +
                                                  ": " + what);
  }

  std::string path_;  // empty for the environment
  std::map<std::string, std::string> values_;
};

// The value of `name` from the first source that sets it, with that source.
struct Found {
  std::optional<std::string> value;
  const Source* source = nullptr;
};

Found Lookup(const std::string& name, const Source& environment,
             const Source& file) {
  for (const Source* source : {&environment, &file}) {
    if (auto value = source->Get(name)) return {std::move(value), source};
  }
  return {};
}

std::string ReadPasswordFile(const std::string& path) {
  return FirstLine(
      ReadRegularFile(path, "KORVELLA_DB_PASSWORD_FILE", false)->bytes);
}

UiMode ParseUi(const std::optional<std::string>& text) {
  if (!text || text->empty()) {
    const bool display =
        std::getenv("DISPLAY") || std::getenv("WAYLAND_DISPLAY");
    return display ? UiMode::kWindow : UiMode::kTerminal;
  }
  if (*text == "window") return UiMode::kWindow;
  if (*text == "terminal") return UiMode::kTerminal;
  throw Error(ErrorCode::kInvalidArgument,
              "KORVELLA_UI is \"" + *text +
                  "\"; it must be \"window\" or \"terminal\"");
}

}  // namespace

Settings ReadSettings(const std::string& settings_file) {
  const Source environment = Source::Environment();
  const Source file = Source::File(settings_file);
  Settings settings;
  // The password and its file go together: whichever source gives either
  // decides the password.
  for (const Source* source : {&environment, &file}) {
    try {
      if (auto password = source->Get("KORVELLA_DB_PASSWORD")) {
        settings.database_password = std::move(*password);
        break;
      }
      if (auto path = source->Get("KORVELLA_DB_PASSWORD_FILE")) {
        settings.database_password = ReadPasswordFile(*path);
        break;
      }
    } catch (const Error& error) {
      throw source->InContext(error);
    }
  }
  settings.key_texts.u = Lookup("KORVELLA_KEY_TEXT_U", environment, file).value;
  settings.key_texts.r = Lookup("KORVELLA_KEY_TEXT_R", environment, file).value;
  const Found code_page = Lookup("KORVELLA_CODEPAGE", environment, file);
  const Found ui = Lookup("KORVELLA_UI", environment, file);
  try {
    settings.code_page =
        package::CodePageFromSetting(code_page.value.value_or(""));
  } catch (const Error& error) {
    throw code_page.source->InContext(error);
  }
  try {
    settings.ui = ParseUi(ui.value);
  } catch (const Error& error) {
    throw ui.source->InContext(error);
  }
  return settings;
}

Settings ReadSettings() {
  return ReadSettings(ProgramFolder() + "/" + kSettingsFileName);
}

}  // namespace korvella::shell
