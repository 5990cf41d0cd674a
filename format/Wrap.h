// The wrapped-file format: its constants, the ID3v2 header template, and the
// helpers that build the index and read an existing wrapped file. Knows bytes and
// streams, nothing of threads or windows. Any thread.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "platform/Stream.h"
#include "platform/Strings.h"

namespace quillop {

inline constexpr std::string_view WrapMarker = "WRAP";
inline constexpr std::u16string_view WrapVersion = u"0.5";
inline constexpr int IndexFixedSize = 4;  // two version characters, CRC flag, count
inline constexpr int CrcFieldSize = 4;
inline constexpr int MaxCrcFlag = 1;
inline constexpr int MaxWrappedFiles = 255;
// The longest name a reader keeps: the longest path Windows allows. Names are paths,
// so only a damaged or forged index holds longer ones.
inline constexpr uint32_t MaxNameLength = 32767;
// The longest index MaxWrappedFiles such names make; an index said to be longer is
// damaged, and believing it would size buffers by the file instead of the index.
inline constexpr uint32_t MaxIndexLength = 20 + MaxWrappedFiles * (4 + MaxNameLength + 1);

inline constexpr uint32_t HeaderSize = 460;      // the index starts here
inline constexpr uint32_t CrcFieldOffset = 468;  // stored CRC, big-endian
inline constexpr uint32_t CrcStartOffset = 472;  // first byte the CRC covers
// Offsets in the header the writer patches for each join.
inline constexpr int TrackTensOffset = 21, TrackUnitsOffset = 22;
inline constexpr int VersionMajorOffset = 42, VersionMinorOffset = 44;

// The 460-byte ID3v2.3 tag that opens every wrapped file, plus one closing zero.
using ID3Array = std::array<uint8_t, HeaderSize + 1>;
extern const ID3Array HeaderTemplate;

// Split points 0..N of an index, offsets from the index's first byte.
using SplitPointsArray = std::vector<uint32_t>;

// The byte stored for one name character (one UTF-16 unit): characters U+0001 to
// U+00FF are stored as their own code; anything else becomes '?', so that a 0
// cannot end the name early and a character above U+00FF cannot turn into some
// other one (U+012F into '/', U+2013 into a control character).
uint8_t NameByte(char16_t c);
// True when every character of the name is stored as itself (NameByte changes none).
bool NameStoredExactly(std::u16string_view name);

// True when `head`, the bytes before an index, is the tag the writer puts there: the
// template, whatever count and version it was patched with. A tag that a user's
// editor rewrote is not, and an extension replaces it.
bool IsStandardHeader(const uint8_t* head, size_t size);

// 4·N + Σ(length + 1) + 20 for the N names.
int32_t GetIndexLength(const TStringList& names);
// The character at index, or 0x00FF past the end of text.
char16_t GetVersionChar(std::u16string_view text, int index);
// Fills a zeroed buffer of `length` bytes with the index of oldCount carried-over
// entries (their names already in the buffer when keepExisting) followed by `names`.
void BuildIndex(uint8_t* buffer, uint32_t length, const TStringList& names, int oldCount,
                bool keepExisting, const SplitPointsArray& splitPoints);
// Folds the bytes at [start, end) into crc (no preset, no inversion); leaves the
// stream at end. Raises EReadError when the stream holds fewer bytes.
uint32_t StreamCrc32(TStream& stream, uint32_t crc, int64_t start, int64_t end);

// Reading helpers. They move the stream's position and raise only on I/O errors.
uint16_t ReadByteValue(TStream& stream);                    // 0 at the end of the stream
uint32_t ReadBigEndian32(TStream& stream);                  // missing bytes count as 0
uint32_t GetID3v2TagSize(TStream& stream, int64_t offset);  // syncsafe size, or 0
int GetID3v1TagOffset(TStream& stream);                     // -128 with an ID3v1 trailer, else 0
bool FindWrapMarker(TStream& stream);                       // true: positioned after "WRAP"

// Verifies a stored CRC over [crcStart, end of file less an ID3v1 trailer) in
// chunks of at most 8192 bytes. After each chunk `onChunk(pos, end)` is asked
// whether to go on. The stream is left at an unspecified position.
enum class CrcCheck { Match, Mismatch, Stopped };
CrcCheck CheckStoredCrc(TStream& stream, uint32_t stored, int64_t crcStart,
                        const std::function<bool(int64_t pos, int64_t end)>& onChunk);

// Whether an index adds up. The CRC leaves the flag and the count out, and a file
// without a CRC field has nothing else: but an index repeats itself in ways a
// damaged one rarely keeps. Split point 0 is the index's own length, which the
// count, the flag and the names give; the index closes with four zero bytes; split
// points never decrease; the last one addresses the file's closing zero byte, the
// last before an ID3v1 trailer. Offsets are file offsets. Without a CRC field
// nothing of that guards the split points between entries: there, when the first
// entry starts with an MPEG audio frame or an ID3v2 tag as an MP3 file does, every
// entry must, which a moved split point almost never meets.
enum class IndexFault : uint8_t {
  None,
  CutInIndex,      // the file ends inside the index, after Found bytes
  NamesPastEnd,    // count and names run past the file's end; the entries are said to start at Said
  LengthDiffers,   // the entries are said to start at Said; count and names end the index at Found
  NotClosed,       // the four zero bytes that close the index are not at Found
  GoesBack,        // entry Entry (1-based) is said to end at Said, before its start at Found
  CutShort,        // the index calls for a file of Said bytes; it has Found
  FileGoesOn,      // the index calls for a file of Said bytes; it has Found, more
  NoClosingZero,   // the byte after the last entry, at Found, is not 0
  NoAudioAtEntry,  // no CRC field, and entry Entry starts at Found where no frame or tag starts
  FlagWrong,  // the CRC flag at Found (Entry: 0 or 1) is wrong: the index adds up with the other
};
struct TIndexCheck {
  IndexFault Fault = IndexFault::None;
  int Entry = 0;
  int64_t Said = 0, Found = 0;
  bool Sound() const { return Fault == IndexFault::None; }
};
// Reads the index whose "WRAP" marker starts at indexStart and tells whether it adds
// up within the stream. A CRC flag above MaxCrcFlag is the caller's to refuse first.
// Moves the stream; raises only on I/O errors.
TIndexCheck CheckIndex(TStream& stream, int64_t indexStart);

inline constexpr uint32_t ChunkSize = 8192;  // the engine moves data in chunks of this size

}  // namespace quillop
