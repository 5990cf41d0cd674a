/*
 * Gives every stream generic copying and piece-by-piece reading built on its virtual Read and
 * Write, and gives the memory stream its vector-backed versions, whose ReadPieces lends its own
 * bytes instead of copying. The generic ReadPiecesInTwo sends everything to lane 0 on the calling
 * thread and never calls poll.
 */
#include "platform/Stream.h"

#include <algorithm>
#include <cstring>

#include "platform/Errors.h"

namespace quillop {

void TStream::ReadBuffer(void* buffer, size_t count) {
  if (Read(buffer, count) != count) throw EReadError("stream read error", ShortReadReason);
}

void TStream::CopyFrom(TStream& source, int64_t count) {
  if (count <= 0) return;
  // The chunk is never larger than the copy, so copying 100 bytes allocates 100, not 64 KiB.
  std::vector<uint8_t> chunk(static_cast<size_t>(std::min<int64_t>(count, 64 * 1024)));
  while (count > 0) {
    const size_t n = static_cast<size_t>(std::min<int64_t>(count, int64_t(chunk.size())));
    // A short source raises here, after the earlier chunks have already been written to this
    // stream.
    source.ReadBuffer(chunk.data(), n);
    Write(chunk.data(), n);
    count -= static_cast<int64_t>(n);
  }
}

// Reads blocks of a few pieces into one buffer that stays in the CPU's cache.
bool TStream::ReadPieces(int64_t count, size_t piece, const TPieceTaker& take) {
  if (count <= 0) return true;
  // A piece of 0 would never advance TakePieces, so it counts as 1.
  piece = std::max<size_t>(piece, 1);
  // Whole pieces per block, so no piece straddles two reads: piece 1000 gives 131072 / 1000 = 131
  // pieces, a 131000-byte block.
  const size_t blockSize = PieceBlockSize(piece);
  std::vector<uint8_t> block(static_cast<size_t>(std::min<int64_t>(count, int64_t(blockSize))));
  while (count > 0) {
    const size_t n = static_cast<size_t>(std::min<int64_t>(count, int64_t(block.size())));
    ReadBuffer(block.data(), n);
    if (!TakePieces(block.data(), n, piece, take)) return false;
    count -= static_cast<int64_t>(n);
  }
  return true;
}

bool TStream::ReadPiecesInTwo(int64_t count, size_t piece, const TLaneTaker& take,
                              const std::function<bool()>& /*poll*/, int64_t /*split*/) {
  return ReadPieces(count, piece,
                    [&take](const uint8_t* data, size_t n) { return take(0, data, n); });
}

bool TakePieces(const uint8_t* data, size_t count, size_t piece, const TStream::TPieceTaker& take) {
  for (size_t done = 0; done < count;) {
    // Count 10 with piece 4 hands over 4, 4, then 2.
    const size_t n = std::min(piece, count - done);
    if (!take(data + done, n)) return false;
    done += n;
  }
  return true;
}

int64_t TMemoryStream::Seek(int64_t offset, SeekOrigin origin) {
  const int64_t base = origin == SeekOrigin::Begin     ? 0
                       : origin == SeekOrigin::Current ? FPosition
                                                       : Size();
  // Only a negative result is refused; a position past the end is allowed, where Read returns 0
  // and Write fills the gap.
  if (offset < -base) throw EStreamError("seek before the start of a stream");
  FPosition = base + offset;
  return FPosition;
}

size_t TMemoryStream::Read(void* buffer, size_t count) {
  if (FPosition >= Size()) return 0;
  const size_t n = std::min(count, static_cast<size_t>(Size() - FPosition));
  if (n > 0) std::memcpy(buffer, FData.data() + FPosition, n);
  FPosition += static_cast<int64_t>(n);
  return n;
}

bool TMemoryStream::ReadPieces(int64_t count, size_t piece, const TPieceTaker& take) {
  if (count <= 0) return true;
  // Compares count with the bytes left rather than adding to the position, so it cannot overflow;
  // the position stays unchanged when this raises.
  if (FPosition > Size() || count > Size() - FPosition)
    throw EReadError("stream read error", ShortReadReason);
  const uint8_t* data = FData.data() + FPosition;
  FPosition += count;
  return TakePieces(data, static_cast<size_t>(count), std::max<size_t>(piece, 1), take);
}

// Writing past the end fills the gap with zeros, as a file does.
void TMemoryStream::Write(const void* buffer, size_t count) {
  if (count == 0) return;
  const size_t end = static_cast<size_t>(FPosition) + count;
  // resize value-initialises the new bytes, which is what fills the gap with zeros.
  if (end > FData.size()) FData.resize(end);
  std::memcpy(FData.data() + FPosition, buffer, count);
  FPosition = static_cast<int64_t>(end);
}

}  // namespace quillop
