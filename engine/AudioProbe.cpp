#include "engine/AudioProbe.h"

#include <algorithm>
#include <memory>

namespace quillop {

namespace {

// Reads of this size go from the OS straight into one block that stays in the
// processor's cache, where the scanner finds the frame headers it looks at. Measured
// on a 256 MiB file: 128 KiB blocks cost more system calls, 1 MiB ones cache misses.
constexpr size_t kBlock = 256 * 1024;

constexpr size_t kTagHeader = 10;

}  // namespace

std::optional<audio::TAudioInfo> ProbeEntryAudio(TStream& stream, int64_t offset, int64_t size,
                                                 const std::function<bool(int64_t done)>& onBlock) {
  audio::TAudioScanner scanner;
  const auto block = std::make_unique_for_overwrite<uint8_t[]>(kBlock);
  stream.Seek(offset, SeekOrigin::Begin);
  int64_t done = 0;
  while (done < size) {
    const auto want = static_cast<size_t>(std::min<int64_t>(size - done, kBlock));
    const size_t got = stream.Read(block.get(), want);
    scanner.Feed(block.get(), got);
    done += static_cast<int64_t>(got);
    if (got < want) break;  // the file shrank under us: what is there counts
    if (onBlock && !onBlock(done)) return std::nullopt;
  }
  return scanner.Finish();
}

THeadAudio ProbeHead(TStream& stream, int64_t offset, int64_t size) {
  // Tags are passed over by their stated sizes (some files carry more than one);
  // each step moves on by at least a tag header.
  uint64_t start = 0;
  uint8_t header[kTagHeader];
  size_t held = 0;  // bytes of header[] that are the stream's at `start`
  for (;;) {
    if (static_cast<uint64_t>(size) - start < kTagHeader) break;
    stream.Seek(offset + static_cast<int64_t>(start), SeekOrigin::Begin);
    held = stream.Read(header, kTagHeader);
    const uint64_t tag = held == kTagHeader ? audio::Id3v2TagLength(header) : 0;
    if (tag == 0) break;
    start += tag;
    held = 0;
    if (start >= static_cast<uint64_t>(size)) return {};
  }

  const uint64_t rest = static_cast<uint64_t>(size) - start;
  const bool whole = rest <= HeadLookBytes;
  audio::TAudioScanner scanner(whole ? 0 : HeadLookBytes);
  scanner.Feed(header, held);
  const auto look = static_cast<size_t>(std::min(rest, HeadLookBytes)) - held;
  const auto bytes = std::make_unique_for_overwrite<uint8_t[]>(std::max<size_t>(look, 1));
  stream.Seek(offset + static_cast<int64_t>(start + held), SeekOrigin::Begin);
  scanner.Feed(bytes.get(), stream.Read(bytes.get(), look));
  THeadAudio result;
  result.Head = scanner.Finish();
  result.Seconds = audio::EstimatedSeconds(result.Head, rest);
  return result;
}

THeadAudio ProbeFileHead(const String& path) {
  TFileStream stream(path, TFileStream::Mode::OpenRead);
  return ProbeHead(stream, 0, stream.Size());
}

std::vector<TJoinHazard> JoinHazards(std::span<const TJoinPart> parts) {
  const auto first = std::find_if(parts.begin(), parts.end(),
                                  [](const TJoinPart& part) { return part.Audio.Head.HasAudio; });
  const auto reference = static_cast<size_t>(first - parts.begin());
  double whole = 0;
  for (const TJoinPart& part : parts) whole += part.Audio.Seconds.value_or(0);

  std::vector<TJoinHazard> hazards;
  for (size_t i = 0; i < parts.size(); ++i) {
    const audio::TAudioInfo& head = parts[i].Audio.Head;
    if (i == reference) {
      const std::optional<double> stated = head.HeaderSeconds();
      if (stated && whole - *stated >= 1.0)
        hazards.push_back({TJoinHazardKind::HeaderCountsLess, i, reference, *stated, whole});
    }
    if (!parts[i].Added) continue;
    if (!head.HasAudio)
      hazards.push_back({TJoinHazardKind::NoAudio, i, reference});
    else if (!head.SameFormat(parts[reference].Audio.Head))
      hazards.push_back({TJoinHazardKind::FormatDiffers, i, reference});
  }
  return hazards;
}

}  // namespace quillop
