// The benchmark's dictionary, entry by entry: the same rows for the package,
// the CSV files of the .import peer and the insert floor, made from the entry
// number alone so that every program agrees without reading the others'
// files.
#pragma once

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

namespace korvella::bench {

inline constexpr char kDictionaryName[] = "Benchmark English-French";
inline constexpr char kSourceLanguage[] = "English";
inline constexpr char kTargetLanguage[] = "French";

// The dictionary row every benchmark database receives, as (column, value)
// pairs; the package carries the same pairs as its attributes.
inline constexpr std::string_view kDictionaryColumns[][2] = {
    {"DictionaryName", kDictionaryName},
    {"SourceLanguage", kSourceLanguage},
    {"TargetLanguage", kTargetLanguage},
    {"Author", "bench/make_dictionary"},
    {"Version", "1"},
};

// Words of about 10 lowercase letters in strictly increasing order; meanings
// of about 40 characters, UTF-8, with a few accented letters that code page
// 1252 holds. Neither holds a character that XML or CSV would need to escape.
class EntryMaker {
 public:
  explicit EntryMaker(int64_t count);

  // REQUIRES: 0 <= i < count.
  void Make(int64_t i, std::string* word, std::string* meaning) const;

 private:
  int prefix_letters_;  // enough for every entry to get its own prefix
  double prefix_step_;
};

// SplitMix64's output function: a well-mixed value from a counter.
inline uint64_t Mix(uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

inline EntryMaker::EntryMaker(int64_t count) {
  double span = 26;
  prefix_letters_ = 1;
  while (span < static_cast<double>(count)) {
    span *= 26;
    ++prefix_letters_;
  }
  prefix_step_ = span / static_cast<double>(count > 0 ? count : 1);
}

inline void EntryMaker::Make(int64_t i, std::string* word,
                             std::string* meaning) const {
  // A fixed-width prefix that grows with i keeps the words in order whatever
  // follows it.
  uint64_t prefix =
      static_cast<uint64_t>(static_cast<double>(i) * prefix_step_);
  word->assign(prefix_letters_, 'a');
  for (int k = prefix_letters_ - 1; k >= 0; --k) {
    (*word)[k] = static_cast<char>('a' + prefix % 26);
    prefix /= 26;
  }
  uint64_t random = Mix(static_cast<uint64_t>(i));
  const int suffix =
      std::max(1, 8 - prefix_letters_ + static_cast<int>(random % 5));
  random /= 5;
  for (int k = 0; k < suffix; ++k) {
    word->push_back(static_cast<char>('a' + random % 26));
    random /= 26;
  }

  static constexpr std::string_view kSyllables[] = {
      "ba", "ce", "di", "fo", "gu", "la", "me", "ni", "po", "ru", "sa",
      "te", "vi", "zo", "ka", "le", "mo", "na", "pe", "ri", "so", "tu",
      "ve", "dé", "rè", "çà", "bü", "ñe", "lø", "ßi", "an", "en", "in",
      "on", "un", "ar", "er", "or", "ur", "st", "tr", "ch", "th", "pl",
      "br", "gr", "qu", "fr", "sp", "cl", "wo", "ha", "je", "ya", "xi",
      "oi", "ea", "ou", "ai", "ie", "ê",  "ï"};
  constexpr size_t kSyllableCount = std::size(kSyllables);
  meaning->clear();
  // SplitMix64's sequence seeded with the entry number: a fresh value for
  // every choice, so no two entries fall into the same run of syllables.
  uint64_t state = static_cast<uint64_t>(i) * 0x100000001B3ull;
  const auto next = [&state] { return Mix(state++); };
  size_t characters = 0;
  const size_t target = 34 + next() % 13;  // 34..46, about 40
  int syllables_in_word = 0;
  int word_length = 2 + static_cast<int>(next() % 3);
  while (characters < target) {
    const std::string_view syllable = kSyllables[next() % kSyllableCount];
    meaning->append(syllable);
    // Accented letters are two bytes but one character.
    for (const char c : syllable) characters += (c & 0xC0) != 0x80;
    if (++syllables_in_word >= word_length && characters + 2 < target) {
      const bool comma = next() % 7 == 0;
      meaning->append(comma ? ", " : " ");
      characters += comma ? 2 : 1;
      syllables_in_word = 0;
      word_length = 2 + static_cast<int>(next() % 3);
    }
  }
}

// The entry numbers 0..count-1 in a fixed pseudo-random order (Fisher-Yates
// driven by Mix): the shuffled dictionary holds the same entries as the
// sorted one, entry order[p] at place p, the same on every machine.
inline std::vector<int64_t> ShuffledOrder(int64_t count) {
  std::vector<int64_t> order(static_cast<size_t>(count));
  for (int64_t i = 0; i < count; ++i) order[i] = i;
  for (int64_t i = count - 1; i > 0; --i) {
    const int64_t j = static_cast<int64_t>(
        Mix(0x5EED0000ull + static_cast<uint64_t>(i)) %
        static_cast<uint64_t>(i + 1));
    std::swap(order[i], order[j]);
  }
  return order;
}

}  // namespace korvella::bench
