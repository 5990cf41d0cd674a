// The audio and tags in files and in the entries of wrapped files, read through streams, and
// the hazards of a join: sources that players stop at (a format that differs from the
// first audio's, no audio at all) and a first header frame that states a shorter length
// than the joined file plays (only a player's clock is off); and the words for lengths
// and formats that the tool and the window both say them in. One thread at a time per
// stream; the hazard decision is pure.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "format/Id3v2.h"
#include "format/MpegAudio.h"
#include "platform/Stream.h"
#include "platform/Strings.h"

namespace quillop {

// What one entry of a wrapped file holds: its audio, and its names from its tags (its
// ID3v2 tag's, else its ID3v1 trailer's).
struct TEntryContents {
  audio::TAudioInfo Audio;
  TTrackTags Tags;
};

// Reads bytes [offset, offset + size) of the stream whole, in large blocks, and finds
// their audio and tags. onBlock is told the bytes read so far after each block and may
// stop the read by returning false: then nothing is returned. Raises the stream's errors.
std::optional<TEntryContents> ProbeEntry(TStream& stream, int64_t offset, int64_t size,
                                         const std::function<bool(int64_t done)>& onBlock = {});

// What a look at a stream's head tells of its audio.
struct THeadAudio {
  audio::TAudioInfo Head;         // from the bytes after the ID3v2 tag, up to a limit
  std::optional<double> Seconds;  // how long the whole stream plays, estimated
  // Audio whose length cannot be told.
  bool LengthUnknown() const { return Head.HasAudio && !Seconds; }
};

// Bytes looked at after a stream's ID3v2 tag: enough to lock onto the audio and read
// its header frame, little enough that a look costs a join nothing.
inline constexpr uint64_t HeadLookBytes = 64 * 1024;

// The head of bytes [offset, offset + size) of the stream: an ID3v2 tag there is
// passed over by its stated size, unread, so that a large picture costs nothing; the
// last bytes are read for the tags at the end. Raises the stream's errors.
THeadAudio ProbeHead(TStream& stream, int64_t offset, int64_t size);
// The heads of the entries of the wrapped file the stream holds; none when it is no
// wrapped file or an entry lies outside it. Raises the stream's errors.
std::optional<std::vector<THeadAudio>> ProbeEntryHeads(TStream& stream);
// The head of a whole file; a wrapped file's is that of its entries together: the first
// audio among them, playing as long as they all do. Raises EStreamError when it cannot
// be opened or read.
THeadAudio ProbeFileHead(const String& path);

// One part of a joined file, in the file's order: an entry it already holds (for an
// extension) or a source being added.
struct TJoinPart {
  THeadAudio Audio;
  bool Added = true;  // false for an entry the destination already holds
};

enum class TJoinHazardKind : uint8_t {
  // Playback breaks there:
  FormatDiffers,  // Part's format is not Reference's
  NoAudio,        // Part holds no MPEG audio
  // Only the length players show is off:
  HeaderCountsLess,  // Reference's header frame states less than the whole file plays
};

struct TJoinHazard {
  TJoinHazardKind Kind;
  // A warning: the listener loses audio. Otherwise a note: only a clock is off.
  bool BreaksPlayback() const { return Kind != TJoinHazardKind::HeaderCountsLess; }
  size_t Part;       // index into the parts
  size_t Reference;  // the part with the file's first audio; parts.size() when none has any
  // FormatDiffers, NoAudio: how far into the file Part starts; none when a part before
  // it plays for a length that cannot be told.
  std::optional<double> StartSeconds;
  // HeaderCountsLess: what the header frame states, and how long the whole file plays
  // (none when a part's length cannot be told).
  double HeaderSeconds = 0;
  std::optional<double> WholeSeconds;
};

// The hazards of the file the parts make, in the order of the parts; only added parts
// are faulted for their format or for holding no audio. The file's first audio is
// what players set up their decoder for and whose header frame they trust for the
// whole length: the header frame is faulted when the file plays at least a second
// longer than it states (sooner, players show the same m:ss), or when a later part's
// length cannot be told; but not when the entries an extension keeps were already
// that much longer: their file carried it before this join.
std::vector<TJoinHazard> JoinHazards(std::span<const TJoinPart> parts);

// The parts of the file that joining `sources` into `dest` makes, from their heads: the
// entries dest already holds when it is a file, then the sources. None when a file
// cannot be read or dest is no wrapped file: the join reports that itself.
std::optional<std::vector<TJoinPart>> ProbeJoinParts(const String& dest,
                                                     std::span<const String> sources);

// How a part's format differs from the first audio's, as a listener meets it: the layer
// is worth naming only where it differs; a rate or channel count that differs is what
// changes the speed.
struct TFormatChange {
  bool Layer = false;
  bool Speed = false;
};
TFormatChange FormatChange(const audio::TAudioInfo& part, const audio::TAudioInfo& first);

// "3:07", or "1:02:03" from an hour on; rounded to the nearest second.
std::string FormatDuration(double seconds);
// "44.1 kHz stereo", "8 kHz mono"; with the layer first when asked ("layer II,
// 44.1 kHz stereo"); "no MPEG audio" for a stream without audio.
std::string FormatAudio(const audio::TAudioInfo& info, bool withLayer = false);

}  // namespace quillop
