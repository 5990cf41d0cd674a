/*
 * Reads an ID3v2 tag as a stream and pulls out its title, artist and album, counting its frames.
 * Feed accepts the bytes in any chunking: it collects the 10-byte header, and for versions before
 * 2.4 it undoes whole-tag unsynchronisation. It then passes the decoded bytes to TakeDecoded, a
 * state machine that walks the extended header, the frame headers and the frame bodies.
 * FrameComplete decodes the text it has kept. FRawLeft counts the raw tag bytes still to come, and
 * FLeft counts the decoded bytes left in the current part. Finish returns a summary only when the
 * data began with "ID3".
 */
#include "format/Id3v2.h"

#include <algorithm>
#include <string>

namespace quillop {

namespace {

uint32_t BigEndian(const uint8_t* p, int bytes) {
  uint32_t v = 0;
  for (int k = 0; k < bytes; ++k) v = (v << 8) | p[k];
  return v;
}

// Seven bits per byte give a 28-bit value. For example, bytes 00 00 02 01 give (2 << 7) | 1 = 257.
uint32_t Syncsafe(const uint8_t* p) {
  return (uint32_t{p[0] & 0x7Fu} << 21) | (uint32_t{p[1] & 0x7Fu} << 14) |
         (uint32_t{p[2] & 0x7Fu} << 7) | (p[3] & 0x7Fu);
}

// A text frame's data: an encoding byte (0 Latin-1, 1 UTF-16 with a byte-order mark,
// 2 UTF-16BE, 3 UTF-8), then the text up to its terminator or the frame's end.
String DecodeText(const uint8_t* data, size_t size) {
  if (size == 0) return {};
  const uint8_t encoding = data[0];
  const uint8_t* p = data + 1;
  const uint8_t* const end = data + size;
  String text;
  if (encoding == 1 || encoding == 2) {
    bool big = encoding == 2;
    if (encoding == 1 && end - p >= 2 &&
        ((p[0] == 0xFF && p[1] == 0xFE) || (p[0] == 0xFE && p[1] == 0xFF))) {
      // With no byte-order mark, encoding 1 stays little-endian, because big starts false.
      big = p[0] == 0xFE;
      p += 2;
    }
    // An odd trailing byte is dropped.
    for (; end - p >= 2; p += 2) {
      const char16_t c = big ? static_cast<char16_t>((p[0] << 8) | p[1])
                             : static_cast<char16_t>((p[1] << 8) | p[0]);
      if (c == 0) break;
      text += c;
    }
    return text;
  }
  std::string bytes;
  for (; p < end && *p != 0; ++p) bytes += static_cast<char>(*p);
  // Encoding 0, and any other unknown encoding byte, maps each byte to the same code point.
  if (encoding == 3) return FromUtf8(bytes);
  for (const char c : bytes) text += static_cast<char16_t>(static_cast<unsigned char>(c));
  return text;
}

// Version 2.4 unsynchronises each frame on its own: 0xFF 0x00 stands for 0xFF.
std::vector<uint8_t> Resynchronised(const uint8_t* data, size_t size) {
  std::vector<uint8_t> out;
  out.reserve(size);
  for (size_t i = 0; i < size; ++i) {
    out.push_back(data[i]);
    if (data[i] == 0xFF && i + 1 < size && data[i + 1] == 0) ++i;
  }
  return out;
}

}  // namespace

void TTrackTags::FillFrom(const TTrackTags& other) {
  if (Title.empty()) Title = other.Title;
  if (Artist.empty()) Artist = other.Artist;
  if (Album.empty()) Album = other.Album;
}

void TId3v2Reader::Feed(const uint8_t* data, size_t size) {
  // State persists between calls, so a chunk may end anywhere, even inside a header or a 0xFF 0x00
  // pair.
  while (size > 0 && FState != TState::Done) {
    if (FState == TState::Header) {
      if (Collect(data, size, 10)) HeaderComplete();
      continue;
    }
    // Reading stops at the tag's end. The bytes after it are ignored because Done ends the loop.
    const auto n = static_cast<size_t>(std::min<uint64_t>(size, FRawLeft));
    if (!FUnsync) {
      TakeDecoded(data, n);
    } else {
      size_t from = 0;
      for (size_t i = 0; i < n; ++i) {
        // The dropped zero still counts against FRawLeft, since n counts raw bytes. FLastWasFF
        // carries over between calls.
        if (FLastWasFF && data[i] == 0) {
          TakeDecoded(data + from, i - from);
          from = i + 1;
          FLastWasFF = false;
        } else {
          FLastWasFF = data[i] == 0xFF;
        }
      }
      TakeDecoded(data + from, n - from);
    }
    data += n;
    size -= n;
    FRawLeft -= n;
    if (FRawLeft == 0) FState = TState::Done;
  }
}

bool TId3v2Reader::Collect(const uint8_t*& data, size_t& size, size_t want) {
  const size_t take = std::min(size, want - FBytes.size());
  FBytes.insert(FBytes.end(), data, data + take);
  data += take;
  size -= take;
  return FBytes.size() == want;
}

void TId3v2Reader::HeaderComplete() {
  const uint8_t* h = FBytes.data();
  // Done is set first, so every early return leaves the reader finished.
  FState = TState::Done;
  if (h[0] != 'I' || h[1] != 'D' || h[2] != '3') return;
  FIsTag = true;
  FVersion = h[3];
  FTagFlags = h[5];
  FRawLeft = Syncsafe(h + 6);
  FBytes.clear();
  // A version we cannot read; and version 2.2's compression, which was never defined.
  if (FVersion < 2 || FVersion > 4 || (FVersion == 2 && (FTagFlags & 0x40) != 0)) return;
  // An empty or unreadable tag still counts as a tag, with empty names.
  if (FRawLeft == 0) return;
  FUnsync = FVersion < 4 && (FTagFlags & 0x80) != 0;
  // An extended header (flag bit 6 in 2.3 and 2.4) comes before the frames.
  FState = FVersion >= 3 && (FTagFlags & 0x40) != 0 ? TState::ExtendedSize : TState::FrameHeader;
}

void TId3v2Reader::TakeDecoded(const uint8_t* data, size_t size) {
  while (size > 0) {
    switch (FState) {
      case TState::Header:
      case TState::Done:
        return;
      case TState::ExtendedSize:
        if (Collect(data, size, 4)) {
          // Version 2.3 counts the bytes after the size, 2.4 the whole extended header.
          const uint64_t stated =
              FVersion == 3 ? BigEndian(FBytes.data(), 4) : Syncsafe(FBytes.data());
          // In 2.4, a stated size of 6 leaves 2 bytes to skip, because the 4 size bytes are
          // already consumed; in 2.3 it leaves 6. The max guards against a stated size below 4.
          FLeft = FVersion == 3 ? stated : std::max<uint64_t>(stated, 4) - 4;
          FBytes.clear();
          FState = TState::ExtendedBody;
          if (FLeft == 0) FState = TState::FrameHeader;
        }
        break;
      case TState::FrameHeader:
        if (Collect(data, size, FVersion == 2 ? 6 : 10)) FrameHeaderComplete();
        break;
      case TState::ExtendedBody:
      case TState::FrameBody: {
        const auto take = static_cast<size_t>(std::min<uint64_t>(size, FLeft));
        if (FField != TField::None) {
          // Kept text is capped at MaxKeptText. The rest of the body is skipped but still counted.
          const size_t keep = std::min(take, MaxKeptText - FBytes.size());
          FBytes.insert(FBytes.end(), data, data + keep);
        }
        data += take;
        size -= take;
        FLeft -= take;
        if (FLeft > 0) break;
        if (FState == TState::FrameBody)
          FrameComplete();
        else
          FState = TState::FrameHeader;
        break;
      }
    }
  }
}

void TId3v2Reader::FrameHeaderComplete() {
  const uint8_t* frame = FBytes.data();
  // A zero byte starts the padding.
  if (frame[0] == 0) {
    // The remaining bytes are ignored.
    FState = TState::Done;
    return;
  }
  // Version 2.2 frame headers are 6 bytes (a 3-byte id and a 3-byte size). Version 2.3 uses a
  // plain 4-byte size and 2.4 a syncsafe one.
  FLeft = FVersion == 2   ? BigEndian(frame + 3, 3)
          : FVersion == 3 ? BigEndian(frame + 4, 4)
                          : Syncsafe(frame + 4);
  FFrameFlags = FVersion == 2 ? 0 : frame[9];
  const std::string id(reinterpret_cast<const char*>(frame), FVersion == 2 ? 3 : 4);
  const bool v2 = FVersion == 2;
  FField = id == (v2 ? "TT2" : "TIT2")   ? TField::Title
           : id == (v2 ? "TP1" : "TPE1") ? TField::Artist
           : id == (v2 ? "TAL" : "TALB") ? TField::Album
                                         : TField::None;
  // Compressed or encrypted text is not read (2.3: bits 7 and 6; 2.4: bits 3 and 2); nor
  // a second frame of a name already read.
  const uint8_t hidden = FVersion == 3 ? 0xC0 : 0x0C;
  // Once a name holds text, later frames for that name are skipped.
  if (FField != TField::None && (!Target().empty() || (FFrameFlags & hidden) != 0))
    FField = TField::None;
  FBytes.clear();
  FState = TState::FrameBody;
  if (FLeft == 0) FrameComplete();
}

void TId3v2Reader::FrameComplete() {
  // Every frame is counted, whether or not its text is read.
  ++FSummary.Frames;
  FState = TState::FrameHeader;
  if (FField == TField::None) return;
  std::vector<uint8_t> data = std::move(FBytes);
  FBytes.clear();
  // What comes before the text: a group byte (2.3 bit 5, 2.4 bit 6) and, in 2.4, the
  // length before unsynchronisation (bit 0).
  size_t skip = 0;
  if (FVersion == 3 && (FFrameFlags & 0x20) != 0) skip = 1;
  if (FVersion == 4)
    skip = ((FFrameFlags & 0x40) != 0 ? 1 : 0) + ((FFrameFlags & 0x01) != 0 ? 4 : 0);
  // When the prefix is longer than the kept bytes, the frame is dropped.
  if (skip > data.size()) return;
  // Version 2.4 unsynchronises frame by frame, signalled by frame flag bit 1 or tag flag bit 7.
  if (FVersion == 4 && ((FFrameFlags & 0x02) != 0 || (FTagFlags & 0x80) != 0))
    data = Resynchronised(data.data() + skip, data.size() - skip);
  else
    data.erase(data.begin(), data.begin() + static_cast<ptrdiff_t>(skip));
  Target() = DecodeText(data.data(), data.size());
}

String& TId3v2Reader::Target() {
  // This is called only when FField names a field; any other value falls to Album.
  return FField == TField::Title    ? FSummary.Title
         : FField == TField::Artist ? FSummary.Artist
                                    : FSummary.Album;
}

std::optional<TId3v2Summary> TId3v2Reader::Finish() const {
  if (!FIsTag) return std::nullopt;
  return FSummary;
}

// Makes a single pass over a whole buffer with a fresh reader.
std::optional<TId3v2Summary> SummarizeId3v2(const uint8_t* tag, size_t size) {
  TId3v2Reader reader;
  reader.Feed(tag, size);
  return reader.Finish();
}

}  // namespace quillop
