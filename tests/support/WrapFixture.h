// An independent model of the wrapped layout for tests: the expected bytes of a
// join, computed here without the engine's index code, with zlib's CRC as oracle
// where it is available.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "format/CRC.h"
#include "format/Wrap.h"

#ifdef QUILLOP_HAVE_ZLIB
#include <zlib.h>
#endif

namespace quillop::testing {

inline uint32_t OracleCrc32(const uint8_t* data, size_t size) {
#ifdef QUILLOP_HAVE_ZLIB
  return static_cast<uint32_t>(crc32(0L, data, static_cast<uInt>(size)));
#else
  // Bit by bit, straight from the polynomial: independent of the table code.
  uint32_t crc = 0xFFFFFFFF;
  for (size_t i = 0; i < size; ++i) {
    crc ^= data[i];
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
  }
  return ~crc;
#endif
}

struct Entry {
  std::string name;  // stored bytes
  std::vector<uint8_t> data;
};

inline void PutBE32(std::vector<uint8_t>& out, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<uint8_t>(v >> s));
}

// The index of a wrapped file as the format lays it out, CRC field zero.
inline std::vector<uint8_t> ExpectedIndex(const std::vector<Entry>& entries) {
  uint32_t length = 20;
  for (const auto& e : entries) length += 4 + static_cast<uint32_t>(e.name.size()) + 1;
  std::vector<uint8_t> index = {
      'W', 'R', 'A', 'P', '0', '5', 1, static_cast<uint8_t>(entries.size()), 0, 0, 0, 0};
  uint32_t split = length;
  PutBE32(index, split);
  for (const auto& e : entries) {
    index.insert(index.end(), e.name.begin(), e.name.end());
    index.push_back(0);
    split += static_cast<uint32_t>(e.data.size());
    PutBE32(index, split);
  }
  PutBE32(index, 0);
  return index;
}

// Patches the stored CRC of a whole wrapped file so it passes its check.
inline void FixCrc(std::vector<uint8_t>& file, size_t trailer = 0) {
  const uint32_t crc = OracleCrc32(file.data() + 472, file.size() - 472 - trailer);
  for (int k = 0; k < 4; ++k) file[468 + k] = static_cast<uint8_t>(crc >> (24 - 8 * k));
}

// The whole file a join of these entries must produce.
inline std::vector<uint8_t> ExpectedWrappedFile(const std::vector<Entry>& entries) {
  std::vector<uint8_t> file(HeaderTemplate.begin(), HeaderTemplate.begin() + 460);
  const size_t count = entries.size();
  if (count > 9) file[21] = static_cast<uint8_t>('0' + (count / 10) % 10);
  file[22] = static_cast<uint8_t>('0' + count % 10);
  file[42] = '0';
  file[44] = '5';
  const auto index = ExpectedIndex(entries);
  file.insert(file.end(), index.begin(), index.end());
  for (const auto& e : entries) file.insert(file.end(), e.data.begin(), e.data.end());
  file.push_back(0);
  FixCrc(file);
  return file;
}

}  // namespace quillop::testing
