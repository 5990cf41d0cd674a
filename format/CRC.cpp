#include "format/CRC.h"

namespace quillop {

namespace {
constexpr std::array<uint32_t, 256> MakeTable() {
  std::array<uint32_t, 256> table{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    table[i] = c;
  }
  return table;
}
}  // namespace

const std::array<uint32_t, 256> CrcTable = MakeTable();

uint32_t Crc32Update(uint32_t crc, const uint8_t* data, size_t count) {
  for (size_t i = 0; i < count; ++i) crc = (crc >> 8) ^ CrcTable[(crc ^ data[i]) & 0xFF];
  return crc;
}

}  // namespace quillop
