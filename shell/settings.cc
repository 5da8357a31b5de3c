#include "shell/settings.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <string_view>

#include "common/error.h"
#include "package/text_decoding.h"
#include "shell/process_facts.h"

namespace korvella::shell {
namespace {

constexpr std::string_view kUtf8Mark = "\xEF\xBB\xBF";

constexpr std::array<std::string_view, 6> kNames = {
    "KORVELLA_DB_PASSWORD", "KORVELLA_DB_PASSWORD_FILE", "KORVELLA_KEY_TEXT_U",
    "KORVELLA_KEY_TEXT_R",  "KORVELLA_CODEPAGE",         "KORVELLA_UI"};

struct FileContent {
  std::string bytes;
  mode_t mode = 0;
};

// Why `path` (a file that open() did not find) is missing: a link whose
// file is gone says where it led.
std::string Missing(const std::string& path) {
  std::error_code error;
  const std::filesystem::path target =
      std::filesystem::read_symlink(path, error);
  if (error) return "cannot read " + path + ": " + std::strerror(ENOENT);
  return path + " is a link to " + target.string() + ", which does not exist";
}

// Why `path` (a file that open() was refused) cannot be read, with what
// lets a user read a file that its group may read: membership of that group
// counts only from the user's next log-in.
std::string Refused(const std::string& path) {
  std::string why = "cannot read " + path + ": " + std::strerror(EACCES);
  struct stat status;
  if (stat(path.c_str(), &status) == 0 && (status.st_mode & S_IRGRP)) {
    const group* owner = getgrgid(status.st_gid);
    if (owner != nullptr) {
      why += std::string(" (members of the group ") + owner->gr_name +
             " may read it; a user just added to it must log in again)";
    }
  }
  return why;
}

// A regular file read whole; nullopt when it does not exist and `missing_ok`
// (a link to nothing is an error all the same). Errors start with `setting`
// and name the path; `kind` names what the file should have been.
std::optional<FileContent> ReadRegularFile(const std::string& path,
                                           const std::string& setting,
                                           const std::string& kind,
                                           bool missing_ok) {
  const auto fail = [&](const std::string& what) {
    return Error(ErrorCode::kFileAccess, setting + ": " + what);
  };
  // O_NONBLOCK: a FIFO put in the file's place must not hang the installer.
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    const int error = errno;
    if (error == ENOENT) {
      std::string why = Missing(path);
      if (missing_ok && why.starts_with("cannot read")) return std::nullopt;
      throw fail(why);
    }
    if (error == EACCES) throw fail(Refused(path));
    throw fail("cannot read " + path + ": " + std::strerror(error));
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
    throw fail(
        path +
        (S_ISDIR(status.st_mode) ? " is a folder" : " is not a regular file") +
        ", not " + kind);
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
        ReadRegularFile(path, "settings file", "a file of settings", true);
    if (!content) return source;
    std::string_view rest = content->bytes;
    // An editor may mark the file as UTF-8.
    if (rest.starts_with(kUtf8Mark)) rest.remove_prefix(kUtf8Mark.size());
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
        throw source.LineError(number,
                               "is not NAME=value with NAME one of " + names);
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

  // A path given here: one that is not absolute is taken from the folder of
  // the settings file itself (where a link to it leads), wherever the
  // program runs from; from the environment, as it is.
  std::string PathOf(const std::string& value) const {
    if (path_.empty() || value.empty() || value.front() == '/') return value;
    std::error_code error;
    const std::filesystem::path real = std::filesystem::canonical(path_, error);
    return ((error ? std::filesystem::path(path_) : real).parent_path() / value)
        .string();
  }

  // The settings file's path; empty for the environment.
  const std::string& path() const { return path_; }

  // "in the environment" or "in settings file PATH".
  std::string Where() const {
    return path_.empty() ? "in the environment" : "in settings file " + path_;
  }

  // Context for an error in a value taken from here.
  Error InContext(const Error& error) const {
    return path_.empty() ? error : error.WithContext("settings file " + path_);
  }

 private:
  explicit Source(std::string path) : path_(std::move(path)) {}

  Error LineError(int number, const std::string& what) const {
    return Error(ErrorCode::kInvalidArgument,
                 "settings file " + path_ + ", line " + std::to_string(number) +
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
  return FirstLine(ReadRegularFile(path, "KORVELLA_DB_PASSWORD_FILE",
                                   "a password file", false)
                       ->bytes);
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
        settings.password_setting = "KORVELLA_DB_PASSWORD " + source->Where();
        break;
      }
      if (auto path = source->Get("KORVELLA_DB_PASSWORD_FILE")) {
        const std::string file = source->PathOf(*path);
        settings.database_password = ReadPasswordFile(file);
        settings.password_setting = "the first line of " + file +
                                    " (KORVELLA_DB_PASSWORD_FILE " +
                                    source->Where() + ")";
        break;
      }
    } catch (const Error& error) {
      throw source->InContext(error);
    }
  }
  if (settings.password_setting.empty()) {
    settings.password_setting =
        "KORVELLA_DB_PASSWORD, set neither in the environment nor in "
        "settings file " +
        settings_file;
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
  settings.ui_chosen = ui.value && !ui.value->empty();
  if (settings.ui_chosen) settings.ui_settings_file = ui.source->path();
  return settings;
}

Settings ReadSettings() {
  return ReadSettings(ProgramFolder() + "/" + kSettingsFileName);
}

}  // namespace korvella::shell
