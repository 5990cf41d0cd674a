// The CRC-32 implementations behind Crc32Update, named so that tests and benchmarks
// can run each one, including the fallbacks this CPU would never pick. All of them
// share Crc32Update's contract (no preset, no inversion). Pure functions; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace quillop::crc {

using UpdateFn = uint32_t (*)(uint32_t crc, const uint8_t* data, size_t count);

// One byte per step through CrcTable: the reference the others are held to.
uint32_t UpdateBytewise(uint32_t crc, const uint8_t* data, size_t count);
// Sixteen bytes per step through sixteen derived tables: the portable fallback.
uint32_t UpdateSlice16(uint32_t crc, const uint8_t* data, size_t count);

struct Implementation {
  const char* name;
  UpdateFn update;
  bool supported;  // this CPU (and this build) can run it
};

// Every implementation of this build, the fastest first; the first supported one
// is what Crc32Update uses.
std::span<const Implementation> Implementations();

}  // namespace quillop::crc
