// Table-driven CRC-32: byte at a time, and sixteen bytes at a time (slicing-by-16).
#include <array>

#include "format/CRC.h"
#include "format/crc/Crc32Impl.h"

namespace quillop::crc {

namespace {

using SliceTables = std::array<std::array<uint32_t, 256>, 16>;

// Table k advances a byte through k further zero bytes, so sixteen lookups fold
// sixteen bytes at once.
SliceTables MakeSliceTables() {
  SliceTables t{};
  t[0] = CrcTable;
  for (size_t k = 1; k < t.size(); ++k) {
    for (size_t i = 0; i < 256; ++i) t[k][i] = (t[k - 1][i] >> 8) ^ CrcTable[t[k - 1][i] & 0xFF];
  }
  return t;
}

const SliceTables& Tables() {
  static const SliceTables tables = MakeSliceTables();
  return tables;
}

// Little-endian by construction; compilers turn this into one load.
inline uint32_t Load32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

}  // namespace

uint32_t UpdateBytewise(uint32_t crc, const uint8_t* data, size_t count) {
  for (size_t i = 0; i < count; ++i) crc = (crc >> 8) ^ CrcTable[(crc ^ data[i]) & 0xFF];
  return crc;
}

uint32_t UpdateSlice16(uint32_t crc, const uint8_t* data, size_t count) {
  const SliceTables& t = Tables();
  while (count >= 16) {
    const uint32_t a = crc ^ Load32(data);
    const uint32_t b = Load32(data + 4);
    const uint32_t c = Load32(data + 8);
    const uint32_t d = Load32(data + 12);
    crc = t[15][a & 0xFF] ^ t[14][(a >> 8) & 0xFF] ^ t[13][(a >> 16) & 0xFF] ^ t[12][a >> 24] ^
          t[11][b & 0xFF] ^ t[10][(b >> 8) & 0xFF] ^ t[9][(b >> 16) & 0xFF] ^ t[8][b >> 24] ^
          t[7][c & 0xFF] ^ t[6][(c >> 8) & 0xFF] ^ t[5][(c >> 16) & 0xFF] ^ t[4][c >> 24] ^
          t[3][d & 0xFF] ^ t[2][(d >> 8) & 0xFF] ^ t[1][(d >> 16) & 0xFF] ^ t[0][d >> 24];
    data += 16;
    count -= 16;
  }
  return UpdateBytewise(crc, data, count);
}

}  // namespace quillop::crc
