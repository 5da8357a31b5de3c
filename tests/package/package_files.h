// Fixture verbs shared by the package tests: write a package file, build a
// scrambled package around a body.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "package/package_format.h"
#include "package/package_reader.h"

namespace korvella::package::testing_files {

inline const KeyTexts kKeys{"{01234567-89AB-CDEF-0123-456789ABCDEF}",
                            "{ZYXWVUTS-rqpo-NMLK-jihg-FEDCBA987654}"};

// A fresh path under the test's temporary folder.
inline std::string TempPath(const std::string& name) {
  const auto dir = std::filesystem::path(::testing::TempDir()) / "korvella";
  std::filesystem::create_directories(dir);
  const auto path = dir / name;
  std::filesystem::remove_all(path);
  return path.string();
}

inline std::string WriteFile(const std::string& name,
                             const std::vector<uint8_t>& bytes) {
  const std::string path = TempPath(name);
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
  return path;
}

// A package of `size` bytes with `flag` at byte 3 and `suffix` at bytes 4-8
// (as far as the size allows), the rest filled with `fill`.
inline std::vector<uint8_t> Package(size_t size, uint8_t flag,
                                    std::string_view suffix = "abcde",
                                    uint8_t fill = 0) {
  std::vector<uint8_t> bytes(size, fill);
  if (size > kFlagOffset) bytes[kFlagOffset] = flag;
  for (size_t i = 0; i < suffix.size() && kKeySuffixOffset + i < size; ++i) {
    bytes[kKeySuffixOffset + i] = static_cast<uint8_t>(suffix[i]);
  }
  return bytes;
}

// A package scrambled under `flag` with `suffix` around `body`.
inline std::vector<uint8_t> Scrambled(const std::vector<uint8_t>& body,
                                      uint8_t flag,
                                      std::string_view suffix = "abcde") {
  std::vector<uint8_t> package = Package(kHeaderSize, flag, suffix);
  package.insert(package.end(), body.begin(), body.end());
  Scramble(package, suffix, flag, kKeys);
  return package;
}

}  // namespace korvella::package::testing_files
