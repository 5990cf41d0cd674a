#include "engine/ExistingWrap.h"

#include "engine/Types.h"

namespace quillop {

uint32_t ReadExistingWrap(TStream& old, size_t newCount, int64_t newIndexLength,
                          const std::function<bool(int64_t pos, int64_t end)>& onCrcChunk,
                          TExistingWrap& out) {
  out = {};
  out.split.assign(MaxWrappedFiles + 1, 0);
  SplitPointsArray& split = out.split;
  const int64_t oldSize = old.Size();
  if (oldSize == 0) return StatusFileEmpty;
  out.size = oldSize;
  GetID3v2TagSize(old, 0);
  if (!FindWrapMarker(old)) return StatusNotWrapped;
  const int64_t indexStart = old.Position() - static_cast<int64_t>(WrapMarker.size());
  old.Seek(2, SeekOrigin::Current);  // the version characters are not compared
  const int flag = ReadByteValue(old);
  if (flag > MaxCrcFlag) return StatusVersionTooNew;
  // An index that does not add up is damaged whatever its CRC says: the window
  // says so as it does of a file that fails its CRC.
  if (!CheckIndex(old, indexStart).Sound()) return StatusBadCrc;
  old.Seek(indexStart + static_cast<int64_t>(WrapMarker.size()) + 3, SeekOrigin::Begin);
  const int oldCount = ReadByteValue(old);

  if (flag != 0) {
    const uint32_t stored = ReadBigEndian32(old);
    const int64_t p0 = old.Position();
    const CrcCheck check = CheckStoredCrc(old, stored, p0, onCrcChunk);
    if (check == CrcCheck::Stopped) return StatusCancelled;
    if (check == CrcCheck::Mismatch) return StatusBadCrc;
    old.Seek(p0, SeekOrigin::Begin);
  }

  const uint32_t sp0old = ReadBigEndian32(old);
  split[0] = sp0old;
  if (newCount + static_cast<size_t>(oldCount) > static_cast<size_t>(MaxWrappedFiles))
    return StatusTooManyFiles;

  // The index was found sound above; should the file change meanwhile, the join
  // still ends as a damaged file rather than steering reads or writes outside the buffer.
  if (sp0old > MaxIndexLength || indexStart + sp0old > oldSize) return StatusBadCrc;
  const int64_t newEntries = newIndexLength - 20;  // the new names and their split points
  const int64_t L = newIndexLength + sp0old - IndexFixedSize -
                    static_cast<int64_t>(WrapMarker.size()) - 8 - (flag != 0 ? CrcFieldSize : 0);
  const int64_t oldEntriesEnd = L - 8 - newEntries;  // room for the carried-over entries
  if (oldEntriesEnd < 12) return StatusBadCrc;
  std::vector<uint8_t>& index = out.index;
  index.assign(static_cast<size_t>(L), 0);

  int64_t i = 12;
  for (int j = 1; j <= oldCount; ++j) {
    i += 4;  // room for split point j - 1
    uint16_t c;
    do {
      if (i >= oldEntriesEnd) return StatusBadCrc;
      c = ReadByteValue(old);
      index[static_cast<size_t>(i++)] = static_cast<uint8_t>(c);
    } while (c != 0);
    split[j] = ReadBigEndian32(old);
    if (split[j] < split[j - 1]) return StatusBadCrc;
  }
  if (indexStart + split[oldCount] > oldSize) return StatusBadCrc;

  // Exactly the old entries' audio: not the old index, closing byte or trailer.
  out.oldCount = oldCount;
  out.carryStart = indexStart + sp0old;
  out.carryEnd = indexStart + split[oldCount];
  // An ID3v1 trailer the user added stays at the end: the CRC leaves it out.
  // The index was found to end the file there or 128 bytes before its end.
  if (const int64_t after = out.carryEnd + 1; after < oldSize) {
    out.trailer.resize(static_cast<size_t>(oldSize - after));
    old.Seek(after, SeekOrigin::Begin);
    old.ReadBuffer(out.trailer.data(), out.trailer.size());
  }
  const uint32_t delta = static_cast<uint32_t>(L - sp0old);
  for (int j = 0; j <= oldCount; ++j) split[j] += delta;
  return StatusOk;
}

}  // namespace quillop
