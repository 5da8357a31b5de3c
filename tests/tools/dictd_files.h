// Writing the files of a dictd dictionary in tests.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace korvella::testing_files {

// A number as a dictd index writes it.
inline std::string DictdNumber(uint64_t value) {
  constexpr char kDigits[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string digits;
  do {
    digits.insert(digits.begin(), kDigits[value % 64]);
    value /= 64;
  } while (value > 0);
  return digits;
}

inline void Deflate(z_stream& stream, std::string_view in, int flush,
                    std::string& out) {
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  stream.avail_in = static_cast<uInt>(in.size());
  do {
    char buffer[4096];
    stream.next_out = reinterpret_cast<Bytef*>(buffer);
    stream.avail_out = sizeof(buffer);
    deflate(&stream, flush);
    out.append(buffer, sizeof(buffer) - stream.avail_out);
  } while (stream.avail_out == 0);
}

inline void PutLittleEndian(uint64_t value, int bytes, std::string& out) {
  for (int i = 0; i < bytes; ++i) out += static_cast<char>(value >> (8 * i));
}

// `text` as gzip, as dictzip writes it when `chunk_length` is not 0: each
// chunk of the text deflated so that it can be inflated on its own, and
// their compressed sizes in the header's "RA" field.
inline std::string Gzip(std::string_view text, size_t chunk_length) {
  z_stream stream{};
  deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8,
               Z_DEFAULT_STRATEGY);
  std::string body;
  std::vector<size_t> chunk_sizes;
  if (chunk_length == 0) {
    Deflate(stream, text, Z_FINISH, body);
  } else {
    for (size_t at = 0; at < text.size(); at += chunk_length) {
      const size_t before = body.size();
      const bool last = at + chunk_length >= text.size();
      Deflate(stream, text.substr(at, chunk_length),
              last ? Z_FINISH : Z_FULL_FLUSH, body);
      chunk_sizes.push_back(body.size() - before);
    }
  }
  deflateEnd(&stream);
  std::string file = "\x1F\x8B\x08";
  file += chunk_length == 0 ? '\0' : '\x04';  // FEXTRA
  file += std::string(4, '\0') + "\x02\x03";  // time, flags, OS
  if (chunk_length != 0) {
    PutLittleEndian(4 + 6 + 2 * chunk_sizes.size(), 2, file);  // XLEN
    file += "RA";
    PutLittleEndian(6 + 2 * chunk_sizes.size(), 2, file);
    PutLittleEndian(1, 2, file);  // version
    PutLittleEndian(chunk_length, 2, file);
    PutLittleEndian(chunk_sizes.size(), 2, file);
    for (const size_t size : chunk_sizes) PutLittleEndian(size, 2, file);
  }
  file += body;
  PutLittleEndian(
      crc32(0, reinterpret_cast<const Bytef*>(text.data()), text.size()), 4,
      file);
  PutLittleEndian(text.size(), 4, file);
  return file;
}

}  // namespace korvella::testing_files
