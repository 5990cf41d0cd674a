// What an extension takes over from an existing wrapped destination: its checks,
// the carried-over names placed in the new index, the shifted split points and the
// range of old audio to copy. Works on any seekable stream, so that it can be
// exercised from memory. One thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "format/Wrap.h"
#include "platform/Stream.h"

namespace quillop {

struct TExistingWrap {
  int64_t size = 0;  // the existing file's whole size
  int oldCount = 0;  // entries carried over
  // The whole new index, zero-filled, with the carried-over names already in place.
  std::vector<uint8_t> index;
  // MaxWrappedFiles + 1 split points; 0..oldCount are set, shifted so that split
  // point 0 is the new index's length and every old entry keeps its size.
  SplitPointsArray split;
  // The old entries' audio, as offsets in the existing file.
  int64_t carryStart = 0, carryEnd = 0;
  // The existing file's ID3v1 trailer (128 bytes), or nothing: it goes after the
  // new file's closing byte, outside the CRC, as it was.
  std::vector<uint8_t> trailer;
};

// Reads `old` as the destination of an extension by newCount sources whose own
// index would be newIndexLength bytes (GetIndexLength of their names). onCrcChunk
// is asked after each chunk of the CRC check whether to go on (false: cancelled).
// Returns StatusOk with `out` filled, or the status that refuses the extension.
// Raises the stream's errors on I/O failures.
uint32_t ReadExistingWrap(TStream& old, size_t newCount, int64_t newIndexLength,
                          const std::function<bool(int64_t pos, int64_t end)>& onCrcChunk,
                          TExistingWrap& out);

}  // namespace quillop
