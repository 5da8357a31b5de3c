#include "package/dictionary_document.h"

#include <expat.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/text.h"
#include "package/huge_pages.h"
#include "package/text_decoding.h"

namespace korvella::package {
namespace {

// Large enough that expat's per-call overhead vanishes, small enough that the
// copy expat makes of each piece stays in cache.
constexpr size_t kChunkUnits = size_t{1} << 19;

XML_Memory_Handling_Suite xml_memory = {std::malloc, std::realloc, std::free};

// A growable array of plain values on the parser's realloc (so that a test
// that makes the parser's allocations fail reaches these too): a large block
// grows and shrinks by remapping its pages rather than copying them.
template <typename T>
class PodBuffer {
  static_assert(std::is_trivially_copyable_v<T>);

 public:
  PodBuffer() = default;
  PodBuffer(PodBuffer&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)),
        size_(std::exchange(other.size_, 0)),
        capacity_(std::exchange(other.capacity_, 0)) {}
  PodBuffer& operator=(PodBuffer&& other) noexcept {
    std::swap(data_, other.data_);
    std::swap(size_, other.size_);
    std::swap(capacity_, other.capacity_);
    return *this;
  }
  ~PodBuffer() { xml_memory.free_fcn(data_); }

  size_t size() const { return size_; }
  const T* data() const { return data_; }
  const T& operator[](size_t i) const { return data_[i]; }

  // Room for `count` more values after the last; Grow takes them in.
  T* Reserve(size_t count) {
    if (capacity_ - size_ < count) {
      Reallocate(std::max(size_ + count, capacity_ + capacity_ / 2 + 16));
    }
    return data_ + size_;
  }
  void Grow(size_t count) { size_ += count; }
  void PushBack(const T& value) {
    *Reserve(1) = value;
    ++size_;
  }
  void ShrinkToFit() {
    if (size_ != 0 && size_ < capacity_) Reallocate(size_);
  }

 private:
  void Reallocate(size_t capacity) {
    void* grown = xml_memory.realloc_fcn(data_, capacity * sizeof(T));
    if (grown == nullptr) throw std::bad_alloc();
    if (capacity > capacity_) {
      AdviseHugePages(static_cast<T*>(grown) + size_,
                      (capacity - size_) * sizeof(T));
    }
    data_ = static_cast<T*>(grown);
    capacity_ = capacity;
  }

  T* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

// Decodes one character of UTF-8 that expat produced (so valid) at `in`
// into one or two units at `out`, moving both on.
inline void DecodeOne(const unsigned char*& in, char16_t*& out) {
  const unsigned c = in[0];
  if (c < 0x80) {
    *out++ = static_cast<char16_t>(c);
    in += 1;
  } else if (c < 0xE0) {
    *out++ = static_cast<char16_t>(((c & 0x1F) << 6) | (in[1] & 0x3F));
    in += 2;
  } else if (c < 0xF0) {
    *out++ = static_cast<char16_t>(((c & 0x0F) << 12) | ((in[1] & 0x3F) << 6) |
                                   (in[2] & 0x3F));
    in += 3;
  } else {
    const char32_t code = ((c & 0x07) << 18) | ((in[1] & 0x3F) << 12) |
                          ((in[2] & 0x3F) << 6) | (in[3] & 0x3F);
    *out++ = static_cast<char16_t>(0xD800 | ((code - 0x10000) >> 10));
    *out++ = static_cast<char16_t>(0xDC00 | (code & 0x3FF));
    in += 4;
  }
}

// Writes `length` bytes of expat's UTF-8 to `out`, which has room for as
// many units; returns the number of units written.
size_t DecodeUtf8(const char* in, size_t length, char16_t* out) {
  const auto* p = reinterpret_cast<const unsigned char*>(in);
  const unsigned char* end = p + length;
  char16_t* start = out;
  while (p < end) DecodeOne(p, out);
  return static_cast<size_t>(out - start);
}

bool IsXmlSpace(char32_t c) {
  return c == U' ' || c == U'\n' || c == U'\t' || c == U'\r';
}

// Whether a unit of an attribute's literal value is one that the value does
// not hold as it stands: the start of a reference, or white space other
// than a blank, which the value holds as a blank.
inline bool ResolvedInValue(char16_t c) {
  // All four are at most '&': most units are decided by the first test.
  return c <= u'&' &&
         (c == u'&' || c == u'\n' || c == u'\t' || c == u'\r');
}

// The character that the literal value's reference or white space at t[i]
// (ResolvedInValue) stands for in the value, as XML has it for an attribute
// of no declared type: the five predefined entities, character references,
// and a tab, line feed, carriage return or CR LF as one blank. Moves i past
// it. False for anything else (another entity, a malformed reference): the
// caller then has the parser's value. `t` ends in a 0 unit, which ends every
// reference it is in.
bool ResolveInValue(const char16_t* t, size_t& i, char32_t& code) {
  const char16_t c = t[i];
  if (c != u'&') {
    code = U' ';
    i += (c == u'\r' && t[i + 1] == u'\n') ? 2 : 1;
    return true;
  }
  size_t j = i + 1;
  if (t[j] == u'#') {
    const bool hex = t[++j] == u'x';
    if (hex) ++j;
    const size_t digits = j;
    char32_t value = 0;
    while (true) {
      const char16_t d = t[j];
      unsigned digit;
      if (d >= u'0' && d <= u'9') {
        digit = d - u'0';
      } else if (hex && d >= u'a' && d <= u'f') {
        digit = d - u'a' + 10;
      } else if (hex && d >= u'A' && d <= u'F') {
        digit = d - u'A' + 10;
      } else {
        break;
      }
      value = value * (hex ? 16 : 10) + digit;
      if (value > 0x10FFFF) return false;
      ++j;
    }
    if (j == digits || t[j] != u';' || (value >= 0xD800 && value <= 0xDFFF)) {
      return false;
    }
    code = value;
    i = j + 1;
    return true;
  }
  static constexpr struct {
    std::u16string_view name;  // with its semicolon
    char32_t code;
  } kPredefined[] = {{u"lt;", U'<'},
                     {u"gt;", U'>'},
                     {u"amp;", U'&'},
                     {u"apos;", U'\''},
                     {u"quot;", U'"'}};
  for (const auto& entity : kPredefined) {
    if (std::u16string_view(t + j, entity.name.size()) == entity.name) {
      // The 0 at the text's end differs from every unit of a name, so no
      // comparison above reads past it.
      code = entity.code;
      i = j + entity.name.size();
      return true;
    }
  }
  return false;
}

// Whether any of the four units in `w` may be one that ResolvedInValue
// takes: below 0x0E (tab, line feed, carriage return) or '&'. A unit after
// one that is may be said to be too, never a unit before it.
inline bool MayHoldResolved(uint64_t w) {
  constexpr uint64_t kOnes = 0x0001000100010001u;
  constexpr uint64_t kHigh = 0x8000800080008000u;
  const uint64_t amp = w ^ (kOnes * u'&');
  return (((w - kOnes * 0x0E) & ~w) | ((amp - kOnes) & ~amp)) & kHigh;
}

// Sets `out` to the value of the literal `literal`, which ResolveInValue
// resolves wherever ResolvedInValue says (the parse checked that).
void AssignResolved(std::u16string_view literal, std::u16string& out) {
  // A value is never longer than its literal: each reference or CR LF is
  // longer than what it stands for.
  out.resize(literal.size());
  char16_t* o = out.data();
  const char16_t* t = literal.data();
  size_t i = 0;
  while (i < literal.size()) {
    // Four units at a time while none needs a look.
    uint64_t block;
    while (i + 4 <= literal.size() &&
           (std::memcpy(&block, t + i, sizeof block),
            !MayHoldResolved(block))) {
      std::memcpy(o, &block, sizeof block);
      o += 4;
      i += 4;
    }
    if (i == literal.size()) break;
    const char16_t c = t[i];
    if (!ResolvedInValue(c)) {
      *o++ = c;
      ++i;
      continue;
    }
    char32_t code = 0;
    ResolveInValue(t, i, code);
    if (code < 0x10000) {
      *o++ = static_cast<char16_t>(code);
    } else {
      *o++ = static_cast<char16_t>(0xD800 | ((code - 0x10000) >> 10));
      *o++ = static_cast<char16_t>(0xDC00 | (code & 0x3FF));
    }
  }
  out.resize(static_cast<size_t>(o - out.data()));
}

// Walks the attributes of a start tag as it stands in the text, to find
// values that are there literally: most are, and those need no copy.
class TagScanner {
 public:
  // `pos`: where expat says the tag starts. A tag from an entity's
  // replacement text does not stand there and yields no literal values.
  TagScanner(const std::u16string& text, size_t pos) : text_(text), i_(pos) {
    if (i_ >= text_.size() || text_[i_] != u'<') {
      i_ = text_.size();
      return;
    }
    ++i_;
    while (i_ < text_.size() && !IsXmlSpace(text_[i_]) && text_[i_] != u'/' &&
           text_[i_] != u'>') {
      ++i_;
    }
  }

  // Moves to the next attribute; true, with where its literal value stands,
  // when that literal gives exactly `value` (expat's, after references and
  // white space were resolved): as it stands, or with `resolved` when only
  // through AssignResolved.
  bool Next(const char* value, size_t& begin, size_t& length,
            bool& resolved) {
    const size_t end = text_.size();
    while (i_ < end && IsXmlSpace(text_[i_])) ++i_;
    while (i_ < end && text_[i_] != u'=') ++i_;
    if (i_ < end) ++i_;
    while (i_ < end && IsXmlSpace(text_[i_])) ++i_;
    if (i_ == end || (text_[i_] != u'"' && text_[i_] != u'\'')) {
      i_ = end;
      return false;
    }
    const char16_t quote = text_[i_];
    begin = ++i_;
    const bool same = Matches(value, quote, resolved);
    while (i_ < end && text_[i_] != quote) ++i_;
    if (i_ == end) return false;
    length = i_++ - begin;
    return same;
  }

 private:
  // Whether the literal at i_, up to `quote`, gives exactly `value`; on a
  // match leaves i_ at the quote and says whether any of it had to be
  // resolved (ResolveInValue), else leaves i_ somewhere before the quote.
  bool Matches(const char* value, char16_t quote, bool& resolved) {
    const auto* p = reinterpret_cast<const unsigned char*>(value);
    // A std::u16string ends in a 0 unit, which no byte compared here equals.
    const char16_t* t = text_.data();
    resolved = false;
    while (true) {
      while (*p - 1u < 0x7Fu && t[i_] == *p && !ResolvedInValue(*p)) {
        ++p;
        ++i_;
      }
      if (*p == 0) return t[i_] == quote;
      if (ResolvedInValue(t[i_])) {
        char32_t code = 0;
        if (!ResolveInValue(t, i_, code)) return false;
        // The character expat gave in its place.
        char16_t units[2];
        char16_t* units_end = units;
        DecodeOne(p, units_end);
        const char32_t given =
            units_end - units == 1
                ? units[0]
                : 0x10000 + ((char32_t{units[0]} - 0xD800) << 10) +
                      (units[1] - 0xDC00);
        if (given != code) return false;
        resolved = true;
        continue;
      }
      if (*p < 0x80) return false;
      char16_t units[2];
      char16_t* units_end = units;
      DecodeOne(p, units_end);
      for (const char16_t* u = units; u < units_end; ++u, ++i_) {
        if (t[i_] != *u) return false;
      }
    }
  }

  std::u16string_view text_;
  size_t i_;
};

enum class TopLevelNode : uint8_t {
  kDeclaration,
  kDocumentType,
  kComment,
  kProcessingInstruction,
  kElement,
};

const char* Describe(TopLevelNode node) {
  switch (node) {
    case TopLevelNode::kDeclaration:
      return "the XML declaration";
    case TopLevelNode::kDocumentType:
      return "a document type declaration";
    case TopLevelNode::kComment:
      return "a comment";
    case TopLevelNode::kProcessingInstruction:
      return "a processing instruction";
    case TopLevelNode::kElement:
      return "an element";
  }
  return "a node";
}

// One of the first two attributes of a child node of the dictionary
// element, as a read needs it. A value that stands in the text literally is
// a range of the text; so is one whose predefined entities, character
// references and white space a read resolves itself (kResolved: the meanings
// of real dictionaries, with their line breaks and angle brackets, which
// copied out would cost memory of their size); any other (an entity of the
// document's own, an attribute type that a DTD declares) is a range of the
// value arena. Of a name, only whether it is exactly "Word" matters.
struct AttributeRef {
  static constexpr uint32_t kPresent = 1u << 31;
  static constexpr uint32_t kWord = 1u << 30;
  static constexpr uint32_t kInArena = 1u << 29;
  // A range of the text whose references and white space the value holds
  // resolved (AssignResolved): a meaning with line breaks or markup.
  static constexpr uint32_t kResolved = 1u << 28;
  static constexpr uint32_t kMaxLength = kResolved - 1;

  uint32_t begin;
  uint32_t length_and_flags;

  uint32_t length() const { return length_and_flags & kMaxLength; }
  bool Has(uint32_t flag) const { return (length_and_flags & flag) != 0; }
};

struct ChildNode {
  AttributeRef attributes[2];
};

// Ranges of the text and of the arena are 32-bit.
constexpr size_t kMaxText = std::numeric_limits<uint32_t>::max();
constexpr size_t kMaxChildren = std::numeric_limits<int32_t>::max();

struct DocumentModel {
  // Kept as the store of the values that stand in it literally, which are
  // nearly all: copying them out would cost more time than parsing.
  std::u16string text;
  std::vector<TopLevelNode> top_level;
  std::vector<std::pair<std::u16string, std::u16string>> dictionary_attributes;
  PodBuffer<ChildNode> children;
  PodBuffer<char16_t> arena;
  std::optional<std::string> failure;   // the text is not well-formed
  bool failed_before_any_node = false;  // at its very start, that is
  size_t parsed_units = 0;  // where in the text the last child node starts

  // While the parse runs on a thread of its own (`background`), it changes
  // the members above only under `mutex`, and tells waiting readers through
  // `progressed`. `ended` is set last: from then on nothing changes.
  bool background = false;
  mutable std::mutex mutex;
  mutable std::condition_variable progressed;
  std::atomic<bool> ended{false};
  std::atomic<bool> abandoned{false};  // the caller wants the parse stopped
  bool out_of_memory = false;          // in the background parse

  std::u16string_view Value(const AttributeRef& attribute) const {
    const char16_t* store =
        attribute.Has(AttributeRef::kInArena) ? arena.data() : text.data();
    return {store + attribute.begin, attribute.length()};
  }

  // Held while the parse's additions are read or made: no lock once the
  // parse has ended or when it runs on the reader's own thread.
  std::unique_lock<std::mutex> LockForReading() const {
    if (ended.load(std::memory_order_acquire)) return {};
    return std::unique_lock<std::mutex>(mutex);
  }
  std::unique_lock<std::mutex> LockForWriting() {
    if (!background) return {};
    return std::unique_lock<std::mutex>(mutex);
  }

  // Waits until `ready` (called under the lock) holds or the parse ended.
  template <typename Ready>
  void WaitUntil(Ready&& ready) const {
    std::unique_lock<std::mutex> lock(mutex);
    progressed.wait(
        lock, [&] { return ended.load(std::memory_order_relaxed) || ready(); });
    if (ended.load(std::memory_order_relaxed) && out_of_memory) {
      throw std::bad_alloc();
    }
  }
  void WaitForEnd() const {
    WaitUntil([] { return false; });
  }
  // Waits at most `wait` for the same; returns whether it holds.
  template <typename Ready>
  bool WaitUntil(Ready&& ready, std::chrono::milliseconds wait) const {
    if (ended.load(std::memory_order_acquire)) return true;
    std::unique_lock<std::mutex> lock(mutex);
    return progressed.wait_for(lock, wait, [&] {
      return ended.load(std::memory_order_relaxed) || ready();
    });
  }

  // The dictionary element's start tag, at top-level index 1, gives a
  // description before the parse ends. REQUIRES: the lock is held.
  bool DescribedEarly() const {
    return top_level.size() >= 2 && top_level[1] == TopLevelNode::kElement &&
           dictionary_attributes.size() <= kMaxDictionaryAttributes;
  }
};

// Fills a Model from expat's events. Only the dictionary element's direct
// children are kept; deeper content is parsed for well-formedness and
// dropped.
class Builder {
 public:
  explicit Builder(DocumentModel& model) : model_(model) {}

  // Parses model.text.
  void Parse();

 private:
  template <auto Method>
  struct Callback;

  // Why and where the parse failed; line and column counted from 1.
  struct Fault {
    std::string message;
    uint64_t line;
    uint64_t column;
  };

  void XmlDecl(const XML_Char*, const XML_Char*, int) {
    AddTopLevel(TopLevelNode::kDeclaration);
  }
  void StartDoctype(const XML_Char*, const XML_Char*, const XML_Char*, int) {
    AddTopLevel(TopLevelNode::kDocumentType);
    in_document_type_ = true;
  }
  void EndDoctype() { in_document_type_ = false; }
  void StartElement(const XML_Char* name, const XML_Char** attributes);
  void EndElement(const XML_Char*) {
    if (--depth_ == 0) FlushText();
  }
  void Characters(const XML_Char* s, int length);
  void StartCdata() {
    if (depth_ == 1) AddChild(nullptr);
    in_cdata_ = true;
  }
  void EndCdata() { in_cdata_ = false; }
  void Comment(const XML_Char*) { AddOther(TopLevelNode::kComment); }
  void ProcessingInstruction(const XML_Char*, const XML_Char*) {
    AddOther(TopLevelNode::kProcessingInstruction);
  }
  // Called where XML lets an undefined entity pass (the document refers to
  // parameter entities): here it is an error all the same.
  void SkippedEntity(const XML_Char*, int) {
    Stop(XML_ErrorString(XML_ERROR_UNDEFINED_ENTITY));
  }
  static int XMLCALL ExternalEntityRef(XML_Parser parser, const XML_Char*,
                                       const XML_Char*,
                                       const XML_Char* system_id,
                                       const XML_Char*);

  void AddTopLevel(TopLevelNode kind);
  void AddOther(TopLevelNode kind);
  void AddChild(const XML_Char** attributes);
  void FlushText();
  void PushChild(const XML_Char** attributes);
  // Keeps the first fault met, at the place of the event being handled.
  void Record(std::string message);
  void Stop(std::string message);
  void Fail(const Fault& fault);

  DocumentModel& model_;
  XML_Parser parser_ = nullptr;
  int depth_ = 0;
  bool in_document_type_ = false;
  bool in_cdata_ = false;
  // Character data at depth 1 that is not whitespace only and not yet a
  // node: it becomes one when the run ends.
  bool text_has_content_ = false;
  std::optional<Fault> fault_;
  bool out_of_memory_ = false;
};

// Runs a handler with expat's user data as the Builder. Nothing may unwind
// through expat's C frames: a failure stops the parse instead.
template <typename... Args, void (Builder::*Method)(Args...)>
struct Builder::Callback<Method> {
  static void XMLCALL Run(void* user_data, Args... args) noexcept {
    auto* builder = static_cast<Builder*>(user_data);
    try {
      (builder->*Method)(args...);
    } catch (...) {
      builder->out_of_memory_ = true;
      builder->Stop(XML_ErrorString(XML_ERROR_NO_MEMORY));
    }
  }
};

void Builder::Parse() {
  const std::u16string& text = model_.text;
  if (text.size() > kMaxText) {
    const auto lock = model_.LockForWriting();
    model_.failure = "the document cannot be read: it is longer than " +
                     std::to_string(kMaxText) + " characters";
    return;
  }
  // The text is already decoded, so the encoding named here overrides the
  // one its declaration names.
  const std::unique_ptr<XML_ParserStruct, decltype(&XML_ParserFree)> parser(
      XML_ParserCreate_MM("UTF-16LE", &xml_memory, nullptr), XML_ParserFree);
  if (parser == nullptr) throw std::bad_alloc();
  parser_ = parser.get();
  XML_SetUserData(parser_, this);
  XML_SetXmlDeclHandler(parser_, Callback<&Builder::XmlDecl>::Run);
  XML_SetDoctypeDeclHandler(parser_, Callback<&Builder::StartDoctype>::Run,
                            Callback<&Builder::EndDoctype>::Run);
  XML_SetElementHandler(parser_, Callback<&Builder::StartElement>::Run,
                        Callback<&Builder::EndElement>::Run);
  XML_SetCharacterDataHandler(parser_, Callback<&Builder::Characters>::Run);
  XML_SetCdataSectionHandler(parser_, Callback<&Builder::StartCdata>::Run,
                             Callback<&Builder::EndCdata>::Run);
  XML_SetCommentHandler(parser_, Callback<&Builder::Comment>::Run);
  XML_SetProcessingInstructionHandler(
      parser_, Callback<&Builder::ProcessingInstruction>::Run);
  XML_SetSkippedEntityHandler(parser_, Callback<&Builder::SkippedEntity>::Run);
  // Every external entity, the external DTD subset included, reaches this
  // handler, which refuses it: nothing outside the text is ever read, and a
  // document that needs such a thing is an error rather than read without
  // the declarations it relies on.
  XML_SetExternalEntityRefHandler(parser_, ExternalEntityRef);
  XML_SetParamEntityParsing(parser_,
                            XML_PARAM_ENTITY_PARSING_UNLESS_STANDALONE);

  // An estimate that rarely needs to grow; untouched capacity costs nothing.
  {
    const auto lock = model_.LockForWriting();
    model_.children.Reserve(text.size() / 32);
  }
  // Each piece is checked for lone surrogates before expat sees it, and
  // expat never sees one: patch levels of expat differ in what they make of
  // a lone surrogate, while the reader's verdict must not depend on them.
  // The text up to the first one is parsed all the same, so that a fault
  // expat finds before it is the one reported.
  const char* bytes = reinterpret_cast<const char*>(text.data());
  size_t offset = 0;
  XML_Status status = XML_STATUS_OK;
  std::optional<size_t> lone_surrogate;
  do {
    size_t end = std::min(offset + kChunkUnits, text.size());
    const size_t lone = FindLoneSurrogate(text, offset, end);
    if (lone != end) lone_surrogate = end = lone;
    status = XML_Parse(parser_, bytes + offset * sizeof(char16_t),
                       static_cast<int>((end - offset) * sizeof(char16_t)),
                       !lone_surrogate && end == text.size());
    offset = end;
  } while (status == XML_STATUS_OK && !lone_surrogate && offset < text.size() &&
           !model_.abandoned.load(std::memory_order_relaxed));
  if (model_.abandoned.load(std::memory_order_relaxed)) return;

  // Memory that ran out is no fault of the document.
  if (status != XML_STATUS_OK &&
      (out_of_memory_ || XML_GetErrorCode(parser_) == XML_ERROR_NO_MEMORY)) {
    throw std::bad_alloc();
  }
  if (model_.failure) return;
  if (status != XML_STATUS_OK) {
    if (!fault_) {
      fault_ = Fault{XML_ErrorString(XML_GetErrorCode(parser_)),
                     XML_GetErrorLineNumber(parser_),
                     XML_GetErrorColumnNumber(parser_) + 1};
    }
    Fail(*fault_);
  } else if (lone_surrogate) {
    const TextPlace place = PlaceInText(text, *lone_surrogate);
    char unit[8];
    std::snprintf(unit, sizeof(unit), "%04X",
                  static_cast<unsigned>(text[*lone_surrogate]));
    Fail(Fault{std::string("not well-formed (lone surrogate U+") + unit + ")",
               place.line, place.column});
  }
}

void Builder::StartElement(const XML_Char*, const XML_Char** attributes) {
  if (depth_ == 1) {
    AddChild(attributes);
  } else if (depth_ == 0) {
    {
      const auto lock = model_.LockForWriting();
      model_.top_level.push_back(TopLevelNode::kElement);
      for (const XML_Char** a = attributes; *a != nullptr; a += 2) {
        model_.dictionary_attributes.emplace_back(FromUtf8(a[0]),
                                                  FromUtf8(a[1]));
      }
    }
    model_.progressed.notify_all();
  }
  ++depth_;
}

void Builder::Characters(const XML_Char* s, int length) {
  if (depth_ != 1 || in_cdata_) return;
  for (int i = 0; i < length && !text_has_content_; ++i) {
    text_has_content_ = !IsXmlSpace(static_cast<unsigned char>(s[i]));
  }
}

void Builder::AddTopLevel(TopLevelNode kind) {
  {
    const auto lock = model_.LockForWriting();
    model_.top_level.push_back(kind);
  }
  model_.progressed.notify_all();
}

void Builder::AddOther(TopLevelNode kind) {
  if (in_document_type_) return;
  if (depth_ == 0) {
    AddTopLevel(kind);
  } else if (depth_ == 1) {
    AddChild(nullptr);
  }
}

void Builder::AddChild(const XML_Char** attributes) {
  FlushText();
  PushChild(attributes);
}

void Builder::FlushText() {
  if (!text_has_content_) return;
  text_has_content_ = false;
  PushChild(nullptr);
}

void Builder::PushChild(const XML_Char** attributes) {
  if (model_.children.size() == kMaxChildren) {
    return Stop("too many entries (more than " + std::to_string(kMaxChildren) +
                ")");
  }
  // Readers in the background parse's wake hear of new nodes this often.
  constexpr size_t kNotifyInterval = 1024;
  const XML_Index byte = XML_GetCurrentByteIndex(parser_);
  const size_t start = byte < 0 ? model_.text.size()
                                : static_cast<size_t>(byte) / sizeof(char16_t);
  auto lock = model_.LockForWriting();
  ChildNode node{};
  if (attributes != nullptr && attributes[0] != nullptr) {
    TagScanner tag(model_.text, start);
    for (int k = 0; k < 2 && attributes[2 * k] != nullptr; ++k) {
      const char* value = attributes[2 * k + 1];
      AttributeRef& ref = node.attributes[k];
      ref.length_and_flags = AttributeRef::kPresent;
      if (std::strcmp(attributes[2 * k], "Word") == 0) {
        ref.length_and_flags |= AttributeRef::kWord;
      }
      size_t begin = 0;
      size_t length = 0;
      bool resolved = false;
      if (tag.Next(value, begin, length, resolved)) {
        if (resolved) ref.length_and_flags |= AttributeRef::kResolved;
      } else {
        PodBuffer<char16_t>& arena = model_.arena;
        length = std::strlen(value);
        if (arena.size() + length > kMaxText) {
          return Stop("too much text in entries (more than " +
                      std::to_string(kMaxText) + " characters)");
        }
        begin = arena.size();
        length = DecodeUtf8(value, length, arena.Reserve(length));
        arena.Grow(length);
        ref.length_and_flags |= AttributeRef::kInArena;
      }
      if (length > AttributeRef::kMaxLength) {
        return Stop("a value longer than " +
                    std::to_string(AttributeRef::kMaxLength) + " characters");
      }
      ref.begin = static_cast<uint32_t>(begin);
      ref.length_and_flags |= static_cast<uint32_t>(length);
    }
  }
  model_.children.PushBack(node);
  model_.parsed_units = start;
  if (model_.background && model_.children.size() % kNotifyInterval == 0) {
    lock.unlock();
    model_.progressed.notify_all();
  }
}

int XMLCALL Builder::ExternalEntityRef(XML_Parser parser, const XML_Char*,
                                       const XML_Char*,
                                       const XML_Char* system_id,
                                       const XML_Char*) {
  auto* builder = static_cast<Builder*>(XML_GetUserData(parser));
  try {
    builder->Record(std::string("refers to the external entity \"") +
                    (system_id != nullptr ? system_id : "") +
                    "\", which is never read");
  } catch (...) {
    // expat's own message then stands.
  }
  return XML_STATUS_ERROR;
}

void Builder::Record(std::string message) {
  if (fault_) return;
  fault_ = Fault{std::move(message), XML_GetCurrentLineNumber(parser_),
                 XML_GetCurrentColumnNumber(parser_) + 1};
}

void Builder::Stop(std::string message) {
  Record(std::move(message));
  XML_StopParser(parser_, XML_FALSE);
}

void Builder::Fail(const Fault& fault) {
  std::string failure = "the document cannot be read: line " +
                        std::to_string(fault.line) + ", column " +
                        std::to_string(fault.column) + ": " + fault.message;
  const auto lock = model_.LockForWriting();
  model_.failed_before_any_node = model_.top_level.empty();
  model_.failure = std::move(failure);
}

// The description of a dictionary element with these attributes.
// REQUIRES: at most kMaxDictionaryAttributes of them.
DictionaryDescription DescribeDictionary(
    const std::vector<std::pair<std::u16string, std::u16string>>& attributes) {
  DictionaryDescription description;
  for (size_t i = 0; i < attributes.size(); ++i) {
    const auto& [name, value] = attributes[i];
    description.attribute_names[i] = name;
    description.attribute_values[i] = value;
    if (name == u"DictionaryName") description.dictionary_name = value;
    if (name == u"SourceLanguage") description.source_language = value;
    description.last_attribute_index = static_cast<int>(i);
  }
  description.attribute_count = static_cast<int>(attributes.size());
  return description;
}

}  // namespace

void SetXmlMemoryFunctions(const XmlMemoryFunctions& functions) {
  xml_memory = {functions.malloc_fcn, functions.realloc_fcn,
                functions.free_fcn};
}

TextPlace PlaceInText(std::u16string_view text, size_t index) {
  TextPlace place;
  for (size_t i = 0; i < index; ++i) {
    const char16_t c = text[i];
    if (c == u'\n' || c == u'\r') {
      if (c == u'\r' && i + 1 < index && text[i + 1] == u'\n') ++i;
      ++place.line;
      place.column = 1;
      continue;
    }
    // The low half of a pair shares the column of the high half.
    if ((c & 0xFC00) != 0xDC00 || i == 0 || (text[i - 1] & 0xFC00) != 0xD800) {
      ++place.column;
    }
  }
  return place;
}

namespace {

// The background parse: runs to the end, or stops early when abandoned.
void ParseInBackground(DocumentModel& model) noexcept {
  try {
    Builder(model).Parse();
    const std::lock_guard<std::mutex> lock(model.mutex);
    if (model.abandoned.load(std::memory_order_relaxed) && !model.failure) {
      model.failure = "the document cannot be read: its parse was abandoned";
    }
    model.children.ShrinkToFit();
    model.arena.ShrinkToFit();
  } catch (...) {
    // Only an allocation can fail; the reader raises it.
    const std::lock_guard<std::mutex> lock(model.mutex);
    model.out_of_memory = true;
  }
  {
    const std::lock_guard<std::mutex> lock(model.mutex);
    model.ended.store(true, std::memory_order_release);
  }
  model.progressed.notify_all();
}

}  // namespace

struct DictionaryDocument::Model : DocumentModel {};

static_assert(sizeof(ChildNode) == DictionaryDocument::kModelBytesPerEntry);

DictionaryDocument::DictionaryDocument() : model_(std::make_unique<Model>()) {
  model_->ended = true;
}

DictionaryDocument::~DictionaryDocument() = default;

void DictionaryDocument::Renew(std::u16string text) {
  model_.reset();
  model_ = std::make_unique<Model>();
  model_->text = std::move(text);
}

void DictionaryDocument::Load(std::u16string text) {
  Renew(std::move(text));
  Model& model = *model_;
  Builder(model).Parse();
  if (model.failure) {
    // Nothing read before the error is used.
    model.top_level.clear();
    model.dictionary_attributes.clear();
    model.children = PodBuffer<ChildNode>();
    model.arena = PodBuffer<char16_t>();
    std::u16string().swap(model.text);
  }
  model.children.ShrinkToFit();
  model.arena.ShrinkToFit();
  model.ended = true;
}

void DictionaryDocument::BeginParse(std::u16string text) {
  Renew(std::move(text));
  model_->background = true;
}

void DictionaryDocument::RunParse() noexcept { ParseInBackground(*model_); }

void DictionaryDocument::Abandon() {
  model_->abandoned.store(true, std::memory_order_relaxed);
}

DictionaryDescription DictionaryDocument::ReadDictionaryDescription() const {
  const Model& model = *model_;
  if (!model.ended.load(std::memory_order_acquire)) {
    std::optional<DictionaryDescription> early;
    model.WaitUntil([&] {
      if (model.top_level.size() < 2) return false;
      if (model.DescribedEarly()) {
        early = DescribeDictionary(model.dictionary_attributes);
      }
      return true;
    });
    if (early && !model.ended.load(std::memory_order_acquire)) return *early;
    // Any fault of the text comes first, as it does for a text parsed whole.
    model.WaitForEnd();
  }
  // A parse that ran out of memory read too little to say anything of the
  // text.
  if (model.out_of_memory) throw std::bad_alloc();
  if (model.failure) throw Error(ErrorCode::kBadDocument, *model.failure);
  if (model.top_level.size() < 2 ||
      model.top_level[1] != TopLevelNode::kElement) {
    std::string found = model.top_level.size() < 2
                            ? std::string("there is no top-level node 1")
                            : std::string("top-level node 1 is ") +
                                  Describe(model.top_level[1]);
    if (model.top_level.empty() ||
        model.top_level[0] != TopLevelNode::kDeclaration) {
      found += " (the document has no XML declaration)";
    }
    throw Error(ErrorCode::kBadDocument,
                "the document has no dictionary element: " + found);
  }
  const auto& attributes = model.dictionary_attributes;
  if (attributes.size() > kMaxDictionaryAttributes) {
    throw Error(ErrorCode::kBadDocument,
                "the dictionary element has " +
                    std::to_string(attributes.size()) +
                    " attributes; at most " +
                    std::to_string(kMaxDictionaryAttributes) + " are allowed");
  }
  return DescribeDictionary(attributes);
}

void DictionaryDocument::AwaitWholeDocument() const {
  model_->WaitForEnd();
  ReadDictionaryDescription();
}

bool DictionaryDocument::Parsed() const {
  return model_->ended.load(std::memory_order_acquire);
}

bool DictionaryDocument::DescribedWithin(std::chrono::milliseconds wait) const {
  const Model& model = *model_;
  return model.WaitUntil([&] { return model.DescribedEarly(); }, wait);
}

bool DictionaryDocument::EntriesParsedWithin(
    int32_t end, std::chrono::milliseconds wait) const {
  const Model& model = *model_;
  const auto wanted = static_cast<size_t>(end);
  return model.WaitUntil([&] { return model.children.size() >= wanted; }, wait);
}

bool DictionaryDocument::ParsedWithin(std::chrono::milliseconds wait) const {
  return model_->WaitUntil([] { return false; }, wait);
}

bool DictionaryDocument::FailedBeforeAnyNode() const {
  model_->WaitForEnd();
  return model_->failure && model_->failed_before_any_node;
}

int32_t DictionaryDocument::EntryCount() const {
  model_->WaitForEnd();
  return model_->failure ? 0 : static_cast<int32_t>(model_->children.size());
}

int32_t DictionaryDocument::WaitForEntries(int32_t end) const {
  const Model& model = *model_;
  const auto wanted = static_cast<size_t>(end);
  if (!model.ended.load(std::memory_order_acquire)) {
    model.WaitUntil([&] { return model.children.size() >= wanted; });
  } else if (model.out_of_memory) {
    throw std::bad_alloc();
  }
  const auto lock = model.LockForReading();
  return static_cast<int32_t>(std::min(wanted, model.children.size()));
}

int32_t DictionaryDocument::ExpectedEntryCount() const {
  const Model& model = *model_;
  const auto lock = model.LockForReading();
  const size_t parsed = model.children.size();
  if (model.ended.load(std::memory_order_relaxed)) {
    return static_cast<int32_t>(parsed);
  }
  double expected = static_cast<double>(parsed) + 1;
  if (model.parsed_units > 0) {
    expected = std::max(expected, static_cast<double>(parsed) *
                                      static_cast<double>(model.text.size()) /
                                      static_cast<double>(model.parsed_units));
  }
  return static_cast<int32_t>(
      std::min(expected, static_cast<double>(kMaxChildren)));
}

void DictionaryDocument::ReadEntry(int32_t i, Entry& entry) const {
  const Model& model = *model_;
  const auto lock = model.LockForReading();
  const ChildNode& node = model.children[static_cast<size_t>(i)];
  for (const AttributeRef& attribute : node.attributes) {
    if (!attribute.Has(AttributeRef::kPresent)) continue;
    std::u16string& value =
        attribute.Has(AttributeRef::kWord) ? entry.word : entry.meaning;
    if (attribute.Has(AttributeRef::kResolved)) {
      AssignResolved(model.Value(attribute), value);
    } else {
      value.assign(model.Value(attribute));
    }
  }
}

}  // namespace korvella::package
