#include "tools/pack/dictd_source.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <filesystem>
#include <limits>

#include "common/error.h"
#include "common/text.h"

namespace korvella::pack {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kIndexSuffix = ".index";
constexpr std::string_view kPlainSuffix = ".dict";
constexpr std::string_view kCompressedSuffix = ".dict.dz";
constexpr std::string_view kDescriptionPrefixes[] = {"00database",
                                                     "00-database"};

// ---- Folding headwords -------------------------------------------------

bool IsBlank(char32_t c) {
  return c == ' ' || c == '\t' || c == 0xA0 || (c >= 0x2000 && c <= 0x200A) ||
         c == 0x202F || c == 0x205F || c == 0x3000;
}

// Punctuation, symbols and marks of the blocks that hold little else; any
// other character past ASCII counts as a letter or digit.
bool IsLetterOrDigit(char32_t c) {
  if (c < 0x80) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') ||
           (c >= 'A' && c <= 'Z');
  }
  if (c < 0xC0) return c == 0xAA || c == 0xB5 || c == 0xBA;
  if (c == 0xD7 || c == 0xF7) return false;
  struct Range {
    char32_t first;
    char32_t last;
  };
  static constexpr Range kNotLetters[] = {
      {0x0300, 0x036F},    // combining diacritical marks
      {0x2000, 0x206F},    // general punctuation
      {0x20A0, 0x20FF},    // currency symbols, combining marks for symbols
      {0x2190, 0x245F},    // arrows, mathematical and technical symbols
      {0x2500, 0x2BFF},    // box drawing, shapes, dingbats, more arrows
      {0x2E00, 0x2E7F},    // supplemental punctuation
      {0x3001, 0x3004},    // CJK punctuation
      {0x3008, 0x3020},    // CJK brackets and marks
      {0x3030, 0x3030},    // wavy dash
      {0x303D, 0x303F},    // CJK marks
      {0x30FB, 0x30FB},    // katakana middle dot
      {0xFE10, 0xFE1F},    // vertical forms
      {0xFE30, 0xFE6F},    // CJK compatibility and small forms
      {0xFF01, 0xFF0F},    // full-width punctuation
      {0xFF1A, 0xFF20},    // full-width punctuation
      {0xFF3B, 0xFF40},    // full-width punctuation
      {0xFF5B, 0xFF65},    // full-width and half-width punctuation
      {0xFFF0, 0xFFFF},    // specials
      {0x1F000, 0x1FAFF},  // game symbols, pictographs, emoji
  };
  for (const Range& range : kNotLetters) {
    if (c >= range.first && c <= range.last) return false;
  }
  return true;
}

// In these ranges an upper-case letter stands at an even (or odd) code point
// and its lower case right after it.
bool IsUpperOfPair(char32_t c) {
  struct PairRange {
    char32_t first;
    char32_t last;
    bool upper_even;
  };
  static constexpr PairRange kPairs[] = {
      {0x0100, 0x012F, true}, {0x0132, 0x0137, true},  {0x0139, 0x0148, false},
      {0x014A, 0x0177, true}, {0x0179, 0x017E, false}, {0x01CD, 0x01DC, false},
      {0x01DE, 0x01EF, true}, {0x01F8, 0x021F, true},  {0x0222, 0x0233, true},
      {0x0460, 0x0481, true}, {0x048A, 0x04BF, true},  {0x04C1, 0x04CE, false},
      {0x04D0, 0x052F, true}, {0x1E00, 0x1E95, true},  {0x1EA0, 0x1EFF, true},
  };
  for (const PairRange& range : kPairs) {
    if (c >= range.first && c <= range.last) {
      return (c % 2 == 0) == range.upper_even;
    }
  }
  return false;
}

char32_t Lower(char32_t c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 0xC0 && c <= 0xDE && c != 0xD7) ||
      (c >= 0x0391 && c <= 0x03AB && c != 0x03A2) ||
      (c >= 0x0410 && c <= 0x042F) || (c >= 0xFF21 && c <= 0xFF3A)) {
    return c + 0x20;
  }
  if (c >= 0x0400 && c <= 0x040F) return c + 0x50;
  if (c >= 0x0531 && c <= 0x0556) return c + 0x30;
  if (c >= 0x0388 && c <= 0x038A) return c + 0x25;
  if (c == 0x0386) return 0x03AC;
  if (c == 0x038C) return 0x03CC;
  if (c == 0x038E || c == 0x038F) return c + 0x3F;
  if (c == 0x0130) return 'i';
  if (c == 0x0178) return 0xFF;
  if (c == 0x04C0) return 0x04CF;
  if (c == 0x1E9E) return 0xDF;
  if (IsUpperOfPair(c)) return c + 1;
  return c;
}

// Builds a folded headword a character at a time.
class Folder {
 public:
  void Add(char32_t c) {
    if (IsBlank(c)) {
      blank_ = !folded_.empty();
      return;
    }
    if (!IsLetterOrDigit(c)) return;
    if (blank_) folded_ += u' ';
    blank_ = false;
    c = Lower(c);
    if (c >= 0x10000) {
      folded_ += static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10));
      folded_ += static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
    } else {
      folded_ += static_cast<char16_t>(c);
    }
  }
  const std::u16string& folded() const { return folded_; }

 private:
  std::u16string folded_;
  bool blank_ = false;  // a blank since the last letter, not at the start
};

// The code point at text[i], advancing i past it.
char32_t NextCodePoint(std::u16string_view text, size_t& i) {
  const char32_t c = text[i++];
  if (c >= 0xD800 && c <= 0xDBFF && i < text.size() && text[i] >= 0xDC00 &&
      text[i] <= 0xDFFF) {
    return 0x10000 + ((c - 0xD800) << 10) + (text[i++] - 0xDC00);
  }
  return c;
}

bool IsLineBreak(char c) { return c == '\n' || c == '\r'; }

std::string_view TrimLineBreaks(std::string_view text) {
  while (!text.empty() && IsLineBreak(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsLineBreak(text.back())) text.remove_suffix(1);
  return text;
}

std::string_view Trim(std::string_view text) {
  const auto is_space = [](char c) {
    return c == ' ' || c == '\t' || IsLineBreak(c);
  };
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

// ---- The body -----------------------------------------------------------

std::string Hex(uint8_t byte) {
  constexpr char kDigits[] = "0123456789ABCDEF";
  return {kDigits[byte >> 4], kDigits[byte & 15]};
}

// The size of the text a gzip file holds, as its header or trailer tells:
// dictzip's chunk length times its chunk count, or the trailer's size (mod
// 2^32). Only a hint: nothing is trusted.
uint64_t InflatedSizeHint(std::string_view file) {
  constexpr size_t kFixedHeader = 10;
  constexpr uint8_t kExtraFlag = 4;
  if (file.size() >= kFixedHeader + 2 &&
      (static_cast<uint8_t>(file[3]) & kExtraFlag)) {
    const auto byte = [&](size_t i) {
      return i < file.size() ? static_cast<uint8_t>(file[i]) : 0u;
    };
    const size_t extra_length = byte(10) | byte(11) << 8;
    size_t at = kFixedHeader + 2;
    const size_t end = std::min(file.size(), at + extra_length);
    while (at + 4 <= end) {
      const size_t length = byte(at + 2) | byte(at + 3) << 8;
      if (file[at] == 'R' && file[at + 1] == 'A' && length >= 6) {
        const uint64_t chunk_length = byte(at + 6) | byte(at + 7) << 8;
        const uint64_t chunk_count = byte(at + 8) | byte(at + 9) << 8;
        return chunk_length * chunk_count;
      }
      at += 4 + length;
    }
  }
  if (file.size() < 4) return 0;
  const size_t at = file.size() - 4;
  uint32_t size = 0;
  for (int k = 3; k >= 0; --k)
    size = size << 8 | static_cast<uint8_t>(file[at + k]);
  return size;
}

}  // namespace

// The body's text: a .dict file read where asked, or a .dict.dz inflated
// whole.
class DictdBody {
 public:
  virtual ~DictdBody() = default;
  virtual uint64_t size() const = 0;
  // The bytes at [offset, offset + length), which lie within size().
  virtual std::string_view Read(uint64_t offset, uint64_t length,
                                std::string& buffer) = 0;
};

namespace {

class PlainBody : public DictdBody {
 public:
  explicit PlainBody(const std::string& path) : file_(path) {}
  uint64_t size() const override { return file_.size(); }
  std::string_view Read(uint64_t offset, uint64_t length,
                        std::string& buffer) override {
    buffer.resize(length);
    file_.ReadAt(offset, length, buffer.data());
    return buffer;
  }

 private:
  InputFile file_;
};

class InflatedBody : public DictdBody {
 public:
  InflatedBody(const std::string& path,
               const std::function<void(double)>& progress);
  uint64_t size() const override { return size_; }
  std::string_view Read(uint64_t offset, uint64_t length,
                        std::string&) override {
    return std::string_view(text_.get() + offset, length);
  }

 private:
  // Room for `capacity` bytes, the first `size_` of them kept. The room is
  // never written ahead (the system gives it memory where it is written),
  // so room asked for beyond the text costs nothing.
  void Grow(size_t capacity) {
    std::unique_ptr<char[]> grown(new char[capacity]);
    if (size_ > 0) std::memcpy(grown.get(), text_.get(), size_);
    text_ = std::move(grown);
    capacity_ = capacity;
  }

  std::unique_ptr<char[]> text_;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

InflatedBody::InflatedBody(const std::string& path,
                           const std::function<void(double)>& progress) {
  // The compressed file is a sixth of the text or less; holding it beside
  // the text costs little and lets every member be inflated in one call.
  const std::string file = InputFile(path).ReadRest();
  const auto fail = [&](uint64_t at, const std::string& what) {
    throw Error(ErrorCode::kBadDocument,
                path + ", byte " + std::to_string(at) + ": " + what);
  };
  if (file.size() < 2 || static_cast<uint8_t>(file[0]) != 0x1F ||
      static_cast<uint8_t>(file[1]) != 0x8B) {
    throw Error(ErrorCode::kBadDocument,
                path +
                    ": is not gzip data (it does not begin with the bytes "
                    "1F 8B" +
                    (file.size() >= 2
                         ? ", but with " + Hex(file[0]) + " " + Hex(file[1])
                         : std::string()) +
                    ")");
  }
  // The hint only asks for room, which costs nothing where it is not
  // written; a hint too small costs a few copies as the text grows.
  const uint64_t hint = InflatedSizeHint(file);
  Grow(std::max<uint64_t>(std::min<uint64_t>(hint, 32 * uint64_t{file.size()}),
                          1 << 16));

  z_stream stream{};
  // 16 + 15: gzip's wrapper, whose checksum and size are checked.
  if (inflateInit2(&stream, 16 + MAX_WBITS) != Z_OK) throw std::bad_alloc();
  struct End {
    z_stream* stream;
    ~End() { inflateEnd(stream); }
  } end{&stream};
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(file.data()));
  size_t reported = 0;
  while (true) {
    // zlib counts in 32 bits: at most 1 GiB out a call, and 1 MiB in, so
    // that progress is seen.
    constexpr size_t kStep = size_t{1} << 30;
    constexpr size_t kInStep = size_t{1} << 20;
    const size_t consumed =
        stream.next_in - reinterpret_cast<const Bytef*>(file.data());
    stream.avail_in =
        static_cast<uInt>(std::min(kInStep, file.size() - consumed));
    if (size_ == capacity_) Grow(2 * capacity_);
    stream.next_out = reinterpret_cast<Bytef*>(text_.get() + size_);
    stream.avail_out = static_cast<uInt>(std::min(kStep, capacity_ - size_));
    const uInt out_before = stream.avail_out;
    const int status = inflate(&stream, Z_NO_FLUSH);
    size_ += out_before - stream.avail_out;
    const size_t at =
        stream.next_in - reinterpret_cast<const Bytef*>(file.data());
    if (status == Z_STREAM_END) {
      if (at == file.size()) break;
      // Another gzip member follows, as in a file made by joining two.
      if (file.size() - at < 2 || static_cast<uint8_t>(file[at]) != 0x1F ||
          static_cast<uint8_t>(file[at + 1]) != 0x8B) {
        fail(at, "data follows the end of the compressed text");
      }
      inflateReset(&stream);
      continue;
    }
    if (status == Z_MEM_ERROR) throw std::bad_alloc();
    if (status == Z_DATA_ERROR) {
      fail(at, std::string("the compressed text is damaged (") +
                   (stream.msg != nullptr ? stream.msg : "no reason given") +
                   ")");
    }
    if (status == Z_BUF_ERROR && at == file.size() && stream.avail_out > 0) {
      fail(at, "the compressed text ends early: the file is cut short");
    }
    if (status != Z_OK && status != Z_BUF_ERROR) {
      fail(at, "the compressed text cannot be inflated (zlib status " +
                   std::to_string(status) + ")");
    }
    if (progress && at - reported >= kInStep) {
      reported = at;
      progress(static_cast<double>(at) / static_cast<double>(file.size()));
    }
  }
}

}  // namespace

std::optional<uint64_t> ParseDictdNumber(std::string_view digits) {
  if (digits.empty()) return std::nullopt;
  uint64_t value = 0;
  for (const char c : digits) {
    uint64_t digit;
    if (c >= 'A' && c <= 'Z') {
      digit = c - 'A';
    } else if (c >= 'a' && c <= 'z') {
      digit = c - 'a' + 26;
    } else if (c >= '0' && c <= '9') {
      digit = c - '0' + 52;
    } else if (c == '+') {
      digit = 62;
    } else if (c == '/') {
      digit = 63;
    } else {
      return std::nullopt;
    }
    if (value > (uint64_t{1} << 63) >> 6) return std::nullopt;
    value = value << 6 | digit;
  }
  return value;
}

std::u16string FoldHeadword(std::u16string_view text) {
  Folder folder;
  for (size_t i = 0; i < text.size();) folder.Add(NextCodePoint(text, i));
  return folder.folded();
}

SourceEntry SplitDictdText(std::string_view headword, std::string_view text) {
  SourceEntry entry;
  const std::u16string wanted = FoldHeadword(FromUtf8(headword));
  const size_t line_end = std::min(text.find('\n'), text.size());
  std::string_view first_line = text.substr(0, line_end);
  if (!first_line.empty() && first_line.back() == '\r') {
    first_line.remove_suffix(1);
  }
  // The printed headword's end in first_line, in UTF-16 units and bytes.
  std::optional<size_t> printed_end;
  if (!wanted.empty()) {
    const std::u16string line = FromUtf8(first_line);
    Folder folder;
    size_t byte = 0;
    for (size_t i = 0; i < line.size();) {
      const char32_t c = NextCodePoint(line, i);
      if (IsBlank(c) && folder.folded() == wanted) {
        printed_end = byte;
        break;
      }
      // Once the folded start is no start of the wanted headword, no longer
      // start folds to it.
      if (!std::u16string_view(wanted).starts_with(folder.folded())) break;
      folder.Add(c);
      char encoded[4];
      byte += EncodeUtf8(c, encoded) - encoded;
    }
    if (!printed_end && byte == first_line.size() &&
        folder.folded() == wanted) {
      printed_end = byte;
    }
  }
  if (!printed_end) {
    entry.word = headword;
    entry.meaning = TrimLineBreaks(text);
    return entry;
  }
  entry.word = Trim(first_line.substr(0, *printed_end));
  std::string_view rest_of_line = first_line.substr(*printed_end);
  while (!rest_of_line.empty() &&
         (rest_of_line.front() == ' ' || rest_of_line.front() == '\t')) {
    rest_of_line.remove_prefix(1);
  }
  const std::string_view later_lines =
      TrimLineBreaks(text.substr(std::min(line_end + 1, text.size())));
  std::string meaning(rest_of_line);
  if (!rest_of_line.empty() && !later_lines.empty()) meaning += '\n';
  meaning += later_lines;
  entry.meaning = TrimLineBreaks(meaning);
  return entry;
}

namespace {

bool EndsWith(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() &&
         text.substr(text.size() - suffix.size()) == suffix;
}

// The description entry's key ("short" for "00-database-short" or
// "00databaseshort"), or none for an entry.
std::optional<std::string> DescriptionKey(std::string_view headword) {
  for (const std::string_view prefix : kDescriptionPrefixes) {
    if (headword.starts_with(prefix)) {
      std::string key;
      for (const char c : headword.substr(prefix.size())) {
        if (c != '-') key += c;
      }
      return key;
    }
  }
  return std::nullopt;
}

// A field as an error message shows it: a long one cut short.
std::string Shortened(std::string_view field) {
  constexpr size_t kShown = 32;
  if (field.size() <= kShown) return std::string(field);
  return std::string(field.substr(0, kShown)) + "...";
}

// A short name that ends in "ver. VERSION", as FreeDict's do: the name
// before it and the version.
std::pair<std::string, std::string> SplitVersion(std::string_view name) {
  constexpr std::string_view kMark = " ver. ";
  const size_t at = name.rfind(kMark);
  if (at == std::string_view::npos || at == 0) return {std::string(name), ""};
  const std::string_view version = Trim(name.substr(at + kMark.size()));
  if (version.empty() || version.find(' ') != std::string_view::npos) {
    return {std::string(name), ""};
  }
  return {std::string(Trim(name.substr(0, at))), std::string(version)};
}

// NAME, the path without the ending of any of a dictionary's files.
std::string DictionaryName(const std::string& path) {
  std::string name = path;
  for (const std::string_view suffix :
       {kIndexSuffix, kCompressedSuffix, kPlainSuffix}) {
    if (EndsWith(name, suffix)) {
      name.resize(name.size() - suffix.size());
      break;
    }
  }
  return name;
}

}  // namespace

std::vector<std::string> DictdDictionary::FilesOf(const std::string& path) {
  const std::string name = DictionaryName(path);
  return {name + std::string(kIndexSuffix),
          name + std::string(kCompressedSuffix),
          name + std::string(kPlainSuffix)};
}

DictdDictionary::DictdDictionary(const std::string& path,
                                 const std::function<void(double)>& progress) {
  const std::string name = DictionaryName(path);
  index_path_ = name + std::string(kIndexSuffix);
  stem_ = fs::path(name).filename().string();
  std::error_code ignored;
  body_path_ = name + std::string(kCompressedSuffix);
  if (fs::exists(body_path_, ignored)) {
    InputFile index_check(index_path_);  // a missing index is named first
    body_ = std::make_unique<InflatedBody>(body_path_, progress);
  } else {
    body_path_ = name + std::string(kPlainSuffix);
    if (!fs::exists(body_path_, ignored)) {
      InputFile index_check(index_path_);
      throw Error(ErrorCode::kFileNotFound,
                  "cannot find its body: neither " + name +
                      std::string(kCompressedSuffix) + " nor " + body_path_ +
                      " exists");
    }
    body_ = std::make_unique<PlainBody>(body_path_);
  }

  InputFile index(index_path_);
  LineReader reader(index);
  std::string_view line;
  while (reader.Next(line)) {
    const IndexLine entry = Parse(line, reader);
    const std::optional<std::string> key = DescriptionKey(entry.headword);
    if (!key) {
      ++entry_count_;
      continue;
    }
    if (description_.contains(*key)) continue;
    // An older dictfmt repeats the headword as the text's first line.
    const SourceEntry split =
        SplitDictdText(entry.headword, Text(entry, reader.line_number()));
    description_.emplace(*key, std::string(Trim(split.meaning)));
  }
  index_ = std::make_unique<InputFile>(index_path_);
  lines_ = std::make_unique<LineReader>(*index_);
}

DictdDictionary::~DictdDictionary() = default;

uint64_t DictdDictionary::body_size() const { return body_->size(); }

DictdDictionary::IndexLine DictdDictionary::Parse(
    std::string_view line, const LineReader& reader) const {
  const auto fail = [&](const std::string& what) {
    throw Error(ErrorCode::kBadDocument,
                "line " + std::to_string(reader.line_number()) + ": " + what);
  };
  std::vector<std::string_view> fields;
  for (size_t start = 0;;) {
    const size_t tab = line.find('\t', start);
    fields.push_back(line.substr(start, tab - start));
    if (tab == std::string_view::npos) break;
    start = tab + 1;
  }
  if (fields.size() != 3 && fields.size() != 4) {
    fail("the line has " + std::to_string(fields.size()) +
         (fields.size() == 1 ? " field" : " fields") +
         "; an index line is the headword, the offset and the length, "
         "separated by tabs");
  }
  IndexLine entry;
  // A fourth field is the headword as written, which dictfmt keeps there
  // when asked to.
  entry.headword = fields.size() == 4 ? fields[3] : fields[0];
  const char* names[] = {"offset", "length"};
  uint64_t* values[] = {&entry.offset, &entry.length};
  for (int k = 0; k < 2; ++k) {
    const std::optional<uint64_t> value = ParseDictdNumber(fields[1 + k]);
    if (!value) {
      fail(std::string("the ") + names[k] + " \"" + Shortened(fields[1 + k]) +
           "\" is not a dictd number (base 64 digits A-Z, a-z, 0-9, + and "
           "/)");
    }
    *values[k] = *value;
  }
  if (entry.offset > body_->size() ||
      entry.length > body_->size() - entry.offset) {
    fail("the entry's text, " + std::to_string(entry.length) +
         " bytes at byte " + std::to_string(entry.offset) +
         ", lies past the end of " + body_path_ + " (" +
         std::to_string(body_->size()) + " bytes)");
  }
  const size_t bad = FindInvalidUtf8(entry.headword);
  if (bad != std::string_view::npos) {
    fail("the headword is not UTF-8 (byte " + std::to_string(bad + 1) +
         " of it)");
  }
  return entry;
}

std::string_view DictdDictionary::Text(const IndexLine& entry, uint64_t line) {
  const std::string_view text =
      body_->Read(entry.offset, entry.length, buffer_);
  const size_t bad = FindInvalidUtf8(text);
  if (bad != std::string_view::npos) {
    std::string message = "line " + std::to_string(line) +
                          ": the entry's text is not UTF-8 at byte " +
                          std::to_string(entry.offset + bad) + " of " +
                          body_path_;
    if (!description_.contains("utf8")) {
      message +=
          "; the dictionary does not say it is UTF-8 (it has no "
          "00-database-utf8 entry): convert it to UTF-8 first";
    }
    throw Error(ErrorCode::kBadDocument, message);
  }
  return text;
}

std::vector<Attribute> DictdDictionary::Attributes() const {
  std::vector<Attribute> attributes;
  const auto value = [&](const char* key) -> std::string {
    const auto found = description_.find(key);
    return found == description_.end() ? "" : found->second;
  };
  const auto [name, version] = SplitVersion(value("short"));
  const std::pair<const char*, std::string> fields[] = {
      {"DictionaryName", name},
      {"Version", version},
      {"Description", value("info")},
      {"Website", value("url")},
  };
  for (const auto& [attribute, text] : fields) {
    if (!text.empty()) attributes.push_back({attribute, text});
  }
  return attributes;
}

bool DictdDictionary::Next(SourceEntry& entry) {
  std::string_view line;
  while (lines_->Next(line)) {
    const IndexLine parsed = Parse(line, *lines_);
    if (DescriptionKey(parsed.headword)) continue;
    entry =
        SplitDictdText(parsed.headword, Text(parsed, lines_->line_number()));
    entry.line = lines_->line_number();
    return true;
  }
  return false;
}

double DictdDictionary::Progress() const {
  return index_->size() == 0 ? 1
                             : static_cast<double>(lines_->offset()) /
                                   static_cast<double>(index_->size());
}

}  // namespace korvella::pack
