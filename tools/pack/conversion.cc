/*
 * Turns a stream of entries into the bytes of a package, and settles beforehand which attributes
 * its dictionary element carries. DictionaryAttributes merges three sources of rising authority:
 * file name, the source's own description, and the user's options. Its result is meant for
 * ConvertToPackage, which pulls entries one at a time from an EntrySource, passes them through a
 * DictionaryWriter into a PackageWriter, and lets the caller cancel between entries.
 */
#include "tools/pack/conversion.h"

#include <algorithm>
#include <filesystem>

namespace korvella::pack {
namespace {

bool IsLanguageCode(std::string_view part) {
  return (part.size() == 2 || part.size() == 3) &&
         std::all_of(part.begin(), part.end(),
                     [](char c) { return c >= 'a' && c <= 'z'; });
}

// Folds ASCII letters only, whatever the locale. The sizes are compared first because std::equal
// reads as many characters of `b` as `a` has.
bool SameName(std::string_view a, std::string_view b) {
  const auto lower = [](char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  };
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(),
                    [&](char x, char y) { return lower(x) == lower(y); });
}

std::vector<Attribute>::iterator Find(std::vector<Attribute>& attributes,
                                      std::string_view name) {
  return std::find_if(attributes.begin(), attributes.end(),
                      [&](const Attribute& attribute) {
                        return SameName(attribute.name, name);
                      });
}

constexpr char kDictionaryName[] = "DictionaryName";

}  // namespace

std::optional<std::pair<std::string, std::string>> LanguagesOfFileName(
    const std::string& path) {
  std::string name = std::filesystem::path(path).filename().string();
  // Tested before the general case, which would cut only ".dz" and leave "en.dict" as the target
  // of "de-en.dict.dz".
  if (name.ends_with(".dict.dz")) {
    name.resize(name.size() - 8);
  } else if (const size_t dot = name.rfind('.');
             dot != std::string::npos && dot > 0) {
    name.resize(dot);
  }
  const size_t second = name.rfind('-');
  // A hyphen at position 0 leaves no first code, and first_end - 1 below would wrap around.
  if (second == std::string::npos || second == 0) return std::nullopt;
  const size_t first_end = second;
  // In "freedict-deu-eng" `second` is 12 and `first_start` is 8, so the first code is the 3
  // characters from 9, "deu". An underscore or a dot may also stand before it.
  const size_t first_start = name.find_last_of("-_.", first_end - 1);
  const std::string first = name.substr(
      first_start == std::string::npos ? 0 : first_start + 1,
      first_end - (first_start == std::string::npos ? 0 : first_start + 1));
  const std::string target = name.substr(second + 1);
  if (!IsLanguageCode(first) || !IsLanguageCode(target)) return std::nullopt;
  return std::make_pair(first, target);
}

std::vector<Attribute> DictionaryAttributes(
    std::vector<Attribute> described, const std::string& path,
    const std::string& fallback_name, const std::vector<Attribute>& given) {
  std::vector<Attribute> attributes = std::move(described);
  if (Find(attributes, kDictionaryName) == attributes.end() &&
      !fallback_name.empty()) {
    attributes.insert(attributes.begin(), {kDictionaryName, fallback_name});
  }
  if (const auto languages = LanguagesOfFileName(path)) {
    for (const auto& [name, value] :
         {std::pair<const char*, const std::string&>{"SourceLanguage",
                                                     languages->first},
          std::pair<const char*, const std::string&>{"TargetLanguage",
                                                     languages->second}}) {
      if (Find(attributes, name) == attributes.end()) {
        attributes.push_back({name, value});
      }
    }
  }
  // Applied last, so an empty option can also remove a language that the file name supplied.
  // `found` is looked up anew for each option, as adding or erasing invalidates it.
  for (const Attribute& option : given) {
    const auto found = Find(attributes, option.name);
    if (found == attributes.end()) {
      if (!option.value.empty()) attributes.push_back(option);
    } else if (option.value.empty()) {
      attributes.erase(found);
    } else {
      found->value = option.value;
    }
  }
  const auto name = Find(attributes, kDictionaryName);
  // Moves the name to the front and keeps the order of the others: A, B, Name, C becomes Name, A,
  // B, C.
  if (name != attributes.end()) std::rotate(attributes.begin(), name, name + 1);
  return attributes;
}

std::vector<uint8_t> ConvertToPackage(EntrySource& source,
                                      const std::vector<Attribute>& attributes,
                                      const package::PackageOptions& options,
                                      const package::KeyTexts& keys,
                                      uint64_t size_hint, DocumentCheck& check,
                                      const ProgressReport& progress) {
  package::PackageWriter package(options, keys);
  package.Reserve(size_hint);
  DictionaryWriter writer(package, attributes, check);
  constexpr int64_t kEntriesBetweenReports = 4096;
  const std::u16string status = u"Converting...";
  SourceEntry entry;
  while (source.Next(entry)) {
    writer.Add(entry);
    // An empty `progress` is allowed and never called. Cancelling throws, which discards the
    // unfinished package with the locals.
    if (writer.entry_count() % kEntriesBetweenReports == 0 && progress &&
        progress(status, source.Progress())) {
      throw Cancelled{};
    }
  }
  // The writer must end the document before the package is finished around it. The report in
  // between is the last chance to cancel.
  writer.Finish();
  if (progress && progress(u"Writing the package...", 1)) throw Cancelled{};
  return std::move(package).Finish();
}

}  // namespace korvella::pack
