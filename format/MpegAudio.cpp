#include "format/MpegAudio.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace quillop::audio {

namespace {

// kbit/s by [MPEG-1 ? 0 : 1][layer - 1][bitrate index]; index 0 (free format) and 15
// (reserved) are not read from the table.
constexpr uint16_t Bitrates[2][3][16] = {
    {{0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448, 0},
     {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384, 0},
     {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 0}},
    {{0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256, 0},
     {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0},
     {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0}}};

// Hz by [version][sample rate index]; index 3 is reserved.
constexpr uint32_t SampleRates[3][3] = {
    {44100, 48000, 32000}, {22050, 24000, 16000}, {11025, 12000, 8000}};

// The four bytes every frame of one stream shares: sync, version, layer, sample rate.
constexpr uint32_t StreamMask = 0xFFFE0C00;

// At most this many bytes wait between Feed calls: a candidate's three headers with the
// two longest frames between them, and the tag name after them.
constexpr size_t MaxCarry = 2 * MaxFrameLength + 8;

// Frame runs kept apart until Finish, so that one found inside a trailing tag can be
// taken back; older ones are folded into the totals.
constexpr size_t MaxRuns = 8;

uint32_t BigEndian32(const uint8_t* b) {
  return uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
}

uint32_t LittleEndian32(const uint8_t* b) {
  return uint32_t(b[3]) << 24 | uint32_t(b[2]) << 16 | uint32_t(b[1]) << 8 | b[0];
}

// The Xing, Info or VBRI header in a layer III frame of `length` bytes at `frame`.
struct THeaderFrame {
  THeaderFrameKind Kind = THeaderFrameKind::None;
  std::optional<uint32_t> Count;  // a count of 0 states nothing: encoders write it when
  std::optional<uint32_t> Bytes;  // they could not go back to fill it in
};

std::optional<uint32_t> Stated(uint32_t value) {
  return value == 0 ? std::nullopt : std::optional<uint32_t>(value);
}

THeaderFrame ReadHeaderFrame(const uint8_t* frame, const TFrameHeader& h) {
  THeaderFrame found;
  if (h.Layer != 3) return found;
  const bool mono = h.Channels == 1;
  // The tag sits where the side information would start: after the 4-byte header and a
  // side information of 32, 17 or 9 bytes.
  const uint32_t xing = h.Version == MpegVersion::V1 ? (mono ? 21 : 36) : (mono ? 13 : 21);
  if (xing + 8 <= h.FrameLength) {
    const uint8_t* tag = frame + xing;
    const bool isXing = std::memcmp(tag, "Xing", 4) == 0;
    if (isXing || std::memcmp(tag, "Info", 4) == 0) {
      found.Kind = isXing ? THeaderFrameKind::Xing : THeaderFrameKind::Info;
      // Flags, then the frame count (flag 1) and the byte count (flag 2) where flagged.
      const uint32_t flags = BigEndian32(tag + 4);
      uint32_t field = xing + 8;
      if ((flags & 1) != 0 && field + 4 <= h.FrameLength) {
        found.Count = Stated(BigEndian32(frame + field));
        field += 4;
      }
      if ((flags & 2) != 0 && field + 4 <= h.FrameLength)
        found.Bytes = Stated(BigEndian32(frame + field));
      return found;
    }
  }
  // VBRI: tag, version, delay, quality (2 bytes each), bytes, frames (4 bytes each).
  constexpr uint32_t vbri = 36;
  if (vbri + 18 <= h.FrameLength && std::memcmp(frame + vbri, "VBRI", 4) == 0) {
    found.Kind = THeaderFrameKind::Vbri;
    found.Bytes = Stated(BigEndian32(frame + vbri + 10));
    found.Count = Stated(BigEndian32(frame + vbri + 14));
  }
  return found;
}

// Consecutive frames of one format, counted as they were followed.
struct TRun {
  uint64_t Start = 0;  // first frame, the header frame included
  uint64_t End = 0;    // after the last counted frame
  MpegVersion Version = MpegVersion::V1;
  int Layer = 0;
  uint32_t SampleRate = 0;
  int Channels = 0;
  uint32_t SamplesPerFrame = 0;
  uint64_t Frames = 0;
  uint64_t Bytes = 0;
  uint64_t Samples = 0;
  uint32_t FirstBitrate = 0;
  bool Vbr = false;
  uint32_t LastLength = 0, LastSamples = 0;  // to take the last frame back
};

// What earlier runs add up to.
struct TTotals {
  bool Has = false;
  TRun First;  // the format and start of the first one
  uint64_t Frames = 0, Bytes = 0;
  double Seconds = 0;
  uint64_t Ticks = 0;
  uint32_t FirstBitrate = 0;
  bool Vbr = false;

  void Add(const TRun& run) {
    if (!Has) {
      Has = true;
      First = run;
    }
    Frames += run.Frames;
    Bytes += run.Bytes;
    Seconds += double(run.Samples) / run.SampleRate;
    Ticks += run.Samples * (TicksPerSecond / run.SampleRate);
    if (run.Frames == 0) return;
    Vbr = Vbr || run.Vbr || (FirstBitrate != 0 && FirstBitrate != run.FirstBitrate);
    if (FirstBitrate == 0) FirstBitrate = run.FirstBitrate;
  }
};

enum class TVerdict : uint8_t { NoMatch, NeedMore, Match };

// A frame's length and bitrate, looked up by its header's bitrate index and padding bit
// in a table made for the run: following frames costs a load and a compare each.
struct TFrameSize {
  uint16_t Length = 0;  // 0: no valid frame
  uint16_t Kbps = 0;
};

unsigned SizeKey(uint32_t word) { return (word >> 11 & 0x1E) | (word >> 9 & 1); }

}  // namespace

std::optional<TFrameHeader> TFrameHeader::Parse(const uint8_t* b, uint32_t freeLength) {
  if (b[0] != 0xFF || (b[1] & 0xE0) != 0xE0) return std::nullopt;
  const int versionBits = (b[1] >> 3) & 3;
  const int layerBits = (b[1] >> 1) & 3;
  const int bitrateIndex = b[2] >> 4;
  const int rateIndex = (b[2] >> 2) & 3;
  if (versionBits == 1 || layerBits == 0 || (bitrateIndex == 0 && freeLength == 0) ||
      bitrateIndex == 15 || rateIndex == 3 || (b[3] & 3) == 2)  // the last: reserved emphasis
    return std::nullopt;
  TFrameHeader h;
  h.Version = versionBits == 3   ? MpegVersion::V1
              : versionBits == 2 ? MpegVersion::V2
                                 : MpegVersion::V25;
  h.Layer = 4 - layerBits;
  const bool v1 = h.Version == MpegVersion::V1;
  h.SampleRate = SampleRates[int(h.Version)][rateIndex];
  h.Channels = (b[3] >> 6) == 3 ? 1 : 2;
  const uint32_t padding = (b[2] >> 1) & 1;
  h.SamplesPerFrame = h.Layer == 1 ? 384 : h.Layer == 2 || v1 ? 1152 : 576;
  if (bitrateIndex == 0) {
    // Free format: the bitrate is what the stream's frame length makes it.
    const uint32_t length = freeLength + padding * (h.Layer == 1 ? 4 : 1);
    if (freeLength < MinFrameLength || length > MaxFrameLength) return std::nullopt;
    h.FrameLength = length;
    h.BitrateKbps =
        uint32_t(std::lround(double(freeLength) * 8 * h.SampleRate / h.SamplesPerFrame / 1000));
    return h;
  }
  h.BitrateKbps = Bitrates[v1 ? 0 : 1][h.Layer - 1][bitrateIndex];
  const uint32_t bitrate = h.BitrateKbps * 1000;
  // A frame's bytes: its samples' eighth at the bitrate, the padding slot added.
  if (h.Layer == 1)
    h.FrameLength = (12 * bitrate / h.SampleRate + padding) * 4;
  else
    h.FrameLength = h.SamplesPerFrame / 8 * bitrate / h.SampleRate + padding;
  return h;
}

uint32_t TAudioInfo::AverageBitrateKbps() const {
  if (!HasAudio || Seconds <= 0) return 0;
  return uint32_t(std::lround(double(AudioBytes) * 8 / Seconds / 1000));
}

std::optional<double> TAudioInfo::HeaderSeconds() const {
  if (!HeaderFrameCount || SampleRate == 0) return std::nullopt;
  return double(*HeaderFrameCount) * SamplesPerFrame / SampleRate;
}

bool TAudioInfo::SameFormat(const TAudioInfo& other) const {
  return SampleRate == other.SampleRate && Channels == other.Channels && Version == other.Version &&
         Layer == other.Layer;
}

// True when one of the 8 bytes at p is c: a zero byte of the word xor c, found without a
// branch per byte.
static bool HoldsByte(const uint8_t* p, uint8_t c) {
  constexpr uint64_t Ones = 0x0101010101010101u, Highs = 0x8080808080808080u;
  uint64_t word;
  std::memcpy(&word, p, sizeof word);
  const uint64_t x = word ^ (Ones * c);
  return ((x - Ones) & ~x & Highs) != 0;
}

// The scanner sees the stream through a window: the bytes carried over from earlier
// pieces (only those a pending decision still needs) followed by the current piece.
struct TAudioScanner::State {
  uint64_t Limit = 0;
  uint64_t Fed = 0;  // stream offset after the last byte taken
  uint64_t Pos = 0;  // the next offset to look at; bytes before it are done with

  // Window: Carry holds [CarryStart, PieceStart), the piece [PieceStart, Fed).
  std::vector<uint8_t> Carry;
  uint64_t CarryStart = 0;
  const uint8_t* Piece = nullptr;
  uint64_t PieceStart = 0;

  std::array<uint8_t, TailTagsLook> Tail{};
  size_t TailBytes = 0;

  // Following frames: the frame at PendingPos waits to be counted until the bytes after
  // it are seen (or the stream ends), so that one cut short by a tag is not counted.
  bool Locked = false;
  uint32_t LockedBits = 0;             // StreamMask bits of the run's first header
  std::array<TFrameSize, 32> Sizes{};  // by SizeKey, for the run's format
  uint32_t RunSamplesPerFrame = 0;
  TFrameSize Pending;
  uint64_t PendingPos = 0;

  std::vector<TRun> Runs;
  TTotals Earlier;

  // Free format: the frame length (padding left out) found for the stream whose
  // StreamMask bits are FreeBits; it holds for the rest of that stream.
  uint32_t FreeBits = 0;
  uint32_t FreeLength = 0;

  // The stream's first frame when it is a Xing, Info or VBRI frame.
  bool FirstFrameSeen = false;
  uint64_t HeaderFramePos = UINT64_MAX;
  THeaderFrame HeaderFrameFound;
  bool HeaderFrameCounted = false;
  uint32_t HeaderFrameLength = 0;

  bool Finished = false;
  TAudioInfo Result;

  uint8_t At(uint64_t off) const {
    return off >= PieceStart ? Piece[off - PieceStart] : Carry[off - CarryStart];
  }
  // n bytes at off, which the caller has checked lie below Fed; copies only when they
  // straddle the carry and the piece.
  const uint8_t* Bytes(uint64_t off, size_t n, uint8_t* scratch) const {
    if (off >= PieceStart) return Piece + (off - PieceStart);
    if (off + n <= PieceStart) return Carry.data() + (off - CarryStart);
    for (size_t i = 0; i < n; ++i) scratch[i] = At(off + i);
    return scratch;
  }
  uint32_t Word(uint64_t off) const {
    uint8_t scratch[4];
    return BigEndian32(Bytes(off, 4, scratch));
  }

  // True when the bytes at off (below end) open a tag; NeedMore when too few are there
  // to tell and more may come.
  TVerdict TagAt(uint64_t off, uint64_t end, bool final) const {
    static constexpr std::string_view names[] = {"TAG", "ID3", "APETAGEX"};
    bool needMore = false;
    for (std::string_view name : names) {
      const uint64_t have = std::min<uint64_t>(end - off, name.size());
      bool prefix = true;
      for (uint64_t i = 0; i < have && prefix; ++i) prefix = At(off + i) == uint8_t(name[i]);
      if (!prefix) continue;
      if (have == name.size()) return TVerdict::Match;
      needMore = true;
    }
    return needMore && !final ? TVerdict::NeedMore : TVerdict::NoMatch;
  }

  // The length, padding left out, of the free-format frame whose header is at p: the
  // stream's once known, else, as decoders find it, the distance to the next header of
  // the same stream that is free-format too, less this frame's padding.
  TVerdict FreeLengthAt(uint64_t p, uint32_t bits, uint64_t end, bool final,
                        uint32_t& length) const {
    if (bits == FreeBits && FreeLength != 0) {
      length = FreeLength;
      return TVerdict::Match;
    }
    const uint32_t padding = (At(p + 2) >> 1 & 1) * ((bits >> 17 & 3) == 3 ? 4 : 1);
    for (uint32_t distance = MinFrameLength; distance <= MaxFrameLength; ++distance) {
      if (p + distance + 4 > end) return final ? TVerdict::NoMatch : TVerdict::NeedMore;
      if (At(p + distance) != 0xFF) continue;
      const uint32_t word = Word(p + distance);
      if ((word & StreamMask) == bits && (word & 0xF000) == 0) {
        length = distance - padding;
        return TVerdict::Match;
      }
    }
    return TVerdict::NoMatch;
  }

  // Whether frames start at p: three headers of one format chained by their lengths, or
  // fewer when a tag or the stream's end follows them. On a match, `count` headers, and
  // the free-format frame length (0 when the first header is not free-format).
  TVerdict TryLock(uint64_t p, uint64_t end, bool final, int& count, uint32_t& freeLength) const {
    uint32_t bits = 0;
    uint64_t at = p;
    count = 0;
    freeLength = 0;
    while (count < 3) {
      if (at + 4 > end) {
        if (!final) return TVerdict::NeedMore;
        // The stream ends here: a chain that fills it exactly, or two headers and a cut.
        return count >= 2 || (count == 1 && at == end) ? TVerdict::Match : TVerdict::NoMatch;
      }
      const uint32_t word = Word(at);
      uint8_t bytes[4] = {uint8_t(word >> 24), uint8_t(word >> 16), uint8_t(word >> 8),
                          uint8_t(word)};
      if (count == 0) {
        bits = word & StreamMask;
        if (IsFreeFormat(bytes)) {
          const TVerdict found = FreeLengthAt(p, bits, end, final, freeLength);
          if (found != TVerdict::Match) return found;
        }
      }
      const auto h =
          (word & StreamMask) == bits ? TFrameHeader::Parse(bytes, freeLength) : std::nullopt;
      if (!h) {
        if (count == 0) return TVerdict::NoMatch;
        const TVerdict tag = TagAt(at, end, final);
        if (tag == TVerdict::Match) return TVerdict::Match;
        return tag;
      }
      ++count;
      at += h->FrameLength;
    }
    return TVerdict::Match;
  }

  // The bytes a tag at p says to skip (beyond 0), NoMatch when none starts there.
  TVerdict TrySkipTag(uint64_t p, uint64_t end, bool final, uint64_t& skip) const {
    const uint8_t first = At(p);
    const size_t need = first == 'I' ? 10 : 32;
    const char* name = first == 'I' ? "ID3" : "APETAGEX";
    const size_t nameLength = first == 'I' ? 3 : 8;
    const uint64_t have = std::min<uint64_t>(end - p, need);
    for (uint64_t i = 0; i < std::min<uint64_t>(have, nameLength); ++i)
      if (At(p + i) != uint8_t(name[i])) return TVerdict::NoMatch;
    if (have < need) return final ? TVerdict::NoMatch : TVerdict::NeedMore;
    uint8_t scratch[32];
    const uint8_t* b = Bytes(p, need, scratch);
    if (first == 'I') {
      skip = Id3v2TagLength(b);
      return skip == 0 ? TVerdict::NoMatch : TVerdict::Match;
    }
    // APE: a header (flag bit 29) is followed by the items and the footer its size
    // counts; a footer found here only is skipped itself.
    const uint32_t size = LittleEndian32(b + 12);
    const uint32_t flags = LittleEndian32(b + 20);
    skip = (flags & (1u << 29)) != 0 ? 32 + uint64_t(size) : 32;
    return TVerdict::Match;
  }

  void StartRun(uint64_t p, const TFrameHeader& h, uint64_t end) {
    if (Runs.size() == MaxRuns) {
      Earlier.Add(Runs.front());
      Runs.erase(Runs.begin());
    }
    TRun run;
    run.Start = run.End = p;
    run.Version = h.Version;
    run.Layer = h.Layer;
    run.SampleRate = h.SampleRate;
    run.Channels = h.Channels;
    run.SamplesPerFrame = h.SamplesPerFrame;
    Runs.push_back(run);
    if (!FirstFrameSeen) {
      FirstFrameSeen = true;
      if (p + h.FrameLength <= end) {
        // The tags lie in the first 64 bytes.
        uint8_t scratch[64];
        const size_t n = std::min<size_t>(h.FrameLength, sizeof scratch);
        const THeaderFrame found = ReadHeaderFrame(Bytes(p, n, scratch), h);
        if (found.Kind != THeaderFrameKind::None) {
          HeaderFramePos = p;
          HeaderFrameFound = found;
        }
      }
    }
  }

  void Count(uint64_t p, TFrameSize size) {
    TRun& run = Runs.back();
    run.End = p + size.Length;
    if (HeaderFramePos == p) {
      HeaderFrameCounted = true;
      HeaderFrameLength = size.Length;
      return;
    }
    ++run.Frames;
    run.Bytes += size.Length;
    run.Samples += RunSamplesPerFrame;
    if (run.FirstBitrate == 0) run.FirstBitrate = size.Kbps;
    run.Vbr = run.Vbr || run.FirstBitrate != size.Kbps;
    run.LastLength = size.Length;
    run.LastSamples = RunSamplesPerFrame;
  }

  // The frame the header word describes when it belongs to the run; Length 0 if not.
  TFrameSize SizeOf(uint32_t word) const {
    if ((word & StreamMask) != LockedBits || (word & 3) == 2) return {};
    return Sizes[SizeKey(word)];
  }

  // Moves through the window up to `end`, following frames or searching for them, until
  // a decision needs bytes past it. At the stream's end (`final`) nothing waits.
  void Scan(uint64_t end, bool final) {
    while (Pos < end) {
      if (Locked) {
        FollowFrames(end);
        if (Locked) break;  // needs the next header's bytes
        continue;
      }
      if (!Search(end, final)) break;
    }
    if (final && Locked && PendingPos + Pending.Length <= end) {
      Count(PendingPos, Pending);
      Locked = false;
    }
  }

  void FollowFrames(uint64_t end) {
    while (Pos + 4 <= end) {
#if defined(__GNUC__)
      // The next header's address depends on this one: ask for the bytes a few frames on
      // early, or a stream in memory is walked at the speed of memory latency.
      if (Pos >= PieceStart && Pos + 2048 < Fed)
        __builtin_prefetch(Piece + (Pos - PieceStart) + 2048);
#endif
      const TFrameSize size =
          SizeOf(Pos >= PieceStart ? BigEndian32(Piece + (Pos - PieceStart)) : Word(Pos));
      // Bytes follow the pending frame: it is whole.
      Count(PendingPos, Pending);
      if (size.Length == 0) {
        Locked = false;
        return;
      }
      Pending = size;
      PendingPos = Pos;
      Pos += size.Length;
    }
  }

  // Looks for frames or a tag from Pos; false when a decision needs more bytes.
  bool Search(uint64_t end, bool final) {
    for (; Pos < end; ++Pos) {
      if (Pos >= PieceStart) {
        // Only 0xFF, 'I' (ID3) and 'A' (APETAGEX) can start a frame or a tag: junk and
        // silence in between are passed over at memory speed.
        const uint8_t* p = Piece + (Pos - PieceStart);
        const uint8_t* const stop = Piece + (end - PieceStart);
        while (stop - p >= 8 && !HoldsByte(p, 0xFF) && !HoldsByte(p, 'I') && !HoldsByte(p, 'A'))
          p += 8;
        while (p < stop && *p != 0xFF && *p != 'I' && *p != 'A') ++p;
        Pos = PieceStart + static_cast<uint64_t>(p - Piece);
        if (Pos == end) break;
      }
      const uint8_t b = At(Pos);
      if (b == 0xFF) {
        int count = 0;
        uint32_t freeLength = 0;
        const TVerdict v = TryLock(Pos, end, final, count, freeLength);
        if (v == TVerdict::NeedMore) return false;
        if (v == TVerdict::NoMatch) continue;
        Lock(count, end, freeLength);
        return true;
      }
      if (b == 'I' || b == 'A') {
        uint64_t skip = 0;
        const TVerdict v = TrySkipTag(Pos, end, final, skip);
        if (v == TVerdict::NeedMore) return false;
        if (v == TVerdict::Match) {
          Pos += skip;
          return true;
        }
      }
    }
    return true;
  }

  // Takes the `count` headers TryLock found at Pos: all but the last are counted.
  void Lock(int count, uint64_t end, uint32_t freeLength) {
    const uint32_t first = Word(Pos);
    uint8_t bytes[4] = {uint8_t(first >> 24), uint8_t(first >> 16), uint8_t(first >> 8),
                        uint8_t(first)};
    const TFrameHeader h = *TFrameHeader::Parse(bytes, freeLength);
    StartRun(Pos, h, end);
    LockedBits = first & StreamMask;
    if (freeLength != 0) {
      FreeBits = LockedBits;
      FreeLength = freeLength;
    }
    RunSamplesPerFrame = h.SamplesPerFrame;
    // Every bitrate and padding in the run's format, through the one parser.
    for (unsigned index = 0; index < 16; ++index) {
      for (unsigned padding = 0; padding < 2; ++padding) {
        bytes[2] = uint8_t((bytes[2] & 0x0D) | index << 4 | padding << 1);
        bytes[3] &= 0xFC;  // emphasis is checked by SizeOf
        const auto parsed = TFrameHeader::Parse(bytes, freeLength);
        const unsigned key = index << 1 | padding;
        Sizes[key] = parsed
                         ? TFrameSize{uint16_t(parsed->FrameLength), uint16_t(parsed->BitrateKbps)}
                         : TFrameSize{};
      }
    }
    TFrameSize size = SizeOf(first);
    for (int i = 1; i < count; ++i) {
      Count(Pos, size);
      Pos += size.Length;
      size = SizeOf(Word(Pos));
    }
    Locked = true;
    Pending = size;
    PendingPos = Pos;
    Pos += size.Length;
  }
};

TAudioScanner::TAudioScanner(uint64_t limit) : FState(std::make_unique<State>()) {
  FState->Limit = limit;
}
TAudioScanner::~TAudioScanner() = default;
TAudioScanner::TAudioScanner(TAudioScanner&&) noexcept = default;
TAudioScanner& TAudioScanner::operator=(TAudioScanner&&) noexcept = default;

void TAudioScanner::Feed(const uint8_t* data, size_t size) {
  State& s = *FState;
  if (s.Finished) return;
  if (s.Limit != 0) size = size_t(std::min<uint64_t>(size, s.Limit - s.Fed));
  if (size == 0) return;

  // The stream's last bytes, for the tags at its end.
  if (size >= TailTagsLook) {
    std::memcpy(s.Tail.data(), data + size - TailTagsLook, TailTagsLook);
    s.TailBytes = TailTagsLook;
  } else {
    const size_t keep = std::min(s.TailBytes, TailTagsLook - size);
    std::memmove(s.Tail.data(), s.Tail.data() + s.TailBytes - keep, keep);
    std::memcpy(s.Tail.data() + keep, data, size);
    s.TailBytes = keep + size;
  }

  s.Piece = data;
  s.PieceStart = s.Fed;
  s.Fed += size;
  if (s.Pos < s.Fed) s.Scan(s.Fed, false);

  // Keep what a pending decision still needs: from Pos to the end. No decision needs more
  // than MaxCarry bytes; should one ever seem to, memory stays bounded all the same.
  if (s.Pos < s.Fed && s.Fed - s.Pos > MaxCarry) {
#ifdef FUZZING_BUILD_MODE_UNSAFE_FOR_PRODUCTION
    std::abort();
#endif
    s.Locked = false;
    s.Pos = s.Fed - MaxCarry;
  }
  if (s.Pos >= s.Fed) {
    s.Carry.clear();
  } else if (s.Pos >= s.PieceStart) {
    s.Carry.assign(data + (s.Pos - s.PieceStart), data + size);
  } else {
    s.Carry.erase(s.Carry.begin(), s.Carry.begin() + ptrdiff_t(s.Pos - s.CarryStart));
    s.Carry.insert(s.Carry.end(), data, data + size);
  }
  s.CarryStart = s.Pos < s.Fed ? s.Pos : s.Fed;
  s.Piece = nullptr;
  s.PieceStart = s.Fed;
}

bool TAudioScanner::Full() const { return FState->Limit != 0 && FState->Fed >= FState->Limit; }

std::span<const uint8_t> TAudioScanner::Tail() const {
  return {FState->Tail.data(), FState->TailBytes};
}

TAudioInfo TAudioScanner::Finish() {
  State& s = *FState;
  if (s.Finished) return s.Result;
  s.Finished = true;
  TAudioInfo& info = s.Result;
  info.Complete = !Full();

  const uint64_t contentEnd =
      s.Fed - (info.Complete ? TailTagsLength(s.Tail.data(), s.TailBytes, s.Fed) : 0);

  // What is still waiting, decided now that nothing more comes.
  s.Piece = nullptr;
  if (info.Complete) {
    s.Scan(contentEnd, true);
  } else if (s.Locked && s.PendingPos + s.Pending.Length <= s.Fed) {
    s.Count(s.PendingPos, s.Pending);
  }

  // Frames found inside the trailing tags are no audio.
  while (!s.Runs.empty() && s.Runs.back().Start >= contentEnd) s.Runs.pop_back();
  if (!s.Runs.empty() && s.Runs.back().End > contentEnd && s.Runs.back().Frames > 0) {
    TRun& run = s.Runs.back();
    --run.Frames;
    run.Bytes -= run.LastLength;
    run.Samples -= run.LastSamples;
    run.End -= run.LastLength;
  }
  if (s.HeaderFrameCounted && s.HeaderFramePos + s.HeaderFrameLength > contentEnd)
    s.HeaderFrameCounted = false;
  // A run left with no frame (all of it cut off) is no audio either.
  std::erase_if(s.Runs, [&](const TRun& run) {
    return run.Frames == 0 && !(s.HeaderFrameCounted && run.Start == s.HeaderFramePos);
  });

  TTotals totals = s.Earlier;
  for (const TRun& run : s.Runs) totals.Add(run);
  if (!totals.Has) return info;
  info.HasAudio = true;
  info.Version = totals.First.Version;
  info.Layer = totals.First.Layer;
  info.SampleRate = totals.First.SampleRate;
  info.Channels = totals.First.Channels;
  info.SamplesPerFrame = totals.First.SamplesPerFrame;
  info.AudioStart = totals.First.Start;
  info.Frames = totals.Frames;
  info.AudioBytes = totals.Bytes;
  info.Seconds = totals.Seconds;
  info.Ticks = totals.Ticks;
  info.Vbr = totals.Vbr;
  info.BitrateKbps = totals.FirstBitrate;
  if (s.HeaderFrameCounted) {
    info.HeaderFrame = s.HeaderFrameFound.Kind;
    info.HeaderFrameCount = s.HeaderFrameFound.Count;
    info.HeaderFrameStreamBytes = s.HeaderFrameFound.Bytes;
    info.HeaderFrameBytes = s.HeaderFrameLength;
  }
  return info;
}

std::vector<uint64_t> PlaybackStarts(std::span<const TAudioInfo> streams) {
  std::vector<uint64_t> starts;
  uint64_t played = 0;
  bool first = true;
  for (const TAudioInfo& stream : streams) {
    if (stream.HasAudio && stream.HeaderFrameBytes != 0) {
      const bool taken = first && stream.HeaderFrame != THeaderFrameKind::Vbri;
      if (!taken) played += stream.SamplesPerFrame * (TicksPerSecond / stream.SampleRate);
    }
    first = first && !stream.HasAudio;
    starts.push_back(played);
    played += stream.Ticks;
  }
  return starts;
}

uint64_t Id3v2TagLength(const uint8_t* header) {
  if (header[0] != 'I' || header[1] != 'D' || header[2] != '3') return 0;
  // Version, revision, flags, then a size of four 7-bit bytes.
  if (header[3] == 0xFF || header[4] == 0xFF ||
      ((header[6] | header[7] | header[8] | header[9]) & 0x80) != 0)
    return 0;
  const uint64_t size =
      uint64_t(header[6]) << 21 | uint64_t(header[7]) << 14 | uint64_t(header[8]) << 7 | header[9];
  // Only ID3v2.4 has a footer: in v2.3 the flag's bit means nothing.
  const bool footer = header[3] == 4 && (header[5] & 0x10) != 0;
  return 10 + size + (footer ? 10 : 0);
}

uint64_t TailTagsLength(const uint8_t* tail, size_t n, uint64_t size) {
  // ID3v1, and an APE tag before it or at the very end.
  uint64_t end = size;
  const uint64_t tailStart = size - n;
  auto at = [&](uint64_t off) { return tail + (off - tailStart); };
  if (end >= tailStart + 128 && std::memcmp(at(end - 128), "TAG", 3) == 0) end -= 128;
  if (end >= tailStart + 32 && std::memcmp(at(end - 32), "APETAGEX", 8) == 0) {
    const uint8_t* footer = at(end - 32);
    const uint64_t items = LittleEndian32(footer + 12);
    const uint64_t tag = items + ((LittleEndian32(footer + 20) & (1u << 31)) != 0 ? 32 : 0);
    if (items >= 32 && tag <= end) end -= tag;
  }
  return size - end;
}

TAudioInfo ScanAudio(const uint8_t* data, size_t size) {
  TAudioScanner scanner;
  scanner.Feed(data, size);
  return scanner.Finish();
}

std::optional<double> EstimatedSeconds(const TAudioInfo& head, uint64_t streamSize,
                                       uint64_t tailTags) {
  if (!head.HasAudio) return std::nullopt;
  if (head.Complete) return head.Seconds;
  const uint64_t before = head.AudioStart + head.HeaderFrameBytes;
  const uint64_t end = streamSize > tailTags ? streamSize - tailTags : 0;
  const double bytes = end > before ? double(end - before) : 0;
  const double bytesPerFrame = head.Frames == 0 ? 0 : double(head.AudioBytes) / head.Frames;
  if (const auto stated = head.HeaderSeconds()) {
    // A file cut short, or grown, holds other bytes than its header frame counted: the
    // header is taken at its word only when they agree to within 2% and a frame or two.
    const double counted = head.HeaderFrameStreamBytes
                               ? double(*head.HeaderFrameStreamBytes) - head.HeaderFrameBytes
                               : *head.HeaderFrameCount * bytesPerFrame;
    if (counted > 0 && std::abs(counted - bytes) <= 0.02 * bytes + 2 * MaxFrameLength)
      return stated;
  }
  if (head.Frames == 0 || head.Seconds <= 0) return std::nullopt;
  return bytes * head.Seconds / double(head.AudioBytes);
}

}  // namespace quillop::audio
