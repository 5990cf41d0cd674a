// What an MP3 file's bytes hold as audio: MPEG audio frame headers (MPEG-1, 2 and 2.5,
// layers I to III), the Xing, Info or VBRI header frame, and the tags around the frames
// (ID3v2 at the start, ID3v1 and APE at the end). Nothing here decodes audio and nothing
// does I/O: the bytes are handed in, so any thread may use it and hostile input is normal
// input (bounded memory, no step that can loop without consuming bytes).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace quillop::audio {

enum class MpegVersion : uint8_t { V1, V2, V25 };

// The shortest and longest frames a valid header describes (MPEG-2 layer III at 8 kbit/s
// and 24 kHz; MPEG-2.5 layer II at 160 kbit/s and 8 kHz, padded).
inline constexpr uint32_t MinFrameLength = 24;
inline constexpr uint32_t MaxFrameLength = 2881;

// One frame header (4 bytes), decoded. Only headers that describe a frame a decoder can
// play are accepted: no reserved version, layer, bitrate index or sample rate. A
// free-format header (bitrate index 0) states no length of its own: it is accepted only
// with `freeLength`, the length its stream's frames have without padding.
struct TFrameHeader {
  MpegVersion Version = MpegVersion::V1;
  int Layer = 3;                 // 1, 2 or 3
  uint32_t BitrateKbps = 0;      // of this frame
  uint32_t SampleRate = 0;       // Hz
  int Channels = 2;              // 1 for mono, 2 otherwise
  uint32_t FrameLength = 0;      // bytes, header and padding included
  uint32_t SamplesPerFrame = 0;  // per channel

  // The header at bytes[0..3], when those four bytes are a valid one.
  static std::optional<TFrameHeader> Parse(const uint8_t* bytes, uint32_t freeLength = 0);
};

// True when the header at bytes[0..3] is free-format (bitrate index 0).
inline bool IsFreeFormat(const uint8_t* bytes) { return (bytes[2] & 0xF0) == 0; }

// A clock that every MPEG sample rate divides: a length counted in its ticks is exact.
inline constexpr uint64_t TicksPerSecond = 14'112'000;

// The last bytes of a stream that show the tags at its end.
inline constexpr size_t TailTagsLook = 128 + 32;  // an ID3v1 tag and the APE footer before it

// The header frame an encoder puts before the audio (not audio itself).
enum class THeaderFrameKind : uint8_t { None, Xing, Info, Vbri };

// The audio found in one stream (a file, or one entry of a wrapped file).
struct TAudioInfo {
  bool HasAudio = false;  // locked onto a run of consecutive valid frames
  // The stream's format: that of its first audio frame.
  MpegVersion Version = MpegVersion::V1;
  int Layer = 0;
  uint32_t SampleRate = 0;
  int Channels = 0;
  uint32_t SamplesPerFrame = 0;

  uint64_t Frames = 0;                  // audio frames seen; the header frame is not counted
  uint64_t AudioBytes = 0;              // their bytes
  double Seconds = 0;                   // each frame's samples over its own rate, summed
  uint64_t Ticks = 0;                   // the same length exactly, in TicksPerSecond
  bool Vbr = false;                     // frames of more than one bitrate
  uint32_t BitrateKbps = 0;             // the first audio frame's; that of every frame when not Vbr
  uint32_t AverageBitrateKbps() const;  // AudioBytes * 8 over Seconds, rounded; 0 without audio

  uint64_t AudioStart = 0;  // offset of the first frame (the header frame, if any)
  THeaderFrameKind HeaderFrame = THeaderFrameKind::None;
  std::optional<uint32_t> HeaderFrameCount;        // the frames the header frame states; 0 is none
  std::optional<uint32_t> HeaderFrameStreamBytes;  // the bytes it states, its own included
  uint32_t HeaderFrameBytes = 0;                   // the header frame's length; 0 without one
  // The length the header frame states, as players that trust it show it.
  std::optional<double> HeaderSeconds() const;

  // True when every byte of the stream was fed in (TAudioScanner::Finish with no limit
  // reached): Frames and Seconds are then the whole stream's.
  bool Complete = false;

  // Same sample rate, channel count, version and layer: one decoder set-up plays both.
  bool SameFormat(const TAudioInfo& other) const;
};

// Finds the audio in a stream fed to it in successive pieces of any size. It skips an
// ID3v2 tag by its stated size (footer included), locks onto frames only after a few
// consecutive valid headers, so that stray 0xFF bytes count for nothing, follows frame to
// frame, and after junk or a tag between frames searches again; ID3v1 and APE tags at the
// end count for nothing. A last frame cut short is not counted.
class TAudioScanner {
 public:
  // limit: bytes after which Feed takes no more (Full() turns true), for a look at a
  // stream's head; 0 for the whole stream.
  explicit TAudioScanner(uint64_t limit = 0);
  ~TAudioScanner();
  TAudioScanner(TAudioScanner&&) noexcept;
  TAudioScanner& operator=(TAudioScanner&&) noexcept;

  // The next bytes of the stream. Keeps at most a few KiB of them (MaxFrameLength twice
  // over); while frames follow each other it reads only their headers, so a piece is best
  // handed in while it is still in the cache (a read buffer of up to a few MiB).
  void Feed(const uint8_t* data, size_t size);
  // True once the limit is reached: further bytes are not wanted.
  bool Full() const;
  // The last bytes taken, TailTagsLook of them or all when fewer: where the tags at the
  // stream's end lie. Valid until the next Feed, and after Finish.
  std::span<const uint8_t> Tail() const;
  // The result; `Complete` when no limit cut the stream short. Call once, after the last Feed.
  TAudioInfo Finish();

 private:
  struct State;
  std::unique_ptr<State> FState;
};

// Where the audio of each of the streams begins when a decoder plays them back to back
// from the start (the entries of a wrapped file), in TicksPerSecond: after every audio
// frame before it, and every header frame but the first stream's (a decoder takes the
// Xing or Info frame it meets first for what it is, and plays any later one as a frame of
// silence; a VBRI frame it always plays), its own included. A stream without audio begins
// where the audio before it ends.
std::vector<uint64_t> PlaybackStarts(std::span<const TAudioInfo> streams);

// Bytes an ID3v2 tag whose first 10 bytes are `header` takes, header and footer
// (ID3v2.4 only) included; 0 when these bytes open no tag.
uint64_t Id3v2TagLength(const uint8_t* header);

// Bytes the tags at the end of a stream of `size` bytes take (ID3v1, and an APE tag
// before it or at the very end), judged from its last `n` bytes at `tail`.
uint64_t TailTagsLength(const uint8_t* tail, size_t n, uint64_t size);

// The same over a stream held whole in memory.
TAudioInfo ScanAudio(const uint8_t* data, size_t size);

// How long a stream plays, judged from a look at its head (a scanner with a limit), the
// stream's size and the bytes its tail tags take: the frames seen when the look was
// Complete; else the header frame's count when the bytes it states (or its frames at
// the length of those seen) agree with the stream's audio bytes; else those bytes, from
// after the header frame to the tail tags, at the average rate of the frames seen.
// Not set when the stream holds no audio, or no audio frame was seen.
std::optional<double> EstimatedSeconds(const TAudioInfo& head, uint64_t streamSize,
                                       uint64_t tailTags);

}  // namespace quillop::audio
