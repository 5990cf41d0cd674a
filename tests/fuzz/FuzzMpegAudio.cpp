// Fuzz target: the MPEG audio reader over arbitrary bytes, fed whole and in pieces whose
// sizes the input itself gives. Both must find the same audio, counted frames must fit
// in the input, and a look at the head must give a sane estimate.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "format/MpegAudio.h"

using namespace quillop::audio;

namespace {

bool Same(const TAudioInfo& a, const TAudioInfo& b) {
  return a.HasAudio == b.HasAudio && a.Version == b.Version && a.Layer == b.Layer &&
         a.SampleRate == b.SampleRate && a.Channels == b.Channels &&
         a.SamplesPerFrame == b.SamplesPerFrame && a.Frames == b.Frames &&
         a.AudioBytes == b.AudioBytes && a.Seconds == b.Seconds && a.Ticks == b.Ticks &&
         a.Vbr == b.Vbr && a.BitrateKbps == b.BitrateKbps && a.AudioStart == b.AudioStart &&
         a.HeaderFrame == b.HeaderFrame && a.HeaderFrameCount == b.HeaderFrameCount &&
         a.HeaderFrameBytes == b.HeaderFrameBytes && a.Complete == b.Complete;
}

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const TAudioInfo whole = ScanAudio(data, size);
  Check(whole.Complete);
  Check(whole.Frames * MinFrameLength <= whole.AudioBytes);
  Check(whole.AudioBytes + whole.HeaderFrameBytes <= size);
  Check(whole.HasAudio || (whole.Frames == 0 && whole.HeaderFrame == THeaderFrameKind::None));
  Check(std::isfinite(whole.Seconds) && whole.Seconds >= 0);

  // Pieces of 1 to 256 bytes, each size read from the byte where the piece starts.
  TAudioScanner pieces;
  for (size_t at = 0; at < size;) {
    const size_t piece = std::min<size_t>(size - at, 1 + data[at]);
    pieces.Feed(data + at, piece);
    at += piece;
  }
  Check(Same(pieces.Finish(), whole));

  // A look at the head, its length taken from the first two bytes.
  const uint64_t limit = size >= 2 ? 1 + (data[0] << 8 | data[1]) : 1;
  TAudioScanner head(limit);
  for (size_t at = 0; at < size && !head.Full(); at += 1000)
    head.Feed(data + at, std::min<size_t>(size - at, 1000));
  const TAudioInfo look = head.Finish();
  Check(look.Complete == (limit > size));
  if (look.Complete) Check(Same(look, whole));
  const size_t tail = std::min(size, TailTagsLook);
  const uint64_t tags = TailTagsLength(data + size - tail, tail, size);
  Check(tags <= size);
  if (const auto seconds = EstimatedSeconds(look, size, tags))
    Check(look.HasAudio && std::isfinite(*seconds) && *seconds >= 0);
  return 0;
}
