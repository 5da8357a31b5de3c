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
// copy expat makes of each chunk stays in cache.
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
  return c <= u'&' && (c == u'&' || c == u'\n' || c == u'\t' || c == u'\r');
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
    while (i + 4 <= literal.size() && (std::memcpy(&block, t + i, sizeof block),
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
  bool Next(const char* value, size_t& begin, size_t& length, bool& resolved) {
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
        const char32_t given = units_end - units == 1
                                   ? units[0]
                                   : 0x10000 +
                                         ((char32_t{units[0]} - 0xD800) << 10) +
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

// Memory of the parser's functions, or std::bad_alloc.
void* Allocate(size_t bytes) {
  void* memory = xml_memory.malloc_fcn(bytes);
  if (memory == nullptr) throw std::bad_alloc();
  return memory;
}

// The child nodes of the dictionary element, in blocks that never move: a
// reader takes the nodes published so far without a lock while the parse
// adds more. The table of blocks is replaced by a larger one as it fills;
// the old tables stay until the store goes, for a reader that holds one.
class ChildStore {
 public:
  ChildStore() = default;
  ~ChildStore() { Clear(); }
  ChildStore(const ChildStore&) = delete;
  ChildStore& operator=(const ChildStore&) = delete;

  size_t size() const { return size_.load(std::memory_order_acquire); }

  // REQUIRES: i < size(), as read before.
  const ChildNode& operator[](size_t i) const {
    const Table* table = table_.load(std::memory_order_acquire);
    return table->blocks[i >> kBlockBits][i & (kBlockSize - 1)];
  }

  // Publishes `node` after the last. Raises std::bad_alloc. REQUIRES: one
  // thread at a time adds nodes.
  void PushBack(const ChildNode& node) {
    const size_t n = size_.load(std::memory_order_relaxed);
    if ((n & (kBlockSize - 1)) == 0) AddBlock(n >> kBlockBits);
    table_.load(std::memory_order_relaxed)
        ->blocks[n >> kBlockBits][n & (kBlockSize - 1)] = node;
    size_.store(n + 1, std::memory_order_release);
  }

  // REQUIRES: nobody reads or adds meanwhile.
  void Clear() {
    Table* table = table_.load(std::memory_order_relaxed);
    if (table != nullptr) {
      for (size_t b = 0; b < table->used; ++b)
        xml_memory.free_fcn(table->blocks[b]);
    }
    while (table != nullptr) {
      Table* older = table->older;
      xml_memory.free_fcn(table->blocks);
      xml_memory.free_fcn(table);
      table = older;
    }
    table_.store(nullptr, std::memory_order_relaxed);
    size_.store(0, std::memory_order_relaxed);
  }

 private:
  static constexpr size_t kBlockBits = 14;
  static constexpr size_t kBlockSize = size_t{1} << kBlockBits;

  struct Table {
    ChildNode** blocks;
    size_t capacity;  // blocks it has room for
    size_t used;      // blocks it has
    Table* older;     // the table it replaced
  };

  void AddBlock(size_t block) {
    Table* table = table_.load(std::memory_order_relaxed);
    if (table == nullptr || block == table->capacity) {
      const size_t capacity = table == nullptr ? 16 : 2 * table->capacity;
      auto* grown = static_cast<Table*>(Allocate(sizeof(Table)));
      try {
        grown->blocks =
            static_cast<ChildNode**>(Allocate(capacity * sizeof(ChildNode*)));
      } catch (...) {
        xml_memory.free_fcn(grown);
        throw;
      }
      grown->capacity = capacity;
      grown->used = table == nullptr ? 0 : table->used;
      grown->older = table;
      if (table != nullptr) {
        std::memcpy(grown->blocks, table->blocks,
                    table->used * sizeof(ChildNode*));
      }
      table_.store(grown, std::memory_order_release);
      table = grown;
    }
    table->blocks[block] =
        static_cast<ChildNode*>(Allocate(kBlockSize * sizeof(ChildNode)));
    table->used = block + 1;
  }

  std::atomic<Table*> table_{nullptr};
  std::atomic<size_t> size_{0};
};

// One piece of the dictionary element's content, parsed on a thread of its
// own (a parse on several threads): from a child element's start tag to the
// next piece's, the last one to the text's end. Its nodes become the
// document's once every piece before it has been parsed whole, which shows
// that it starts where a child may: the first piece's go there directly.
struct Piece {
  enum class State : uint8_t { kRunning, kParsed, kFailed };
  size_t begin = 0;
  size_t end = 0;
  PodBuffer<ChildNode> children;
  PodBuffer<char16_t> arena;            // its arena values, from 0
  std::vector<TopLevelNode> top_level;  // after the dictionary element
  size_t last_start = 0;                // where its last child starts
  State state = State::kRunning;
};

struct DocumentModel {
  // Kept as the store of the values that stand in it literally, which are
  // nearly all: copying them out would cost more time than parsing.
  std::u16string text;
  // The rest of a text still being read, which the parse's first thread
  // appends to `text` (within its capacity: `text` never moves) and alone
  // touches; none once the text is whole.
  std::unique_ptr<TextSource> source;
  size_t expected_units = 0;  // the text's length as known at the start
  std::vector<TopLevelNode> top_level;
  std::vector<std::pair<std::u16string, std::u16string>> dictionary_attributes;
  ChildStore children;
  PodBuffer<char16_t> arena;
  std::optional<std::string> failure;   // the text is not well-formed
  std::optional<Error> read_failure;    // or could not be read whole
  bool failed_before_any_node = false;  // at its very start, that is
  // Where in the text the last child node starts.
  std::atomic<size_t> parsed_units{0};

  // While the parse runs on threads of its own (`background`), it changes
  // the members above, but for `children` and `parsed_units`, only under
  // `mutex`, and tells waiting readers through `progressed`. `ended` is set
  // last: from then on nothing changes.
  bool background = false;
  mutable std::mutex mutex;
  mutable std::condition_variable progressed;
  std::atomic<bool> ended{false};
  std::atomic<bool> abandoned{false};  // the caller wants the parse stopped
  bool out_of_memory = false;          // in the background parse

  // A parse on several threads, under `mutex`: the first one decides, once
  // it has read the dictionary element's start tag, whether the content is
  // parsed in pieces (each thread then parses one) or by itself.
  enum class Plan : uint8_t { kPending, kPieces, kWhole };
  int workers = 1;
  size_t min_piece_units = 0;
  Plan plan = Plan::kPending;
  std::u16string piece_prefix;  // the dictionary element's name as a tag
  std::vector<Piece> pieces;
  size_t joined_pieces = 0;    // whose nodes are the document's
  int planned_pieces = 1;      // kept once the pieces are gone
  bool parsing_again = false;  // a piece failed: the text is parsed whole
  std::atomic<bool> pieces_stop{false};
  int running = 0;  // workers not yet done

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
  // Wakes the readers waiting for more of the parse.
  void Progressed() {
    if (!background) return;
    // Taken once, so that a reader that has just found too little is
    // waiting by now rather than about to.
    { const std::lock_guard<std::mutex> lock(mutex); }
    progressed.notify_all();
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
// dropped. A parse of the whole text (kWhole), possibly stopping after the
// dictionary element's start tag to have its content parsed in pieces
// (kFirst); one piece of that content, wrapped in a bare start and end tag
// of the same name (kPiece); or the whole text again after a piece failed,
// keeping the nodes that the pieces before it gave (kAgain).
class Builder {
 public:
  enum class Role : uint8_t { kWhole, kFirst, kPiece, kAgain };

  explicit Builder(DocumentModel& model, Role role = Role::kWhole)
      : model_(model), role_(role) {}
  // For kPiece: `piece` of the model's pieces; the first one's nodes go to
  // the document at once.
  Builder(DocumentModel& model, Piece& piece, bool first)
      : model_(model), role_(Role::kPiece), piece_(&piece), direct_(first) {}

  // Parses model.text (kWhole, kFirst, kAgain). kFirst: returns true when
  // it stopped after the dictionary element's start tag, having planned
  // the pieces; otherwise it parsed the whole text.
  bool Parse();
  // Parses its piece (kPiece): true when it was parsed whole, false when it
  // was not well-formed, did not end where a child may, or memory ran out
  // (the text is then parsed whole again, which tells).
  bool ParsePiece();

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
    saw_document_type_ = true;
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

  // A new parser with every handler set.
  std::unique_ptr<XML_ParserStruct, decltype(&XML_ParserFree)> NewParser();
  // Appends the next part of a text still being read; returns whether the
  // text is whole. A failure of the read is recorded, and ends the text.
  bool Arrive();
  // Appends the rest of the text; returns false when its read failed or
  // the parse was abandoned meanwhile.
  bool ArriveWhole();
  // Feeds text[begin, end) to the parser in chunks, each checked for lone
  // surrogates first; `final` when the text's end is the input's. Returns
  // expat's status; `lone_surrogate` is set to where one stopped it.
  XML_Status Feed(size_t begin, size_t end, bool final,
                  std::optional<size_t>& lone_surrogate);
  // The record of a fault after a parse of the whole text.
  void Conclude(XML_Status status, std::optional<size_t> lone_surrogate);
  // After the dictionary element's start tag, ending at text[content]:
  // plans the pieces, or says the content is parsed whole.
  bool PlanPieces(size_t content);
  // The text's place of what the parser reads at `byte` of its input.
  size_t PlaceOf(XML_Index byte) const {
    return byte < 0 ? model_.text.size()
                    : static_cast<size_t>(byte) / sizeof(char16_t) -
                          prefix_units_ + offset_;
  }
  // Whether the events of the prolog, already recorded, are to be
  // recorded: not again (kAgain), nor those of a piece's wrapping tag.
  bool RecordsTopLevel() const {
    return role_ == Role::kPiece ? depth_ == 0 && seen_root_
                                 : role_ != Role::kAgain || seen_root_;
  }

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
  const Role role_;
  Piece* piece_ = nullptr;
  bool direct_ = true;  // nodes go to the document at once
  XML_Parser parser_ = nullptr;
  // A piece's input: its wrapping start tag, then the text from offset_.
  size_t prefix_units_ = 0;
  size_t offset_ = 0;
  // The nodes the pieces before a failed one gave (kAgain).
  size_t skip_children_ = 0;
  size_t children_seen_ = 0;
  int depth_ = 0;
  bool seen_root_ = false;  // the dictionary element's start tag
  bool in_document_type_ = false;
  bool saw_document_type_ = false;
  bool in_cdata_ = false;
  // Set in the dictionary element's start tag when kFirst stops there:
  // where the tag starts, and where its content does.
  size_t root_tag_ = 0;
  std::optional<size_t> stopped_at_content_;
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

std::unique_ptr<XML_ParserStruct, decltype(&XML_ParserFree)>
Builder::NewParser() {
  // The text is already decoded, so the encoding named here overrides the
  // one its declaration names.
  std::unique_ptr<XML_ParserStruct, decltype(&XML_ParserFree)> parser(
      XML_ParserCreate_MM("UTF-16LE", &xml_memory, nullptr), XML_ParserFree);
  if (parser == nullptr) throw std::bad_alloc();
  XML_Parser p = parser.get();
  XML_SetUserData(p, this);
  XML_SetXmlDeclHandler(p, Callback<&Builder::XmlDecl>::Run);
  XML_SetDoctypeDeclHandler(p, Callback<&Builder::StartDoctype>::Run,
                            Callback<&Builder::EndDoctype>::Run);
  XML_SetElementHandler(p, Callback<&Builder::StartElement>::Run,
                        Callback<&Builder::EndElement>::Run);
  XML_SetCharacterDataHandler(p, Callback<&Builder::Characters>::Run);
  XML_SetCdataSectionHandler(p, Callback<&Builder::StartCdata>::Run,
                             Callback<&Builder::EndCdata>::Run);
  XML_SetCommentHandler(p, Callback<&Builder::Comment>::Run);
  XML_SetProcessingInstructionHandler(
      p, Callback<&Builder::ProcessingInstruction>::Run);
  XML_SetSkippedEntityHandler(p, Callback<&Builder::SkippedEntity>::Run);
  // Every external entity, the external DTD subset included, reaches this
  // handler, which refuses it: nothing outside the text is ever read, and a
  // document that needs such a thing is an error rather than read without
  // the declarations it relies on.
  XML_SetExternalEntityRefHandler(p, ExternalEntityRef);
  XML_SetParamEntityParsing(p, XML_PARAM_ENTITY_PARSING_UNLESS_STANDALONE);
  return parser;
}

XML_Status Builder::Feed(size_t begin, size_t end, bool final,
                         std::optional<size_t>& lone_surrogate) {
  // Each chunk is checked for lone surrogates before expat sees it, and
  // expat never sees one: patch levels of expat differ in what they make of
  // a lone surrogate, while the reader's verdict must not depend on them.
  // The text up to the first one is parsed all the same, so that a fault
  // expat finds before it is the one reported.
  const std::u16string& text = model_.text;
  const char* bytes = reinterpret_cast<const char*>(text.data());
  XML_Status status = XML_STATUS_OK;
  size_t offset = begin;
  do {
    size_t stop = std::min(offset + kChunkUnits, end);
    const size_t lone = FindLoneSurrogate(text, offset, stop);
    if (lone != stop) lone_surrogate = stop = lone;
    status = XML_Parse(parser_, bytes + offset * sizeof(char16_t),
                       static_cast<int>((stop - offset) * sizeof(char16_t)),
                       final && !lone_surrogate && stop == end);
    offset = stop;
    if (status == XML_STATUS_SUSPENDED) {
      // Stopped after the dictionary element's start tag (kFirst): the
      // pieces are planned over the whole text.
      if (!ArriveWhole()) return XML_STATUS_ERROR;
      if (PlanPieces(*stopped_at_content_)) return status;
      status = XML_ResumeParser(parser_);
    }
  } while (status == XML_STATUS_OK && !lone_surrogate && offset < end &&
           !model_.abandoned.load(std::memory_order_relaxed) &&
           !(role_ == Role::kPiece &&
             model_.pieces_stop.load(std::memory_order_relaxed)));
  return status;
}

bool Builder::Arrive() {
  if (!model_.source) return true;
  try {
    if (model_.source->Append(model_.text)) return false;
  } catch (const Error& error) {
    const auto lock = model_.LockForWriting();
    model_.read_failure = error;
    model_.failure = error.description();
  }
  model_.source.reset();
  return true;
}

bool Builder::ArriveWhole() {
  while (!model_.abandoned.load(std::memory_order_relaxed)) {
    if (Arrive()) return !model_.read_failure;
  }
  return false;
}

bool Builder::Parse() {
  const std::u16string& text = model_.text;
  if (role_ == Role::kAgain) skip_children_ = model_.children.size();
  const auto parser = NewParser();
  parser_ = parser.get();
  std::optional<size_t> lone_surrogate;
  XML_Status status = XML_STATUS_OK;
  size_t fed = 0;
  bool whole = false;
  // A text still being read is parsed a chunk at a time as it comes, in the
  // very chunks a whole text is parsed in, and each once the unit after it
  // has come (which tells whether a surrogate pair ends it): the parser
  // reads a text the same whether it was whole or still being read.
  do {
    while (!whole && text.size() <= fed + kChunkUnits) whole = Arrive();
    if (model_.read_failure) return false;
    if (text.size() > kMaxText) {
      const auto lock = model_.LockForWriting();
      model_.failure = "the document cannot be read: it is longer than " +
                       std::to_string(kMaxText) + " characters";
      return false;
    }
    const size_t end = whole ? text.size() : fed + kChunkUnits;
    status = Feed(fed, end, whole, lone_surrogate);
    fed = end;
  } while (status == XML_STATUS_OK && !lone_surrogate && !whole &&
           !model_.abandoned.load(std::memory_order_relaxed));
  if (status == XML_STATUS_SUSPENDED) return true;
  if (model_.abandoned.load(std::memory_order_relaxed) || model_.read_failure) {
    return false;
  }
  Conclude(status, lone_surrogate);
  return false;
}

void Builder::Conclude(XML_Status status,
                       std::optional<size_t> lone_surrogate) {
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
    const TextPlace place = PlaceInText(model_.text, *lone_surrogate);
    char unit[8];
    std::snprintf(unit, sizeof(unit), "%04X",
                  static_cast<unsigned>(model_.text[*lone_surrogate]));
    Fail(Fault{std::string("not well-formed (lone surrogate U+") + unit + ")",
               place.line, place.column});
  }
}

bool Builder::PlanPieces(size_t content) {
  const std::u16string& text = model_.text;
  std::vector<size_t> starts;
  // An empty dictionary element has no content, and a document type may
  // declare entities and attribute types that no piece would know of.
  if (!saw_document_type_ && text[content - 2] != u'/') {
    const size_t per_piece = std::max<size_t>(model_.min_piece_units, 1);
    const size_t pieces = std::min<size_t>(static_cast<size_t>(model_.workers),
                                           (text.size() - content) / per_piece);
    starts.push_back(content);
    for (size_t k = 1; k < pieces; ++k) {
      // The first start tag at or after an even share: a child element's,
      // unless the text is not what a dictionary's usually is (a comment
      // or a deeper element there), which the piece before it then shows.
      const size_t from = std::max(
          starts.back() + 1, content + (text.size() - content) / pieces * k);
      for (size_t i = from; i + 1 < text.size(); ++i) {
        const char16_t next = text[i + 1];
        if (text[i] == u'<' &&
            ((next >= u'a' && next <= u'z') || (next >= u'A' && next <= u'Z') ||
             next == u'_' || next == u':' || next >= 0x80)) {
          starts.push_back(i);
          break;
        }
      }
    }
  }
  const auto lock = model_.LockForWriting();
  if (starts.size() < 2) {
    model_.plan = DocumentModel::Plan::kWhole;
  } else {
    // The bare start tag: "<" and the name as it stands in the text.
    const size_t tag = root_tag_;
    size_t name_end = tag + 1;
    while (name_end < content && !IsXmlSpace(text[name_end]) &&
           text[name_end] != u'/' && text[name_end] != u'>') {
      ++name_end;
    }
    model_.piece_prefix = text.substr(tag, name_end - tag) + u">";
    model_.pieces.resize(starts.size());
    model_.planned_pieces = static_cast<int>(starts.size());
    for (size_t k = 0; k < starts.size(); ++k) {
      model_.pieces[k].begin = starts[k];
      model_.pieces[k].end =
          k + 1 < starts.size() ? starts[k + 1] : text.size();
    }
    model_.plan = DocumentModel::Plan::kPieces;
  }
  model_.progressed.notify_all();
  return model_.plan == DocumentModel::Plan::kPieces;
}

bool Builder::ParsePiece() {
  const std::u16string& prefix = model_.piece_prefix;
  prefix_units_ = prefix.size();
  offset_ = piece_->begin;
  const bool last = piece_->end == model_.text.size();
  const auto stopped = [this] {
    return model_.abandoned.load(std::memory_order_relaxed) ||
           model_.pieces_stop.load(std::memory_order_relaxed);
  };
  try {
    const auto parser = NewParser();
    parser_ = parser.get();
    if (XML_Parse(parser_, reinterpret_cast<const char*>(prefix.data()),
                  static_cast<int>(prefix.size() * sizeof(char16_t)),
                  false) != XML_STATUS_OK) {
      return false;
    }
    std::optional<size_t> lone_surrogate;
    XML_Status status = Feed(piece_->begin, piece_->end, last, lone_surrogate);
    if (stopped()) return false;
    if (status == XML_STATUS_OK && !lone_surrogate && !last) {
      // Its end tag: only content that ends where a child may closes it.
      const std::u16string end_tag = u"</" + std::u16string(prefix.substr(1));
      status =
          XML_Parse(parser_, reinterpret_cast<const char*>(end_tag.data()),
                    static_cast<int>(end_tag.size() * sizeof(char16_t)), true);
    }
    return status == XML_STATUS_OK && !lone_surrogate && !fault_ &&
           !out_of_memory_ && !stopped();
  } catch (const std::bad_alloc&) {
    return false;
  }
}

void Builder::StartElement(const XML_Char*, const XML_Char** attributes) {
  if (depth_ == 1) {
    AddChild(attributes);
  } else if (depth_ == 0 && !seen_root_) {
    seen_root_ = true;
    if (role_ == Role::kPiece || role_ == Role::kAgain) {
      // Recorded already, or a piece's wrapping tag.
    } else {
      {
        const auto lock = model_.LockForWriting();
        model_.top_level.push_back(TopLevelNode::kElement);
        for (const XML_Char** a = attributes; *a != nullptr; a += 2) {
          model_.dictionary_attributes.emplace_back(FromUtf8(a[0]),
                                                    FromUtf8(a[1]));
        }
      }
      model_.Progressed();
      if (role_ == Role::kFirst) {
        // The content may be parsed in pieces: Feed decides once expat has
        // stopped (PlanPieces), and either way the other parts hear of it.
        root_tag_ = PlaceOf(XML_GetCurrentByteIndex(parser_));
        stopped_at_content_ = PlaceOf(XML_GetCurrentByteIndex(parser_) +
                                      XML_GetCurrentByteCount(parser_));
        XML_StopParser(parser_, XML_TRUE);
      }
    }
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
  if (!RecordsTopLevel()) return;
  if (role_ == Role::kPiece) {
    piece_->top_level.push_back(kind);
    return;
  }
  {
    const auto lock = model_.LockForWriting();
    model_.top_level.push_back(kind);
  }
  model_.Progressed();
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
  // A parse again passes over the nodes the pieces before it gave.
  if (children_seen_++ < skip_children_) return;
  const bool local = role_ == Role::kPiece && !direct_;
  const size_t children =
      local ? piece_->children.size() : model_.children.size();
  if (children == kMaxChildren) {
    return Stop("too many entries (more than " + std::to_string(kMaxChildren) +
                ")");
  }
  // Readers in the background parse's wake hear of new nodes this often.
  constexpr size_t kNotifyInterval = 1024;
  const size_t start = PlaceOf(XML_GetCurrentByteIndex(parser_));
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
        // The model's arena is read by the readers under the lock.
        const auto lock =
            local ? std::unique_lock<std::mutex>() : model_.LockForWriting();
        PodBuffer<char16_t>& arena = local ? piece_->arena : model_.arena;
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
  if (local) {
    piece_->children.PushBack(node);
    piece_->last_start = start;
    return;
  }
  model_.children.PushBack(node);
  model_.parsed_units.store(start, std::memory_order_relaxed);
  if ((children + 1) % kNotifyInterval == 0) model_.Progressed();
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

// Makes the nodes of the pieces parsed whole since the last look, in order,
// the document's. Once a piece failed, parses the whole text again here,
// keeping the nodes of the pieces before it: that parse says where the
// text's fault is, or shows that the piece only started where no child
// may. REQUIRES: `lock` holds the model's mutex.
void JoinPieces(DocumentModel& model, std::unique_lock<std::mutex>& lock) {
  while (model.joined_pieces < model.pieces.size()) {
    Piece& piece = model.pieces[model.joined_pieces];
    if (piece.state == Piece::State::kRunning) return;
    if (piece.state == Piece::State::kFailed) break;
    if (model.joined_pieces > 0) {
      const uint32_t arena_base = static_cast<uint32_t>(model.arena.size());
      if (piece.arena.size() != 0) {
        std::memcpy(model.arena.Reserve(piece.arena.size()), piece.arena.data(),
                    piece.arena.size() * sizeof(char16_t));
        model.arena.Grow(piece.arena.size());
      }
      for (size_t i = 0; i < piece.children.size(); ++i) {
        ChildNode node = piece.children[i];
        for (AttributeRef& attribute : node.attributes) {
          if (attribute.Has(AttributeRef::kInArena))
            attribute.begin += arena_base;
        }
        model.children.PushBack(node);
      }
      if (piece.children.size() != 0) {
        model.parsed_units.store(piece.last_start, std::memory_order_relaxed);
      }
      model.top_level.insert(model.top_level.end(), piece.top_level.begin(),
                             piece.top_level.end());
    }
    piece.children = PodBuffer<ChildNode>();
    piece.arena = PodBuffer<char16_t>();
    ++model.joined_pieces;
    model.progressed.notify_all();
  }
  if (model.joined_pieces == model.pieces.size() || model.parsing_again) {
    return;
  }
  model.parsing_again = true;
  model.pieces_stop.store(true, std::memory_order_relaxed);
  lock.unlock();
  Builder(model, Builder::Role::kAgain).Parse();
  lock.lock();
}

// Part `worker` of a parse in the background: the first parses the text
// from its start, and either parses it whole or, after the dictionary
// element's start tag, a piece of its content like every other part.
// Never raises: memory that runs out is the readers' to raise.
// The first part's verdict, when it parsed the text by itself: the other
// parts then have nothing to do.
void SettlePlan(DocumentModel& model) {
  const std::lock_guard<std::mutex> lock(model.mutex);
  if (model.plan != DocumentModel::Plan::kPending) return;
  model.plan = DocumentModel::Plan::kWhole;
  model.progressed.notify_all();
}

void ParseInBackground(DocumentModel& model, int worker) noexcept {
  try {
    Piece* piece = nullptr;
    if (worker == 0) {
      try {
        Builder(model, model.workers > 1 ? Builder::Role::kFirst
                                         : Builder::Role::kWhole)
            .Parse();
      } catch (...) {
        SettlePlan(model);
        throw;
      }
      SettlePlan(model);
    }
    {
      std::unique_lock<std::mutex> lock(model.mutex);
      model.progressed.wait(
          lock, [&] { return model.plan != DocumentModel::Plan::kPending; });
      if (model.plan == DocumentModel::Plan::kPieces &&
          static_cast<size_t>(worker) < model.pieces.size()) {
        piece = &model.pieces[worker];
      }
    }
    if (piece != nullptr) {
      const bool whole = Builder(model, *piece, worker == 0).ParsePiece();
      std::unique_lock<std::mutex> lock(model.mutex);
      piece->state = whole ? Piece::State::kParsed : Piece::State::kFailed;
      JoinPieces(model, lock);
    }
  } catch (...) {
    // Only an allocation can fail; the reader raises it.
    const std::lock_guard<std::mutex> lock(model.mutex);
    model.out_of_memory = true;
  }
  // The last part to end ends the parse.
  {
    const std::lock_guard<std::mutex> lock(model.mutex);
    if (--model.running > 0) return;
    if (model.abandoned.load(std::memory_order_relaxed) && !model.failure) {
      model.failure = "the document cannot be read: its parse was abandoned";
    }
    model.arena.ShrinkToFit();
    model.pieces.clear();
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
    model.children.Clear();
    model.arena = PodBuffer<char16_t>();
    std::u16string().swap(model.text);
  }
  model.arena.ShrinkToFit();
  model.ended = true;
}

void DictionaryDocument::BeginParse(std::u16string text, Sharing sharing) {
  BeginParse(std::move(text), nullptr, sharing);
}

void DictionaryDocument::BeginParse(std::u16string text,
                                    std::unique_ptr<TextSource> source,
                                    Sharing sharing) {
  Renew(std::move(text));
  model_->expected_units =
      source ? source->ExpectedUnits() : model_->text.size();
  model_->source = std::move(source);
  model_->background = true;
  model_->workers = std::max(sharing.workers, 1);
  model_->min_piece_units = sharing.min_piece_units;
  model_->running = model_->workers;
}

void DictionaryDocument::RunParse(int worker) noexcept {
  ParseInBackground(*model_, worker);
}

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
  if (model.read_failure) throw *model.read_failure;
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
  if (model.children.size() >= wanted) return true;
  return model.WaitUntil([&] { return model.children.size() >= wanted; }, wait);
}

bool DictionaryDocument::ParsedWithin(std::chrono::milliseconds wait) const {
  return model_->WaitUntil([] { return false; }, wait);
}

DictionaryDocument::ParseShape DictionaryDocument::Shape() const {
  model_->WaitForEnd();
  return {model_->planned_pieces, model_->parsing_again};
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
    if (model.children.size() < wanted) {
      model.WaitUntil([&] { return model.children.size() >= wanted; });
    }
  } else if (model.out_of_memory) {
    throw std::bad_alloc();
  }
  return static_cast<int32_t>(std::min(wanted, model.children.size()));
}

int32_t DictionaryDocument::ParsedEntryCount() const {
  return static_cast<int32_t>(model_->children.size());
}

int32_t DictionaryDocument::ExpectedEntryCount() const {
  const Model& model = *model_;
  const bool ended = model.ended.load(std::memory_order_acquire);
  const size_t parsed = model.children.size();
  if (ended) return static_cast<int32_t>(parsed);
  const size_t parsed_units =
      model.parsed_units.load(std::memory_order_relaxed);
  double expected = static_cast<double>(parsed) + 1;
  if (parsed_units > 0) {
    expected = std::max(expected, static_cast<double>(parsed) *
                                      static_cast<double>(model.expected_units) /
                                      static_cast<double>(parsed_units));
  }
  return static_cast<int32_t>(
      std::min(expected, static_cast<double>(kMaxChildren)));
}

namespace {

void ReadValue(const DocumentModel& model, const AttributeRef& attribute,
               std::u16string& value) {
  if (attribute.Has(AttributeRef::kInArena)) {
    // The arena may grow while the parse runs.
    const auto lock = model.LockForReading();
    value.assign(model.Value(attribute));
  } else if (attribute.Has(AttributeRef::kResolved)) {
    AssignResolved(model.Value(attribute), value);
  } else {
    value.assign(model.Value(attribute));
  }
}

}  // namespace

bool DictionaryDocument::ReadWord(int32_t i, std::u16string& word) const {
  const Model& model = *model_;
  const ChildNode& node = model.children[static_cast<size_t>(i)];
  bool meaning = false;
  for (const AttributeRef& attribute : node.attributes) {
    if (!attribute.Has(AttributeRef::kPresent)) continue;
    if (!attribute.Has(AttributeRef::kWord)) {
      meaning = true;
      continue;
    }
    ReadValue(model, attribute, word);
  }
  return meaning;
}

void DictionaryDocument::ReadEntry(int32_t i, Entry& entry) const {
  const Model& model = *model_;
  const ChildNode& node = model.children[static_cast<size_t>(i)];
  for (const AttributeRef& attribute : node.attributes) {
    if (!attribute.Has(AttributeRef::kPresent)) continue;
    ReadValue(model, attribute,
              attribute.Has(AttributeRef::kWord) ? entry.word : entry.meaning);
  }
}

}  // namespace korvella::package
