// The dictionary document reader on arbitrary package text: Load,
// ReadDictionaryDescription, EntryCount and every ReadEntry. The text comes
// from the plain bytes as the installer makes it (BytesToText, code page
// 1252), so both UTF-16 and single-byte inputs reach the parser.
//
// The reader keeps most values as ranges of the text instead of copying
// them; a second, plain expat parse that copies every value is the oracle
// for what each entry must hold. A parse of the text read a few characters
// at a time, by one thread or in pieces (by parts run one after another
// here), must read exactly as the parse by one thread of the whole text.
#include <expat.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common/text.h"
#include "fuzz/fuzz_check.h"
#include "package/dictionary_document.h"
#include "package/text_decoding.h"

namespace korvella::package {
namespace {

using Attributes = std::vector<std::pair<std::u16string, std::u16string>>;

// What a plain parse sees: whether the text is well-formed, the dictionary
// element's attributes, and the first two attributes of each element child
// of the dictionary element.
struct Reference {
  bool well_formed = false;
  Attributes dictionary;
  std::vector<Attributes> children;
  int depth = 0;
  XML_Parser parser = nullptr;
};

void XMLCALL StartElement(void* data, const XML_Char*,
                          const XML_Char** attributes) {
  auto* reference = static_cast<Reference*>(data);
  if (reference->depth <= 1) {
    Attributes read;
    for (int k = 0; attributes[2 * k] != nullptr; ++k) {
      if (reference->depth == 1 && k == 2) break;
      read.emplace_back(FromUtf8(attributes[2 * k]),
                        FromUtf8(attributes[2 * k + 1]));
    }
    if (reference->depth == 0) {
      reference->dictionary = std::move(read);
    } else {
      reference->children.push_back(std::move(read));
    }
  }
  ++reference->depth;
}

void XMLCALL EndElement(void* data, const XML_Char*) {
  --static_cast<Reference*>(data)->depth;
}

// As the reader: an entity left unread is an error, and no external entity
// is ever read.
void XMLCALL SkippedEntity(void* data, const XML_Char*, int) {
  XML_StopParser(static_cast<Reference*>(data)->parser, XML_FALSE);
}

int XMLCALL ExternalEntityRef(XML_Parser, const XML_Char*, const XML_Char*,
                              const XML_Char*, const XML_Char*) {
  return XML_STATUS_ERROR;
}

// A high surrogate not followed by a low one, or a low one not preceded by a
// high one: the reader refuses such a text whatever expat makes of it.
bool HasLoneSurrogate(const std::u16string& text) {
  for (size_t i = 0; i < text.size(); ++i) {
    const bool high = text[i] >= 0xD800 && text[i] <= 0xDBFF;
    const bool low = text[i] >= 0xDC00 && text[i] <= 0xDFFF;
    const bool next_low =
        i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF;
    if (low) return true;  // a pair's low half is passed over below
    if (high && !next_low) return true;
    if (high) ++i;
  }
  return false;
}

Reference Parse(const std::u16string& text) {
  Reference reference;
  reference.parser = XML_ParserCreate("UTF-16LE");
  FUZZ_CHECK(reference.parser != nullptr);
  XML_SetUserData(reference.parser, &reference);
  XML_SetElementHandler(reference.parser, StartElement, EndElement);
  XML_SetSkippedEntityHandler(reference.parser, SkippedEntity);
  XML_SetExternalEntityRefHandler(reference.parser, ExternalEntityRef);
  XML_SetParamEntityParsing(reference.parser,
                            XML_PARAM_ENTITY_PARSING_UNLESS_STANDALONE);
  reference.well_formed =
      XML_Parse(reference.parser, reinterpret_cast<const char*>(text.data()),
                static_cast<int>(text.size() * sizeof(char16_t)),
                XML_TRUE) == XML_STATUS_OK &&
      !HasLoneSurrogate(text);
  XML_ParserFree(reference.parser);
  return reference;
}

// The (word, meaning) after each entry, with runs of equal ones merged:
// nodes other than elements change nothing, so the runs line up with the
// reference's element children.
using States = std::vector<std::pair<std::u16string, std::u16string>>;

void Append(States& states, const std::u16string& word,
            const std::u16string& meaning) {
  if (states.empty() || states.back().first != word ||
      states.back().second != meaning) {
    states.emplace_back(word, meaning);
  }
}

// The documented rule: attributes 0 and 1, "Word" gives the word, any other
// the meaning, a missing one repeats the assignment before it.
States ExpectedStates(const Reference& reference) {
  States states;
  std::u16string word;
  std::u16string meaning;
  bool last_is_word = false;
  std::u16string last_value;
  Append(states, word, meaning);
  for (const Attributes& child : reference.children) {
    for (size_t k = 0; k < 2; ++k) {
      if (k < child.size()) {
        last_is_word = child[k].first == u"Word";
        last_value = child[k].second;
      }
      (last_is_word ? word : meaning) = last_value;
    }
    Append(states, word, meaning);
  }
  return states;
}

constexpr char kUnreadable[] = "the document cannot be read: line ";

// Hands the text on `part` characters at a time, as a package read while it
// is parsed does.
class PartsSource : public TextSource {
 public:
  PartsSource(const std::u16string& text, size_t part)
      : text_(text), part_(part) {}
  size_t ExpectedUnits() const override { return text_.size(); }
  bool Append(std::u16string& text) override {
    if (given_ == text_.size()) return false;
    const size_t units = std::min(part_, text_.size() - given_);
    FUZZ_CHECK(text.size() + units <= text.capacity());
    text.append(text_, given_, units);
    given_ += units;
    return true;
  }

 private:
  const std::u16string& text_;
  const size_t part_;
  size_t given_ = 0;
};

}  // namespace
}  // namespace korvella::package

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace korvella;
  using namespace korvella::package;
  const std::u16string text =
      BytesToText(std::span(data, size), CodePage::Get(1252));
  const Reference reference = Parse(text);

  DictionaryDocument document;
  document.Load(text);
  DictionaryDescription description;
  const std::optional<Error> error =
      fuzz::Raised([&] { description = document.ReadDictionaryDescription(); });
  const int32_t count = document.EntryCount();
  if (error) {
    FUZZ_CHECK(error->code() == ErrorCode::kBadDocument);
    const bool unreadable = error->description().starts_with(kUnreadable);
    FUZZ_CHECK(unreadable == !reference.well_formed);
    if (unreadable) FUZZ_CHECK(count == 0);
  } else {
    FUZZ_CHECK(reference.well_formed);
    const Attributes& expected = reference.dictionary;
    FUZZ_CHECK(description.attribute_count ==
               static_cast<int>(expected.size()));
    FUZZ_CHECK(description.last_attribute_index ==
               (expected.empty() ? 0 : static_cast<int>(expected.size()) - 1));
    for (size_t i = 0; i < expected.size(); ++i) {
      FUZZ_CHECK(description.attribute_names[i] == expected[i].first);
      FUZZ_CHECK(description.attribute_values[i] == expected[i].second);
    }
  }
  {
    // Parts of a few characters, which cut markup and surrogate pairs
    // anywhere, and pieces of a few characters, so that they start
    // anywhere markup does.
    const int workers = 1 + static_cast<int>(size % 4);
    std::u16string room;
    room.reserve(text.size());
    DictionaryDocument pieces;
    pieces.BeginParse(std::move(room),
                      std::make_unique<PartsSource>(text, 1 + size % 3),
                      {.workers = workers, .min_piece_units = 8});
    for (int worker = 0; worker < workers; ++worker) pieces.RunParse(worker);
    const std::optional<Error> pieces_error =
        fuzz::Raised([&] { pieces.ReadDictionaryDescription(); });
    FUZZ_CHECK(pieces_error.has_value() == error.has_value());
    if (error) FUZZ_CHECK(pieces_error->description() == error->description());
    FUZZ_CHECK(pieces.EntryCount() == count);
    FUZZ_CHECK(pieces.FailedBeforeAnyNode() == document.FailedBeforeAnyNode());
    Entry one;
    Entry other;
    for (int32_t i = 0; i < count; ++i) {
      document.ReadEntry(i, one);
      pieces.ReadEntry(i, other);
      FUZZ_CHECK(one.word == other.word && one.meaning == other.meaning);
    }
  }
  if (!reference.well_formed) return 0;

  FUZZ_CHECK(count >= static_cast<int32_t>(reference.children.size()));
  States states;
  Append(states, u"", u"");
  Entry entry;
  for (int32_t i = 0; i < count; ++i) {
    document.ReadEntry(i, entry);
    Append(states, entry.word, entry.meaning);
  }
  FUZZ_CHECK(states == ExpectedStates(reference));
  return 0;
}
