// Fuzz target: an extension's reading of an existing destination over arbitrary
// bytes. When the reading accepts the file, the rest of the join is done in memory
// and its result must list the old entries, byte for byte, followed by the new ones.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "engine/ExistingWrap.h"
#include "engine/MP3WrapInfo.h"
#include "engine/Types.h"
#include "format/Wrap.h"
#include "platform/Stream.h"

using namespace quillop;

namespace {

void Require(bool condition) {
  if (!condition) std::abort();
}

const TStringList& Sources() {
  static const TStringList sources = {u"/music/new one.mp3", u"C:\\b.mp3"};
  return sources;
}
constexpr uint32_t SourceSizes[] = {3, 5};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<uint8_t> bytes(data, data + size);
  TMemoryStream old(bytes);
  const TStringList& sources = Sources();
  TExistingWrap existing;
  int64_t lastPos = 0;
  const uint32_t status = ReadExistingWrap(
      old, sources.size(), GetIndexLength(sources),
      [&](int64_t pos, int64_t end) {
        Require(pos > lastPos && pos <= end && end <= int64_t(size));
        lastPos = pos;
        return true;
      },
      existing);
  if (status != StatusOk) {
    Require(status == StatusFileEmpty || status == StatusNotWrapped ||
            status == StatusVersionTooNew || status == StatusBadCrc ||
            status == StatusTooManyFiles);
    return 0;
  }

  // What the join is given must describe the old file and the new index consistently.
  const int oldCount = existing.oldCount;
  const int total = oldCount + static_cast<int>(sources.size());
  SplitPointsArray& split = existing.split;
  const int64_t L = static_cast<int64_t>(existing.index.size());
  Require(existing.size == int64_t(size));
  Require(total <= MaxWrappedFiles && split.size() == size_t(MaxWrappedFiles) + 1);
  Require(split[0] == L && L >= GetIndexLength(sources) + 4 * int64_t(oldCount));
  Require(0 <= existing.carryStart && existing.carryStart <= existing.carryEnd &&
          existing.carryEnd <= int64_t(size));
  for (int j = 0; j < oldCount; ++j) Require(split[j] <= split[j + 1]);
  Require(int64_t(split[oldCount]) - split[0] == existing.carryEnd - existing.carryStart);

  // The rest of the join, in memory: new split points, the index in a buffer of
  // exactly its length, then header, index, old audio, new audio and the closing 0.
  for (int j = 0; j < int(sources.size()); ++j)
    split[oldCount + j + 1] = split[oldCount + j] + SourceSizes[j];
  std::unique_ptr<uint8_t[]> index(new uint8_t[static_cast<size_t>(L)]);
  std::copy(existing.index.begin(), existing.index.end(), index.get());
  BuildIndex(index.get(), static_cast<uint32_t>(L), sources, oldCount, true, split);
  Require(std::all_of(index.get() + L - 4, index.get() + L, [](uint8_t b) { return b == 0; }));
  std::vector<uint8_t> result(HeaderTemplate.begin(), HeaderTemplate.begin() + HeaderSize);
  result.insert(result.end(), index.get(), index.get() + L);
  result.insert(result.end(), bytes.begin() + existing.carryStart,
                bytes.begin() + existing.carryEnd);
  for (uint32_t n : SourceSizes) result.insert(result.end(), n, static_cast<uint8_t>(n));
  result.push_back(0);

  TMP3WrapInfo before, after;
  TMemoryStream oldAgain(bytes), joined(result);
  before.ReadWrapInfo(oldAgain);
  after.ReadWrapInfo(joined);
  Require(before.CompletedStatus() == StatusOk && before.FilesCount() == oldCount);
  Require(after.CompletedStatus() == StatusOk && after.FilesCount() == total);
  for (int j = 0; j < total; ++j) {
    const TMP3FileRecord& got = after.Files(j);
    Require(got.FileOffset + got.FileSize < int64_t(result.size()));
    const uint8_t* gotBytes = result.data() + got.FileOffset;
    if (j < oldCount) {
      const TMP3FileRecord& was = before.Files(j);
      Require(got.FileName == was.FileName && got.FileSize == was.FileSize);
      Require(std::equal(gotBytes, gotBytes + got.FileSize, bytes.data() + was.FileOffset));
    } else {
      const uint32_t n = SourceSizes[j - oldCount];
      Require(got.FileName == sources[j - oldCount] && got.FileSize == n);
      Require(std::all_of(gotBytes, gotBytes + n, [n](uint8_t b) { return b == n; }));
    }
  }
  return 0;
}
