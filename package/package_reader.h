// Reading a package file and de-scrambling its body.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "package/dictionary_document.h"

namespace korvella::package {

// The de-scrambler's two key texts, as the settings give them (unset when the
// setting is absent). They are checked only when a package needs one.
struct KeyTexts {
  std::optional<std::string> u;  // KORVELLA_KEY_TEXT_U, for flag 'U'
  std::optional<std::string> r;  // KORVELLA_KEY_TEXT_R, for any other flag
};

// The key text that a package with scramble flag `flag` needs: keys.u for 85,
// keys.r for any other flag.
// Raises Error(kInvalidArgument) naming the setting (KORVELLA_KEY_TEXT_U or
// KORVELLA_KEY_TEXT_R, never its value) when it is unset or not 38 characters
// shaped as a braced GUID of ASCII letters and digits.
const std::string& CheckedKeyText(int32_t flag, const KeyTexts& keys);

// Reads the whole file at `path` and returns its plain bytes: the file itself
// for a plain package, the de-scrambled body (250 bytes shorter than the
// file) for a scrambled one.
// Raises Error (with the path in its description): kInvalidArgument for an
// empty path, or when the needed key text is unset or not a braced GUID (the
// description names the setting); kFileNotFound; kFileAccess (unreadable, a
// directory, an I/O error); kBadPackage for an empty file, fewer than 4 bytes,
// a scrambled package of fewer than 9 bytes or of 250 bytes or fewer.
std::vector<uint8_t> ReadPackage(const std::string& path, const KeyTexts& keys);

class CodePage;  // package/text_decoding.h

// The text of a package, read a part at a time, so that a long text can be
// parsed as it comes (the installer's way in). Its parts add up to exactly
// what BytesToText(ReadPackage(path, keys), code_page) returns, read without
// ever holding the package's bytes and its text at once: the bytes are read
// into the text's own storage or a small buffer, de-scrambled and decoded
// there. UTF-16 text comes a quarter of a megabyte at a time; 8-bit text
// comes whole in the first part, since UTF-8 found invalid part-way is
// decoded again from its start.
class PackageTextSource final : public TextSource {
 public:
  // Opens the package at `path`, checks its header and reads the start of
  // its text. Raises as ReadPackage, for opening the file and its header.
  PackageTextSource(const std::string& path, const KeyTexts& keys,
                    const CodePage& code_page);
  ~PackageTextSource() override;
  PackageTextSource(const PackageTextSource&) = delete;
  PackageTextSource& operator=(const PackageTextSource&) = delete;

  // The scramble flag of a scrambled package, none for a plain one.
  std::optional<uint8_t> scramble_flag() const;

  // Storage for the whole text, holding none of it yet, that Append fills.
  // Raises Error(kOutOfMemory) naming the package when its text does not
  // fit in memory.
  std::u16string NewText() const;
  // The whole text, read at once: NewText, appended to its end. Raises as
  // NewText and Append.
  std::u16string ReadWhole();

  size_t ExpectedUnits() const override;
  // Raises Error(kFileAccess) when the file cannot be read. REQUIRES: `text`
  // came from NewText and only this has appended to it.
  bool Append(std::u16string& text) override;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The whole text of the package at `path` (PackageTextSource::ReadWhole).
// `scramble_flag`, when given, receives the scramble flag of a scrambled
// package and none for a plain one.
// Raises as PackageTextSource and its ReadWhole.
std::u16string ReadPackageText(const std::string& path, const KeyTexts& keys,
                               const CodePage& code_page,
                               std::optional<uint8_t>* scramble_flag = nullptr);

// `error`, raised for the text of a package scrambled with `flag` that is
// no XML from its very start (DictionaryDocument::FailedBeforeAnyNode), with
// the likely cause added: the key text, named by its setting, may not be the
// one the package was scrambled with.
Error WithKeyTextHint(const Error& error, uint8_t flag);

// What ReadPackage does once the file is read: `bytes` are the whole file,
// `path` names it in errors. Returns the plain bytes (`bytes` itself, moved,
// for a plain package).
// Raises as ReadPackage, except for the errors of opening and reading a file.
std::vector<uint8_t> PlainPackageBytes(std::vector<uint8_t> bytes,
                                       const std::string& path,
                                       const KeyTexts& keys);

// De-scrambles the body of a scrambled package: `plain` receives
// package.size() - 250 bytes. `key_suffix` is header bytes 4-8, `flag` header
// byte 3 (85 chooses keys.u, anything else keys.r).
// REQUIRES: package.size() > 250; the chosen key text is set (it is used as
// it stands: ReadPackage is where key texts are checked).
void GetDecode(std::span<const uint8_t> package, std::vector<uint8_t>* plain,
               std::string_view key_suffix, int32_t flag, const KeyTexts& keys);

// The exact inverse of GetDecode, for building packages: returns `package`
// with its body (bytes 250 on) scrambled under the key text for `flag` and
// the suffix in bytes 4-8. Header bytes are left as they are.
// REQUIRES: as for GetDecode.
void Scramble(std::span<uint8_t> package, std::string_view key_suffix,
              int32_t flag, const KeyTexts& keys);

}  // namespace korvella::package
