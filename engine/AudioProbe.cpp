#include "engine/AudioProbe.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>

#include "engine/CheckText.h"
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

namespace {

THeadAudio ProbeHeadLayout(TStream& stream, int64_t offset, int64_t size, TPartLayout* layout);

}  // namespace

bool ProbeEntries(TStream& stream, const TMP3WrapInfo& info,
                  const std::function<bool(uint64_t done, uint64_t total)>& onBlock,
                  const std::function<void(int entry, const TEntryContents& contents)>& onEntry) {
  const int64_t fileSize = info.StreamSize();
  uint64_t held = 0;
  for (int i = 0; i < info.FilesCount(); ++i)
    held += static_cast<uint64_t>(HeldBytes(info.Files(i), fileSize));
  uint64_t before = 0;
  for (int i = 0; i < info.FilesCount(); ++i) {
    const TMP3FileRecord& entry = info.Files(i);
    const int64_t size = HeldBytes(entry, fileSize);
    const auto found = ProbeEntry(stream, entry.FileOffset, size, [&](int64_t done) {
      return onBlock(before + static_cast<uint64_t>(done), held);
    });
    if (!found) return false;
    onEntry(i, *found);
    before += static_cast<uint64_t>(size);
  }
  return true;
}

THeadAudio ProbeHead(TStream& stream, int64_t offset, int64_t size) {
  return ProbeHeadLayout(stream, offset, size, nullptr);
}

namespace {

THeadAudio ProbeHeadLayout(TStream& stream, int64_t offset, int64_t size, TPartLayout* layout) {
  if (layout) {
    *layout = TPartLayout{};
    layout->Size = static_cast<uint64_t>(size);
  }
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
    if (layout) layout->LeadingTags = std::min(start, static_cast<uint64_t>(size));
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
  if (layout && result.Head.HasAudio) layout->AudioStart = start + result.Head.AudioStart;
  return result;
}

}  // namespace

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

namespace {

// The head of the whole file the stream holds; a wrapped file's is that of its entries
// together. layout, when given, is set to the file's, as a part of a join.
THeadAudio ProbeStreamHead(TStream& stream, TPartLayout* layout) {
  // A wrapped file has its index right after its tag: only then is the index read.
  uint8_t bytes[kTagHeader];
  const uint64_t tag =
      stream.Read(bytes, kTagHeader) == kTagHeader ? audio::Id3v2TagLength(bytes) : 0;
  stream.Seek(static_cast<int64_t>(tag), SeekOrigin::Begin);
  if (tag != 0 && stream.Read(bytes, WrapMarker.size()) == WrapMarker.size() &&
      std::memcmp(bytes, WrapMarker.data(), WrapMarker.size()) == 0) {
    if (const auto entries = ProbeEntryHeads(stream)) {
      if (layout) ProbeHeadLayout(stream, 0, stream.Size(), layout);
      THeadAudio whole;
      const auto first = std::find_if(entries->begin(), entries->end(),
                                      [](const THeadAudio& entry) { return entry.Head.HasAudio; });
      if (first == entries->end()) return whole;  // no audio, no length
      whole.Head = first->Head;
      whole.Seconds = Length(*entries);
      return whole;
    }
  }
  return ProbeHeadLayout(stream, 0, stream.Size(), layout);
}

}  // namespace

THeadAudio ProbeFileHead(const String& path) {
  TFileStream stream(path, TFileStream::Mode::OpenRead);
  return ProbeStreamHead(stream, nullptr);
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

uint64_t TFileLayout::PartOffset(size_t part) const {
  uint64_t offset = HeadTag + IndexBytes;
  for (size_t i = 0; i < part; ++i) offset += Parts[i].Layout.Size;
  return offset;
}

uint64_t TFileLayout::Size() const { return PartOffset(Parts.size()) + TailBytes; }

namespace {

// The first part with audio, or Parts.size().
size_t FirstAudio(const TFileLayout& file) {
  size_t i = 0;
  while (i < file.Parts.size() && !file.Parts[i].Layout.AudioStart) ++i;
  return i;
}

// The window mpv probes after `window`; one past the last when that was the last.
uint64_t NextWindow(uint64_t window) {
  return window == MpvLastWindow ? MpvLastWindow + 1 : std::min(window * 2, MpvLastWindow);
}

// The windows mpv probes, growing, each as many bytes of the file as it takes.
template <typename Look>
bool AnyMpvWindow(uint64_t size, Look look) {
  for (uint64_t window = MpvFirstWindow;; window = NextWindow(window)) {
    const uint64_t taken = std::min(window, size);
    const bool last = taken == size || window == MpvLastWindow;
    if (look(taken, last)) return true;
    if (last) return false;
  }
}

// Whether a run of `frames` frames over `bytes` bytes of a window of `probed` bytes makes
// mpv take the file.
bool MpvTakes(uint64_t frames, uint64_t bytes, uint64_t probed, bool last) {
  return 2 * bytes > probed && frames > (last ? MpvLastWindowFrames - 1 : MpvRunFrames);
}

// A run of frames at file offsets [Start, Start + Bytes).
struct TRun {
  uint64_t Start, Bytes, Frames;
};

// The runs of the file, those of parts that follow each other without a byte between
// as one (a part without tags after one that ends on a whole frame).
std::vector<TRun> FileRuns(const TFileLayout& file) {
  std::vector<TRun> runs;
  uint64_t offset = file.PartOffset(0);
  for (const TJoinPart& part : file.Parts) {
    const TPartLayout& layout = part.Layout;
    if (layout.AudioStart) {
      const uint64_t start = offset + *layout.AudioStart;
      const uint64_t bytes = layout.AudioEnd() - *layout.AudioStart;
      if (!runs.empty() && runs.back().Start + runs.back().Bytes == start) {
        runs.back().Bytes += bytes;
        runs.back().Frames += layout.RunFrames;
      } else {
        runs.push_back({start, bytes, layout.RunFrames});
      }
    }
    offset += layout.Size;
  }
  return runs;
}

}  // namespace

std::optional<uint64_t> LeadBytes(const TFileLayout& file) {
  const size_t first = FirstAudio(file);
  if (first == file.Parts.size()) return std::nullopt;
  return file.PartOffset(first) + *file.Parts[first].Layout.AudioStart - file.HeadTag;
}

bool Mpg123FindsAudio(const TFileLayout& file) {
  const auto lead = LeadBytes(file);
  return !lead || *lead < Mpg123SearchBytes;
}

bool MpvFindsAudio(const TFileLayout& file) {
  const auto lead = LeadBytes(file);
  if (!lead) return true;
  const std::vector<TRun> runs = FileRuns(file);
  if (*lead == 0 && runs.front().Frames >= MpvFirstRunFrames) return true;
  // The file's first tag is not counted in a window; the longest run and the run of the
  // most bytes are weighed apart, each cut at the window's end (a frame it cuts counts).
  return AnyMpvWindow(file.Size(), [&](uint64_t taken, bool last) {
    uint64_t frames = 0, bytes = 0;
    for (const TRun& run : runs) {
      if (run.Start >= taken) break;
      const uint64_t in = std::min(run.Bytes, taken - run.Start);
      frames = std::max(
          frames, in == run.Bytes ? run.Frames : (run.Frames * in + run.Bytes - 1) / run.Bytes);
      bytes = std::max(bytes, in);
    }
    return MpvTakes(frames, bytes, taken - file.HeadTag, last);
  });
}

bool GstFindsAudio(const TFileLayout& file) {
  const auto lead = LeadBytes(file);
  if (!lead || *lead < GstLookBytes) return true;
  // The middle of what follows the first tag: frames there, or starting soon after.
  const uint64_t middle = file.HeadTag + (file.Size() - file.HeadTag) / 2;
  uint64_t offset = file.PartOffset(0);
  for (const TJoinPart& part : file.Parts) {
    const TPartLayout& layout = part.Layout;
    if (layout.AudioStart && offset + *layout.AudioStart < middle + GstLookBytes &&
        offset + layout.AudioEnd() > middle)
      return true;
    offset += layout.Size;
  }
  return false;
}

std::vector<TJoinHazard> JoinHazards(const TFileLayout& file) {
  std::vector<TJoinHazard> hazards = JoinHazards(file.Parts);
  const auto lead = LeadBytes(file);
  if (!lead) return hazards;
  // A cat of the parts: the first part's tag is the file's first, and nothing is between.
  std::vector<TJoinPart> catParts(file.Parts.begin(), file.Parts.end());
  TPartLayout& head = catParts.front().Layout;
  const uint64_t tag = head.LeadingTags;
  head.Size -= tag;
  head.LeadingTags = 0;
  if (head.AudioStart) *head.AudioStart -= tag;
  const TFileLayout cat{tag, 0, catParts, 0};
  const size_t first = FirstAudio(file);
  const std::pair<TJoinHazardKind, bool (*)(const TFileLayout&)> rules[] = {
      {TJoinHazardKind::Mpg123FindsNothing, Mpg123FindsAudio},
      {TJoinHazardKind::MpvFindsNothing, MpvFindsAudio},
      {TJoinHazardKind::GstFindsNothing, GstFindsAudio}};
  for (const auto& [kind, finds] : rules) {
    if (finds(file) || !finds(cat)) continue;
    hazards.push_back({kind, first, first, std::nullopt, 0, std::nullopt, *lead});
  }
  return hazards;
}

namespace {

// Walks the run of frames from the part's first frame, header to header, in blocks,
// until it ends or `enough` (told the run's bytes and frames so far) says no rule needs
// more of it.
void WalkRun(TStream& stream, int64_t offset, TPartLayout& layout,
             const std::function<bool(uint64_t bytes, uint64_t frames)>& enough) {
  constexpr size_t Block = 64 * 1024;
  const auto block = std::make_unique_for_overwrite<uint8_t[]>(Block);
  uint64_t at = *layout.AudioStart;  // the next frame's offset in the part
  uint64_t blockStart = 0, blockBytes = 0;
  layout.RunBytes = layout.RunFrames = 0;
  while (at + 4 <= layout.Size) {
    if (at < blockStart || at + 4 > blockStart + blockBytes) {
      blockStart = at;
      stream.Seek(offset + static_cast<int64_t>(at), SeekOrigin::Begin);
      blockBytes = stream.Read(block.get(),
                               static_cast<size_t>(std::min<uint64_t>(Block, layout.Size - at)));
      if (blockBytes < 4) break;
    }
    const auto header = audio::TFrameHeader::Parse(block.get() + (at - blockStart));
    if (!header || at + header->FrameLength > layout.Size) break;
    at += header->FrameLength;
    layout.RunBytes = at - *layout.AudioStart;
    ++layout.RunFrames;
    if (enough(layout.RunBytes, layout.RunFrames)) {
      layout.RunWhole = false;
      return;
    }
  }
  layout.RunWhole = true;
}

// Walks the runs of the parts in the file's order until mpv surely takes the file: a
// run that has covered more than half of a window with more than MpvRunFrames frames.
// Later parts are not walked then; their audio counts as lasting to their ends.
void WalkRuns(const std::function<TStream&(size_t part)>& streamOf,
              const std::function<int64_t(size_t part)>& offsetOf, TFileLayout file,
              std::span<TJoinPart> parts) {
  for (size_t i = 0; i < parts.size(); ++i) {
    TPartLayout& layout = parts[i].Layout;
    if (!layout.AudioStart) continue;
    const uint64_t start = file.PartOffset(i) + *layout.AudioStart;
    bool taken = false;
    uint64_t window = MpvFirstWindow;  // the next the run has yet to pass the end of
    WalkRun(streamOf(i), offsetOf(i), layout, [&](uint64_t bytes, uint64_t frames) {
      const uint64_t end = start + bytes;
      // Judged as it passes the end of each window, with the frames that start in it.
      for (; !taken && window <= end && window <= MpvLastWindow; window = NextWindow(window))
        taken = window > start && MpvTakes(frames, window - start, window - file.HeadTag, false);
      return taken;
    });
    if (taken) return;
  }
}

}  // namespace

std::optional<TJoinLook> ProbeJoinLook(const String& dest, std::span<const String> sources,
                                       std::span<const String> stored) {
  TJoinLook look;
  try {
    TStringList names;
    std::unique_ptr<TFileStream> existing;
    std::vector<int64_t> offsets;
    if (GetPathKind(dest) == PathKind::File) {
      existing = std::make_unique<TFileStream>(dest, TFileStream::Mode::OpenRead);
      TMP3WrapInfo info;
      info.ReadWrapInfo(*existing);
      if (info.CompletedStatus() != StatusOk) return std::nullopt;
      for (int i = 0; i < info.FilesCount(); ++i) {
        const TMP3FileRecord& entry = info.Files(i);
        if (!LiesInFile(entry, info.StreamSize())) return std::nullopt;
        TJoinPart part{{}, false, {}};
        part.Audio = ProbeHeadLayout(*existing, entry.FileOffset, entry.FileSize, &part.Layout);
        look.Parts.push_back(part);
        offsets.push_back(entry.FileOffset);
        names.push_back(entry.FileName);
      }
    }
    // Each source's layout is that of the file, or of a wrapped file's entries together.
    std::vector<std::unique_ptr<TFileStream>> streams;
    for (const String& source : sources) {
      streams.push_back(std::make_unique<TFileStream>(source, TFileStream::Mode::OpenRead));
      TJoinPart part{{}, true, {}};
      part.Audio = ProbeStreamHead(*streams.back(), &part.Layout);
      look.Parts.push_back(part);
      offsets.push_back(0);
    }
    if (stored.empty()) {
      const TStringList absolute = ExpandFileNames(TStringList(sources.begin(), sources.end()));
      names.insert(names.end(), absolute.begin(), absolute.end());
    } else {
      names.insert(names.end(), stored.begin(), stored.end());
    }
    look.IndexBytes = static_cast<uint64_t>(GetIndexLength(names));
    const size_t kept = look.Parts.size() - sources.size();
    WalkRuns(
        [&](size_t part) -> TStream& {
          return part < kept ? static_cast<TStream&>(*existing) : *streams[part - kept];
        },
        [&](size_t part) { return offsets[part]; }, look.Layout(), look.Parts);
  } catch (const EStreamError&) {
    return std::nullopt;
  }
  return look;
}

std::optional<TJoinLook> ProbeWrappedFile(const String& path) {
  TJoinLook look;
  try {
    TFileStream stream(path, TFileStream::Mode::OpenRead);
    TMP3WrapInfo info;
    info.ReadWrapInfo(stream);
    if (info.CompletedStatus() != StatusOk || info.FilesCount() == 0) return std::nullopt;
    uint8_t bytes[kTagHeader];
    stream.Seek(0, SeekOrigin::Begin);
    look.HeadTag = stream.Read(bytes, kTagHeader) == kTagHeader ? audio::Id3v2TagLength(bytes) : 0;
    const int64_t size = info.StreamSize();
    for (int i = 0; i < info.FilesCount(); ++i) {
      const TMP3FileRecord& entry = info.Files(i);
      if (!LiesInFile(entry, size)) return std::nullopt;
      TJoinPart part{{}, false, {}};
      part.Audio = ProbeHeadLayout(stream, entry.FileOffset, entry.FileSize, &part.Layout);
      look.Parts.push_back(part);
    }
    const TMP3FileRecord& first = info.Files(0);
    const TMP3FileRecord& last = info.Files(info.FilesCount() - 1);
    if (static_cast<uint64_t>(first.FileOffset) < look.HeadTag) return std::nullopt;
    look.IndexBytes = static_cast<uint64_t>(first.FileOffset) - look.HeadTag;
    look.TailBytes = static_cast<uint64_t>(size - last.FileOffset - last.FileSize);
    WalkRuns([&](size_t) -> TStream& { return stream; },
             [&](size_t part) { return info.Files(static_cast<int>(part)).FileOffset; },
             look.Layout(), look.Parts);
  } catch (const EStreamError&) {
    return std::nullopt;
  }
  return look;
}

bool IndexAlonePasses(const TJoinHazard& hazard, const TFileLayout& file) {
  return file.IndexBytes >=
         (hazard.Kind == TJoinHazardKind::GstFindsNothing ? GstLookBytes : Mpg123SearchBytes);
}

std::string PlayerHazardText(const TJoinHazard& hazard, const TFileLayout& file,
                             const std::function<std::string(size_t part)>& name,
                             const std::string& dest) {
  const size_t first = hazard.Part;
  const uint64_t tag = file.Parts[first].Layout.LeadingTags;
  const std::string firstName = name(first);
  // What stands ahead of the audio, in the file's order.
  std::string before = "the index";
  for (size_t i = 0; i < first; ++i) before += ", then " + name(i) + ", which holds no audio";
  if (tag > 0) before += ", then " + firstName + "'s tag of " + FormatCount(tag) + " bytes";
  const std::string cure =
      IndexAlonePasses(hazard, file)
          ? "the index alone takes " + FormatCount(file.IndexBytes) +
                " bytes, the names stored in it: join fewer files, or files with shorter "
                "paths"
          : "put first a file with a smaller tag, or take the picture out of " + firstName +
                "'s tag before joining";
  switch (hazard.Kind) {
    case TJoinHazardKind::Mpg123FindsNothing:
      return "mpg123 and players built on it will play nothing of " + dest + ": its first " +
             FormatCount(hazard.LeadBytes) + " bytes after the tag hold no audio (" + before +
             "), and they give up after " + FormatCount(Mpg123SearchBytes) + "; " + cure;
    case TJoinHazardKind::GstFindsNothing:
      return "GStreamer players will play nothing of " + dest + ": its first " +
             FormatCount(GstLookBytes) + " bytes after the tag hold no audio (" + before +
             "), nor do those at its middle, where they look next; " + cure;
    case TJoinHazardKind::MpvFindsNothing: {
      // What is not audio: the index, and the tags (and anything else) in the parts.
      uint64_t other = file.Size() - file.HeadTag;
      std::string where;
      // An extension's entries share the destination's name: each file is named once.
      std::vector<std::string> files;
      for (size_t i = 0; i < file.Parts.size(); ++i) {
        const TPartLayout& layout = file.Parts[i].Layout;
        const uint64_t audio = layout.AudioStart ? layout.AudioEnd() - *layout.AudioStart : 0;
        other -= audio;
        if (layout.Size == audio) continue;
        if (std::string named = name(i);
            std::find(files.begin(), files.end(), named) == files.end())
          files.push_back(std::move(named));
      }
      const size_t shown = std::min<size_t>(files.size(), 3);
      for (size_t i = 0; i < shown; ++i)
        where += (i == 0 ? ", and what is not audio in " : ", ") + files[i];
      const size_t more = files.size() - shown;
      if (more > 0) where += " and " + std::to_string(more) + " more";
      return "mpv and players built on it will play nothing of " + dest +
             ", and ffmpeg may take it for another format: no run of its frames is long enough to "
             "outweigh the " +
             FormatCount(other) + " bytes in it that are not audio (the index" + where +
             "); take the tags, or at least their pictures, out of the files before joining, "
             "or join files of more than " +
             std::to_string(MpvRunFrames * 1152 / 44100 + 1) + " seconds each";
    }
    default:
      return {};
  }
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
