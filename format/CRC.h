// CRC-32 of the ISO-HDLC family (zlib, PNG): reflected polynomial 0xEDB88320.
// Pure functions; any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace quillop {

// The 256-entry table of the reflected polynomial; entry 1 is 0x77073096.
extern const std::array<uint32_t, 256> CrcTable;

// Folds count bytes into crc without presetting or inverting it: callers start
// from 0xFFFFFFFF and invert the final value, as the wrapped format does.
uint32_t Crc32Update(uint32_t crc, const uint8_t* data, size_t count);

// Joins the registers of two adjacent runs folded apart: given crcA =
// Crc32Update(r, A, lenA) and crcB = Crc32Update(0, B, lengthB), returns
// Crc32Update(r, A followed by B). Takes microseconds whatever the length, so that
// runs folded at once on several cores cost no extra pass.
uint32_t Crc32Combine(uint32_t crcA, uint32_t crcB, uint64_t lengthB);

}  // namespace quillop
