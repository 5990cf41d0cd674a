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
#include "format/Wrap.h"
#include "platform/Stream.h"
#include "platform/Strings.h"

namespace quillop {

class TMP3WrapInfo;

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

// Reads each entry of the wrapped file whose index is `info`, as much of it as the file
// holds, and hands onEntry its position (from 0) and contents. onBlock is told the bytes
// read of all the entries together and their total, and may stop the read by returning
// false: then false is returned. Raises the stream's errors.
bool ProbeEntries(TStream& stream, const TMP3WrapInfo& info,
                  const std::function<bool(uint64_t done, uint64_t total)>& onBlock,
                  const std::function<void(int entry, const TEntryContents& contents)>& onEntry);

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

// Where a part's bytes lie, as far as the players' first look at a file goes: its
// leading tags, its first frame, and the run of consecutive frames from there. The run
// is walked header to header only as far as a rule needs: it may stop short of its end
// where mpv takes the file by then (RunWhole false), and the audio then counts as going
// on to the part's end. Offsets are the part's own.
struct TPartLayout {
  uint64_t Size = 0;
  uint64_t LeadingTags = 0;              // bytes of the ID3v2 tags before anything else
  std::optional<uint64_t> AudioStart;    // the first frame; none without audio
  uint64_t RunBytes = 0, RunFrames = 0;  // the run from AudioStart, as far as walked
  bool RunWhole = false;                 // the walk saw where the run ends
  // Where the audio ends, as far as is known.
  uint64_t AudioEnd() const { return RunWhole ? *AudioStart + RunBytes : Size; }
};

// One part of a joined file, in the file's order: an entry it already holds (for an
// extension) or a source being added.
struct TJoinPart {
  THeadAudio Audio;
  bool Added = true;  // false for an entry the destination already holds
  TPartLayout Layout;
};

// The bytes of a wrapped file ahead of its parts: the ID3v2 tag that opens it, then the
// index, whose length grows with the stored names.
struct TFileLayout {
  uint64_t HeadTag = HeaderSize;
  uint64_t IndexBytes = 0;
  std::span<const TJoinPart> Parts;
  uint64_t TailBytes = 1;  // after the last part: the zero that closes the file
  // The file's offset of the part's first byte, and the file's size.
  uint64_t PartOffset(size_t part) const;
  uint64_t Size() const;
};

// The limits of the players' first look at a file, each measured by sweeping one size
// until the player changed its mind (Debian bookworm).
// mpg123 1.31.2 searches this many bytes past the file's first ID3v2 tag for a first
// frame, and plays nothing when there are none before: 65,535 bytes plays, 65,536 not.
inline constexpr uint64_t Mpg123SearchBytes = 65536;
// mpv 0.35.1 (libavformat 59) probes windows of 2 KiB, doubling up to 10 MiB or the
// whole file; the file's first tag is not counted in a window.
inline constexpr uint64_t MpvFirstWindow = 2048;
inline constexpr uint64_t MpvLastWindow = 10 * 1024 * 1024;
// It takes a window in which one run of more than this many frames covers more than half;
// 200 does not play.
inline constexpr uint64_t MpvRunFrames = 200;
// A file whose frames start right after its first tag, as a plain MP3 file's do, it takes
// from a run of this many there (libavformat 59's mp3 probe; a wrapped file's index is
// never audio).
inline constexpr uint64_t MpvFirstRunFrames = 7;
// In its last window, a run of this many frames covering more than half is enough; 3 is not.
inline constexpr uint64_t MpvLastWindowFrames = 4;
// ffmpeg 5.1's own tool probes the same way up to 5,000,000 bytes and then takes the file
// for MP3 by its name alone, unless its bytes look more like another format to it (seen
// with random bytes in a picture): it is at risk wherever mpv finds nothing.
// GStreamer 1.22's type finder looks this many bytes after the file's first tag, and as
// many at the middle of the rest, for frames: a lead of 9,999 bytes plays, 10,000 not.
inline constexpr uint64_t GstLookBytes = 10000;

// The rules, each over the layout of the file a join makes (or a wrapped file holds):
// whether the player finds its audio. A file without audio is none of theirs to judge.
// The bytes after the head tag that hold no audio: up to the first frame.
std::optional<uint64_t> LeadBytes(const TFileLayout& file);
bool Mpg123FindsAudio(const TFileLayout& file);
bool MpvFindsAudio(const TFileLayout& file);
bool GstFindsAudio(const TFileLayout& file);

enum class TJoinHazardKind : uint8_t {
  // Playback breaks there:
  FormatDiffers,  // Part's format is not Reference's
  NoAudio,        // Part holds no MPEG audio
  // A player finds no audio in the file at all (Part: the first with audio):
  Mpg123FindsNothing,  // the lead is Mpg123SearchBytes or more
  MpvFindsNothing,     // no run outweighs what lies before it
  GstFindsNothing,     // neither the lead nor the middle holds frames
  // Only the length players show is off:
  HeaderCountsLess,  // Reference's header frame states less than the whole file plays
};

struct TJoinHazard {
  TJoinHazardKind Kind;
  // A warning: the listener loses audio. Otherwise a note: only a clock is off.
  bool BreaksPlayback() const { return Kind != TJoinHazardKind::HeaderCountsLess; }
  // A player family will play nothing of the file (PlayerHazardText words it).
  bool PlayerFindsNothing() const {
    return Kind == TJoinHazardKind::Mpg123FindsNothing ||
           Kind == TJoinHazardKind::MpvFindsNothing || Kind == TJoinHazardKind::GstFindsNothing;
  }
  size_t Part;       // index into the parts
  size_t Reference;  // the part with the file's first audio; parts.size() when none has any
  // FormatDiffers, NoAudio: how far into the file Part starts; none when a part before
  // it plays for a length that cannot be told.
  std::optional<double> StartSeconds;
  // HeaderCountsLess: what the header frame states, and how long the whole file plays
  // (none when a part's length cannot be told).
  double HeaderSeconds = 0;
  std::optional<double> WholeSeconds;
  // The players' kinds: the bytes after the head tag before the first frame.
  uint64_t LeadBytes = 0;
};

// The hazards of the file the parts make, in the order of the parts; only added parts
// are faulted for their format or for holding no audio. The file's first audio is
// what players set up their decoder for and whose header frame they trust for the
// whole length: the header frame is faulted when the file plays at least a second
// longer than it states (sooner, players show the same m:ss), or when a later part's
// length cannot be told; but not when the entries an extension keeps were already
// that much longer: their file carried it before this join.
std::vector<TJoinHazard> JoinHazards(std::span<const TJoinPart> parts);
// The same, and after them the players that find no audio in the whole file though they
// find it in a cat of the same parts (the file's first tag then the first part's).
std::vector<TJoinHazard> JoinHazards(const TFileLayout& file);

// Whether the index alone passes the limit of the player the hazard is about.
bool IndexAlonePasses(const TJoinHazard& hazard, const TFileLayout& file);

// The warning a player's kind of hazard gives, after "FILE: ": the player, what the
// listener gets, what causes it and what to do; `name` gives a part's name as shown,
// `dest` the file's.
std::string PlayerHazardText(const TJoinHazard& hazard, const TFileLayout& file,
                             const std::function<std::string(size_t part)>& name,
                             const std::string& dest);

// The parts of a file, with the bytes of the file around them.
struct TJoinLook {
  std::vector<TJoinPart> Parts;
  uint64_t HeadTag = HeaderSize, IndexBytes = 0, TailBytes = 1;
  TFileLayout Layout() const { return {HeadTag, IndexBytes, Parts, TailBytes}; }
};
// The parts of the file that joining `sources` into `dest` makes, from their heads: the
// entries dest already holds when it is a file, then the sources; with what the players'
// rules need of that file: the index the join writes, with `stored` the names it records
// for the sources (none: their absolute paths, as the window records them), and the run
// of frames each part starts. None when a file cannot be read or dest is no wrapped
// file: the join reports that itself.
std::optional<TJoinLook> ProbeJoinLook(const String& dest, std::span<const String> sources,
                                       std::span<const String> stored = {});
// The parts of the wrapped file at path and the bytes around them; none when it is no
// wrapped file or cannot be read.
std::optional<TJoinLook> ProbeWrappedFile(const String& path);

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
