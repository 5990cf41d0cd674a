// The ID3v1 trailer: the 128 bytes at a file's end that name its track in Latin-1.
// Bytes in, no I/O; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "format/Id3v2.h"

namespace quillop {

inline constexpr size_t Id3v1Length = 128;

// The names in the ID3v1 tag that ends the `size` bytes at `tail` (a stream's last
// bytes); nothing when they end in none.
std::optional<TTrackTags> ReadId3v1(const uint8_t* tail, size_t size);

}  // namespace quillop
