// Layout of a dictionary package file.
//
// A plain package is the dictionary text itself. A scrambled package starts
// with a 250-byte header: byte 3 is the scramble flag ('U' or 'R'), bytes 4-8
// are the key suffix, the rest is not read; the scrambled body follows, one
// plain byte per body byte. Any other value of byte 3 makes the file plain.
#pragma once

#include <cstddef>
#include <cstdint>

namespace korvella::package {

inline constexpr size_t kFlagOffset = 3;
inline constexpr size_t kKeySuffixOffset = 4;
inline constexpr size_t kKeySuffixLength = 5;
inline constexpr size_t kHeaderSize = 250;

inline constexpr uint8_t kFlagU = 85;  // 'U': scrambled with KeyTextU
inline constexpr uint8_t kFlagR = 82;  // 'R': scrambled with KeyTextR

// A key text is a braced GUID: "{8-4-4-4-12}".
inline constexpr size_t kKeyTextLength = 38;

// Key schedule and keystream.
inline constexpr int kAccumulatorCount = 11;
inline constexpr int kAccumulatorModulus = 49;
inline constexpr int kKeystreamPeriod = 453;

}  // namespace korvella::package
