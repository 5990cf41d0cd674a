#include "engine/AudioProbe.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>

#include "engine/MP3WrapInfo.h"
#include "engine/Types.h"
#include "format/Id3v1.h"
#include "format/Wrap.h"
#include "platform/Errors.h"
#include "platform/FileSystem.h"

namespace quillop {

namespace {

// Reads of this size go from the OS straight into one block that stays in the
// processor's cache, where the scanner finds the frame headers it looks at. Measured
// on a 256 MiB file: 128 KiB blocks cost more system calls, 1 MiB ones cache misses.
constexpr size_t kBlock = 256 * 1024;

constexpr size_t kTagHeader = 10;

}  // namespace

std::optional<TEntryContents> ProbeEntry(TStream& stream, int64_t offset, int64_t size,
                                         const std::function<bool(int64_t done)>& onBlock) {
  audio::TAudioScanner scanner;
  TId3v2Reader tag;
  const auto block = std::make_unique_for_overwrite<uint8_t[]>(kBlock);
  stream.Seek(offset, SeekOrigin::Begin);
  int64_t done = 0;
  while (done < size) {
    const auto want = static_cast<size_t>(std::min<int64_t>(size - done, kBlock));
    const size_t got = stream.Read(block.get(), want);
    scanner.Feed(block.get(), got);
    if (!tag.Done()) tag.Feed(block.get(), got);
    done += static_cast<int64_t>(got);
    if (got < want) break;  // the file shrank under us: what is there counts
    if (onBlock && !onBlock(done)) return std::nullopt;
  }
  TEntryContents contents{scanner.Finish(), {}};
  if (const auto found = tag.Finish()) contents.Tags = *found;
  // The scanner kept the entry's last bytes, the trailer's among them.
  static_assert(audio::TailTagsLook >= Id3v1Length);
  const std::span<const uint8_t> tail = scanner.Tail();
  if (const auto trailer = ReadId3v1(tail.data(), tail.size())) contents.Tags.FillFrom(*trailer);
  return contents;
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
  uint64_t tailTags = 0;
  if (!result.Head.Complete) {
    uint8_t tail[audio::TailTagsLook];
    const auto want = static_cast<size_t>(std::min<uint64_t>(sizeof tail, rest));
    stream.Seek(offset + size - static_cast<int64_t>(want), SeekOrigin::Begin);
    const size_t got = stream.Read(tail, want);
    tailTags = audio::TailTagsLength(tail, got, rest - (want - got));
  }
  result.Seconds = audio::EstimatedSeconds(result.Head, rest, tailTags);
  return result;
}

std::optional<std::vector<THeadAudio>> ProbeEntryHeads(TStream& stream) {
  TMP3WrapInfo info;
  info.ReadWrapInfo(stream);
  if (info.CompletedStatus() != StatusOk) return std::nullopt;
  const int64_t size = info.StreamSize();
  std::vector<THeadAudio> heads;
  for (int i = 0; i < info.FilesCount(); ++i) {
    const TMP3FileRecord& entry = info.Files(i);
    if (!LiesInFile(entry, size)) return std::nullopt;
    heads.push_back(ProbeHead(stream, entry.FileOffset, entry.FileSize));
  }
  return heads;
}

namespace {

// How long the heads (each got from an item by `head`) play together; none when one of
// them plays for a length that cannot be told.
template <typename Items, typename Head = std::identity>
std::optional<double> Length(const Items& items, Head head = {}) {
  double seconds = 0;
  for (const auto& item : items) {
    const THeadAudio& audio = std::invoke(head, item);
    if (audio.LengthUnknown()) return std::nullopt;
    seconds += audio.Seconds.value_or(0);
  }
  return seconds;
}

}  // namespace

THeadAudio ProbeFileHead(const String& path) {
  TFileStream stream(path, TFileStream::Mode::OpenRead);
  // A wrapped file has its index right after its tag: only then is the index read.
  uint8_t bytes[kTagHeader];
  const uint64_t tag =
      stream.Read(bytes, kTagHeader) == kTagHeader ? audio::Id3v2TagLength(bytes) : 0;
  stream.Seek(static_cast<int64_t>(tag), SeekOrigin::Begin);
  if (tag != 0 && stream.Read(bytes, WrapMarker.size()) == WrapMarker.size() &&
      std::memcmp(bytes, WrapMarker.data(), WrapMarker.size()) == 0) {
    if (const auto entries = ProbeEntryHeads(stream)) {
      THeadAudio whole;
      const auto first = std::find_if(entries->begin(), entries->end(),
                                      [](const THeadAudio& entry) { return entry.Head.HasAudio; });
      if (first == entries->end()) return whole;  // no audio, no length
      whole.Head = first->Head;
      whole.Seconds = Length(*entries);
      return whole;
    }
  }
  return ProbeHead(stream, 0, stream.Size());
}

namespace {

// Whether the parts play a second or more past what the reference's header frame
// states, or past it by a length that cannot be told.
bool OutlastHeader(std::span<const TJoinPart> parts, size_t reference, double stated) {
  double known = 0;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i != reference && parts[i].Audio.LengthUnknown()) return true;
    known += parts[i].Audio.Seconds.value_or(0);
  }
  return known - stated >= 1.0;
}

}  // namespace

std::vector<TJoinHazard> JoinHazards(std::span<const TJoinPart> parts) {
  const auto first = std::find_if(parts.begin(), parts.end(),
                                  [](const TJoinPart& part) { return part.Audio.Head.HasAudio; });
  const auto reference = static_cast<size_t>(first - parts.begin());
  const auto kept = static_cast<size_t>(
      std::find_if(parts.begin(), parts.end(), [](const TJoinPart& part) { return part.Added; }) -
      parts.begin());
  const auto played = [](std::span<const TJoinPart> some) {
    return Length(some, &TJoinPart::Audio);
  };

  std::vector<TJoinHazard> hazards;
  for (size_t i = 0; i < parts.size(); ++i) {
    const audio::TAudioInfo& head = parts[i].Audio.Head;
    if (i == reference) {
      const std::optional<double> stated = head.HeaderSeconds();
      if (stated && OutlastHeader(parts, reference, *stated) &&
          !(reference < kept && OutlastHeader(parts.first(kept), reference, *stated)))
        hazards.push_back({TJoinHazardKind::HeaderCountsLess, i, reference, std::nullopt, *stated,
                           played(parts)});
    }
    if (!parts[i].Added) continue;
    if (!head.HasAudio)
      hazards.push_back({TJoinHazardKind::NoAudio, i, reference, played(parts.first(i)), 0, {}});
    else if (!head.SameFormat(parts[reference].Audio.Head))
      hazards.push_back(
          {TJoinHazardKind::FormatDiffers, i, reference, played(parts.first(i)), 0, {}});
  }
  return hazards;
}

std::optional<std::vector<TJoinPart>> ProbeJoinParts(const String& dest,
                                                     std::span<const String> sources) {
  std::vector<TJoinPart> parts;
  try {
    if (GetPathKind(dest) == PathKind::File) {
      TFileStream stream(dest, TFileStream::Mode::OpenRead);
      const auto entries = ProbeEntryHeads(stream);
      if (!entries) return std::nullopt;
      for (const THeadAudio& entry : *entries) parts.push_back({entry, false});
    }
    for (const String& source : sources) parts.push_back({ProbeFileHead(source), true});
  } catch (const EStreamError&) {
    return std::nullopt;
  }
  return parts;
}

TFormatChange FormatChange(const audio::TAudioInfo& part, const audio::TAudioInfo& first) {
  return {part.Layer != first.Layer,
          part.SampleRate != first.SampleRate || part.Channels != first.Channels};
}

std::string FormatDuration(double seconds) {
  const auto total = static_cast<uint64_t>(seconds + 0.5);
  char text[32];
  if (total >= 3600)
    std::snprintf(text, sizeof text, "%" PRIu64 ":%02u:%02u", total / 3600,
                  static_cast<unsigned>(total / 60 % 60), static_cast<unsigned>(total % 60));
  else
    std::snprintf(text, sizeof text, "%u:%02u", static_cast<unsigned>(total / 60),
                  static_cast<unsigned>(total % 60));
  return text;
}

std::string FormatAudio(const audio::TAudioInfo& info, bool withLayer) {
  if (!info.HasAudio) return "no MPEG audio";
  // Every MPEG rate is a whole number of hertz: 44100 is "44.1", 11025 "11.025".
  std::string rate = std::to_string(info.SampleRate / 1000);
  if (const uint32_t hertz = info.SampleRate % 1000; hertz != 0) {
    char fraction[8];
    std::snprintf(fraction, sizeof fraction, ".%03u", static_cast<unsigned>(hertz));
    std::string digits = fraction;
    while (digits.back() == '0') digits.pop_back();
    rate += digits;
  }
  static constexpr const char* Layers[] = {"", "I", "II", "III"};
  const std::string layer = withLayer && info.Layer >= 1 && info.Layer <= 3
                                ? "layer " + std::string(Layers[info.Layer]) + ", "
                                : "";
  return layer + rate + " kHz " + (info.Channels == 1 ? "mono" : "stereo");
}

}  // namespace quillop
