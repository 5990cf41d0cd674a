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
  std::vector<uint8_t> chunk(static_cast<size_t>(std::min<int64_t>(count, 64 * 1024)));
  while (count > 0) {
    const size_t n = static_cast<size_t>(std::min<int64_t>(count, int64_t(chunk.size())));
    source.ReadBuffer(chunk.data(), n);
    Write(chunk.data(), n);
    count -= static_cast<int64_t>(n);
  }
}

int64_t TMemoryStream::Seek(int64_t offset, SeekOrigin origin) {
  const int64_t base = origin == SeekOrigin::Begin     ? 0
                       : origin == SeekOrigin::Current ? FPosition
                                                       : Size();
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

// Writing past the end fills the gap with zeros, as a file does.
void TMemoryStream::Write(const void* buffer, size_t count) {
  if (count == 0) return;
  const size_t end = static_cast<size_t>(FPosition) + count;
  if (end > FData.size()) FData.resize(end);
  std::memcpy(FData.data() + FPosition, buffer, count);
  FPosition = static_cast<int64_t>(end);
}

}  // namespace quillop
