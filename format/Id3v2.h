// What a person reads in an ID3v2 tag: its frames and its title. Versions 2.2 to 2.4, the four text
// encodings. Bytes in, no I/O; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "platform/Strings.h"

namespace quillop {

// What a person would lose with an ID3v2 tag: how many frames it holds and its title
// (TIT2, or TT2 in version 2.2; of several strings, version 2.4's, the first).
struct TId3v2Summary {
  int Frames = 0;
  String Title;  // empty when the tag has none
};
// The tag that opens `tag`, or nothing when the bytes open no ID3v2 tag.
std::optional<TId3v2Summary> SummarizeId3v2(const uint8_t* tag, size_t size);

}  // namespace quillop
