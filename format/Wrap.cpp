#include "format/Wrap.h"

#include <algorithm>
#include <atomic>
#include <initializer_list>
#include <string_view>
#include <vector>

#include "format/CRC.h"
#include "format/MpegAudio.h"

namespace quillop {

namespace {

// The web addresses are exactly 30 bytes each: every frame size and the fixed
// offsets 460, 468 and 472 depend on it.
constexpr std::string_view ProductAddress = "http://www.quillop.example.org";
constexpr std::string_view SplitterAddress = "http://mp3splt.sourceforge.net";
static_assert(ProductAddress.size() == 30 && SplitterAddress.size() == 30);

using namespace std::string_view_literals;

// Assembles the ID3v2.3 tag frame by frame, so that each frame's size is the
// length of the data written for it.
class TagBuilder {
 public:
  constexpr explicit TagBuilder(ID3Array& tag) : tag_(tag) {}
  constexpr void Bytes(std::string_view text) {
    for (char c : text) tag_[pos_++] = static_cast<uint8_t>(c);
  }
  // One frame: ID, size, flags, then a zero byte (text encoding ISO-8859-1) and the parts.
  constexpr void Frame(std::string_view id, uint16_t flags,
                       std::initializer_list<std::string_view> parts) {
    uint32_t size = 1;
    for (auto part : parts) size += static_cast<uint32_t>(part.size());
    Bytes(id);
    for (int shift = 24; shift >= 0; shift -= 8) tag_[pos_++] = static_cast<uint8_t>(size >> shift);
    tag_[pos_++] = static_cast<uint8_t>(flags >> 8);
    tag_[pos_++] = static_cast<uint8_t>(flags);
    tag_[pos_++] = 0;
    for (auto part : parts) Bytes(part);
  }
  constexpr size_t Position() const { return pos_; }

 private:
  ID3Array& tag_;
  size_t pos_ = 0;
};

constexpr ID3Array MakeHeaderTemplate() {
  ID3Array tag{};
  TagBuilder b(tag);
  b.Bytes("ID3\x03\x00\x00"sv);                       // version 2.3, revision 0, no flags
  b.Bytes("\x00\x00\x03\x42"sv);                      // tag size 450, syncsafe
  b.Frame("TRCK", 0x0000, {"00"});                    // file count, patched per join
  b.Frame("TENC", 0x4000, {"Quillop 0.0     "});      // version digits patched per join
  b.Frame("WXXX", 0x0000, {"\0"sv, ProductAddress});  // empty description, then the address
  b.Frame("TCOP", 0x0000, {});
  b.Frame("TOPE", 0x0000, {});
  b.Frame("TCOM", 0x0000, {});
  b.Frame("COMM", 0x0000,
          {"eng\0"sv,
           "This file is wrapped with Quillop. Get mp3splt, the free tool to split original "
           "files at ",
           SplitterAddress, ". Please do not remove this comment."});
  b.Frame("TCON", 0x0000, {});
  b.Frame("TYER", 0x0000, {});
  b.Frame("TALB", 0x0000, {SplitterAddress});
  b.Frame("TPE1", 0x0000, {"File wrapped with Quillop"});
  b.Frame("TIT2", 0x0000, {"Use Mp3Splt to obtain original tracks"});
  if (b.Position() != 442) throw "header frames must end at offset 442";
  return tag;  // zero bytes up to the end
}

}  // namespace

constinit const ID3Array HeaderTemplate = MakeHeaderTemplate();

uint8_t NameByte(char16_t c) {
  return c == 0 || c > 0xFF ? static_cast<uint8_t>('?') : static_cast<uint8_t>(c);
}

bool NameStoredExactly(std::u16string_view name) {
  return std::all_of(name.begin(), name.end(), [](char16_t c) { return NameByte(c) == c; });
}

bool IsStandardHeader(const uint8_t* head, size_t size) {
  if (size != HeaderSize) return false;
  for (size_t i = 0; i < size; ++i) {
    const bool patched = i == TrackTensOffset || i == TrackUnitsOffset || i == VersionMajorOffset ||
                         i == VersionMinorOffset;
    if (!patched && head[i] != HeaderTemplate[i]) return false;
  }
  return true;
}

int32_t GetIndexLength(const TStringList& names) {
  int64_t length = (static_cast<int64_t>(names.size()) + 2) * 4 +
                   static_cast<int64_t>(WrapMarker.size()) + IndexFixedSize + CrcFieldSize;
  for (const auto& name : names) length += static_cast<int64_t>(name.size()) + 1;
  return static_cast<int32_t>(length);
}

char16_t GetVersionChar(std::u16string_view text, int index) {
  return index >= 0 && static_cast<size_t>(index) < text.size() ? text[index] : char16_t{0x00FF};
}

namespace {
void PutBigEndian32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}
}  // namespace

void BuildIndex(uint8_t* buffer, uint32_t length, const TStringList& names, int oldCount,
                bool keepExisting, const SplitPointsArray& splitPoints) {
  (void)length;
  std::copy(WrapMarker.begin(), WrapMarker.end(), buffer);
  buffer[4] = static_cast<uint8_t>(GetVersionChar(WrapVersion, 0));
  buffer[5] = static_cast<uint8_t>(GetVersionChar(WrapVersion, 2));
  buffer[6] = MaxCrcFlag;
  const int total = static_cast<int>(names.size()) + oldCount;
  buffer[7] = static_cast<uint8_t>(total);
  // Bytes 8..11 stay zero: the CRC is written into the file at the end of the join.
  size_t i = 12;
  for (int j = 0; j <= total; ++j) {
    PutBigEndian32(buffer + i, splitPoints[j]);
    i += 4;
    if (j == total) break;
    if (keepExisting && j < oldCount) {
      while (buffer[i] != 0) ++i;  // the carried-over name is already in place
      ++i;
    } else {
      for (char16_t c : names[j - oldCount]) buffer[i++] = NameByte(c);
      buffer[i++] = 0;
    }
  }
}

uint32_t StreamCrc32(TStream& stream, uint32_t crc, int64_t start, int64_t end) {
  stream.Seek(start, SeekOrigin::Begin);
  // Lent, not copied: a file stream still holds the chunk the engine just appended.
  stream.ReadPieces(end - start, ChunkSize, [&crc](const uint8_t* data, size_t count) {
    crc = Crc32Update(crc, data, count);
    return true;
  });
  stream.Seek(end, SeekOrigin::Begin);
  return crc;
}

uint16_t ReadByteValue(TStream& stream) {
  uint8_t b = 0;
  return stream.Read(&b, 1) == 1 ? b : 0;
}

uint32_t ReadBigEndian32(TStream& stream) {
  uint32_t value = 0;
  for (int k = 0; k < 4; ++k) value = (value << 8) | ReadByteValue(stream);
  return value;
}

uint32_t GetID3v2TagSize(TStream& stream, int64_t offset) {
  uint8_t header[10] = {};
  stream.Seek(offset, SeekOrigin::Begin);
  if (stream.Read(header, 3) != 3 || header[0] != 'I' || header[1] != 'D' || header[2] != '3')
    return 0;
  stream.Seek(3, SeekOrigin::Current);  // version, revision, flags
  const size_t got = stream.Read(header + 6, 4);
  (void)got;  // missing size bytes count as 0
  // Added, not or-ed: a size byte with its top bit set (not syncsafe) still counts whole.
  return (uint32_t{header[6]} << 21) + (uint32_t{header[7]} << 14) + (uint32_t{header[8]} << 7) +
         uint32_t{header[9]};
}

int GetID3v1TagOffset(TStream& stream) {
  // A stream shorter than a trailer cannot carry one; seeking before its start would fail.
  if (stream.Size() < 128) return 0;
  stream.Seek(-128, SeekOrigin::End);
  uint8_t tag[3] = {};
  return stream.Read(tag, 3) == 3 && tag[0] == 'T' && tag[1] == 'A' && tag[2] == 'G' ? -128 : 0;
}

bool FindWrapMarker(TStream& stream) {
  stream.Seek(GetID3v2TagSize(stream, 0), SeekOrigin::Begin);
  // Each attempt consumes the byte that differs, so a failed search reads at most
  // 4 bytes per attempt and never looks at a byte twice. At the end of the stream
  // no later attempt can match: the search ends there rather than counting out
  // its attempts on missing bytes.
  for (int attempt = 0; attempt < 16385; ++attempt) {
    size_t matched = 0;
    uint8_t b = 0;
    while (matched < WrapMarker.size()) {
      if (stream.Read(&b, 1) != 1) return false;
      if (b != static_cast<uint8_t>(WrapMarker[matched])) break;
      ++matched;
    }
    if (matched == WrapMarker.size()) return true;
  }
  return false;
}

namespace {
// Whether the bytes [start, end) begin as an MP3 file does: with an ID3v2 tag, or with
// a frame header that a second one follows (or the entry's end, or an ID3v1 tag).
bool StartsAudio(TStream& stream, int64_t start, int64_t end) {
  uint8_t head[10] = {};
  stream.Seek(start, SeekOrigin::Begin);
  stream.Read(head, static_cast<size_t>(std::min<int64_t>(sizeof head, end - start)));
  if (audio::Id3v2TagLength(head) != 0) return true;
  const auto frame = audio::TFrameHeader::Parse(head);
  if (!frame) return false;
  const int64_t next = start + frame->FrameLength;
  if (next + 4 > end) return true;
  uint8_t after[4] = {};
  stream.Seek(next, SeekOrigin::Begin);
  stream.Read(after, sizeof after);
  return audio::TFrameHeader::Parse(after) ||
         (after[0] == 'T' && after[1] == 'A' && after[2] == 'G');
}
}  // namespace

namespace {
// The check with the CRC flag read as `flag`, 0 or 1, whatever the byte holds.
TIndexCheck CheckIndexAs(TStream& stream, int64_t indexStart, uint32_t flag) {
  const int64_t size = stream.Size();
  bool ended = false;  // a read ran past the end of the file
  auto byte = [&]() -> uint32_t {
    uint8_t b = 0;
    if (stream.Read(&b, 1) == 1) return b;
    ended = true;
    return 0;
  };
  auto be32 = [&] {
    uint32_t value = 0;
    for (int k = 0; k < 4; ++k) value = (value << 8) | byte();
    return value;
  };
  stream.Seek(indexStart + static_cast<int64_t>(WrapMarker.size()) + 3, SeekOrigin::Begin);
  const uint32_t count = byte();
  if (flag != 0) be32();  // the CRC field
  SplitPointsArray split{be32()};
  // Where the index says it ends, when the file holds that much: then a file that
  // ends inside the index is no file cut short but an index that lost its count.
  const bool lengthHeld = !ended && indexStart + split[0] < size;
  for (uint32_t j = 1; j <= count && !ended; ++j) {
    while (byte() != 0) {
    }
    split.push_back(be32());
  }
  const int64_t entriesStart = stream.Position() + 4;  // past the four closing zero bytes
  const uint32_t closing = be32();
  if (ended)
    return lengthHeld ? TIndexCheck{IndexFault::NamesPastEnd, 0, indexStart + split[0], size}
                      : TIndexCheck{IndexFault::CutInIndex, 0, 0, size};
  if (indexStart + split[0] != entriesStart)
    return {IndexFault::LengthDiffers, 0, indexStart + split[0], entriesStart};
  if (closing != 0) return {IndexFault::NotClosed, 0, 0, entriesStart - 4};
  for (uint32_t j = 1; j <= count; ++j)
    if (split[j] < split[j - 1])
      return {IndexFault::GoesBack, static_cast<int>(j), indexStart + split[j],
              indexStart + split[j - 1]};
  // The offset of the closing zero byte, and the file's size that it calls for.
  const int64_t last = indexStart + split[count];
  const int64_t wanted = last + 1;
  if (wanted != size && !(wanted == size - 128 && GetID3v1TagOffset(stream) != 0))
    return {wanted > size ? IndexFault::CutShort : IndexFault::FileGoesOn, 0, wanted, size};
  stream.Seek(last, SeekOrigin::Begin);
  if (byte() != 0) return {IndexFault::NoClosingZero, 0, 0, last};
  // Held to that only where the first entry, whose start the index's length
  // confirms, starts so too: files of other bytes cannot be told apart this way.
  if (flag == 0 && count > 1 && split[0] < split[1] &&
      StartsAudio(stream, indexStart + split[0], indexStart + split[1])) {
    for (uint32_t j = 1; j < count; ++j) {
      const int64_t start = indexStart + split[j];
      if (split[j] < split[j + 1] && !StartsAudio(stream, start, indexStart + split[j + 1]))
        return {IndexFault::NoAudioAtEntry, static_cast<int>(j + 1), 0, start};
    }
  }
  return {};
}
}  // namespace

TIndexCheck CheckIndex(TStream& stream, int64_t indexStart) {
  stream.Seek(indexStart + static_cast<int64_t>(WrapMarker.size()) + 2, SeekOrigin::Begin);
  const uint32_t flag = ReadByteValue(stream) != 0 ? 1 : 0;
  const TIndexCheck check = CheckIndexAs(stream, indexStart, flag);
  // A flag that lost or gained its bit moves every split point by the CRC field:
  // said as such when the index adds up with the other flag.
  if (check.Fault == IndexFault::LengthDiffers &&
      CheckIndexAs(stream, indexStart, 1 - flag).Sound())
    return {IndexFault::FlagWrong, static_cast<int>(flag), 0, indexStart + 6};
  return check;
}

CrcCheck CheckStoredCrc(TStream& stream, uint32_t stored, int64_t crcStart,
                        const std::function<bool(int64_t pos, int64_t end)>& onChunk) {
  const int64_t end = stream.Seek(GetID3v1TagOffset(stream), SeekOrigin::End);
  uint32_t crc = 0xFFFFFFFF;
  // A large file is read as two halves at once, each folded on its own core into a
  // register of its own, and the two are combined: the CRC then costs no time beside
  // the reading. Blocks are as large as a plain copy reads, folded chunk by chunk
  // while still in the CPU's cache. Progress is reported on this thread only, from
  // lane 0's chunks and while it waits for lane 1; lane 1 only counts its bytes.
  if (crcStart < end) {
    stream.Seek(crcStart, SeekOrigin::Begin);
    // Lane 1's register and count on a cache line of their own, and the count it
    // publishes once per 16 chunks on another: the two cores do not take turns at
    // one line every chunk.
    struct TLane1 {
      alignas(64) uint32_t crc = 0;  // folded from 0 for the combine
      int64_t done = 0;
      alignas(64) std::atomic<int64_t> published{0};
    } lane1;
    int64_t done0 = 0;
    int64_t reported = crcStart;
    auto report = [&] {
      const int64_t pos = crcStart + done0 + lane1.published.load(std::memory_order_relaxed);
      if (pos == reported) return true;
      reported = pos;
      return !onChunk || onChunk(pos, end);
    };
    const bool whole = stream.ReadPiecesInTwo(
        end - crcStart, ChunkSize,
        [&](int lane, const uint8_t* data, size_t count) {
          if (lane == 0) {
            crc = Crc32Update(crc, data, count);
            done0 += static_cast<int64_t>(count);
            return report();
          }
          lane1.crc = Crc32Update(lane1.crc, data, count);
          lane1.done += static_cast<int64_t>(count);
          if (lane1.done % (16 * ChunkSize) == 0)
            lane1.published.store(lane1.done, std::memory_order_relaxed);
          return true;
        },
        report);
    if (!whole) return CrcCheck::Stopped;
    // Lane 1 has ended: the rest of its count, then the end, as one pass reports it.
    lane1.published.store(lane1.done, std::memory_order_relaxed);
    if (!report()) return CrcCheck::Stopped;
    crc = Crc32Combine(crc, lane1.crc, static_cast<uint64_t>(lane1.done));
  }
#ifdef FUZZING_BUILD_MODE_UNSAFE_FOR_PRODUCTION
  // A fuzzer cannot forge a CRC: the bytes are still read, but every file passes,
  // so that what lies behind the check is reached.
  (void)stored;
  return CrcCheck::Match;
#else
  return ~crc == stored ? CrcCheck::Match : CrcCheck::Mismatch;
#endif
}

}  // namespace quillop
