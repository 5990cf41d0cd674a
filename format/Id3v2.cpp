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
      big = p[0] == 0xFE;
      p += 2;
    }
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
  if (encoding == 3) return FromUtf8(bytes);
  for (const char c : bytes) text += static_cast<char16_t>(static_cast<unsigned char>(c));
  return text;
}

}  // namespace

std::optional<TId3v2Summary> SummarizeId3v2(const uint8_t* tag, size_t size) {
  if (size < 10 || tag[0] != 'I' || tag[1] != 'D' || tag[2] != '3') return std::nullopt;
  const int version = tag[3];
  if (version < 2 || version > 4) return TId3v2Summary{};  // a version we cannot read
  const size_t end = std::min<size_t>(size, 10 + size_t{Syncsafe(tag + 6)});
  size_t pos = 10;
  // An extended header (flag bit 6 in 2.3 and 2.4) comes before the frames.
  // Its stated size is taken in 64 bits and held to the tag: added to a 32-bit position
  // it could wrap around and point before the tag.
  if (version >= 3 && (tag[5] & 0x40) != 0 && pos + 4 <= end) {
    const uint64_t extended =
        version == 3 ? 4 + uint64_t{BigEndian(tag + pos, 4)} : uint64_t{Syncsafe(tag + pos)};
    if (extended > end - pos) return TId3v2Summary{};
    pos += static_cast<size_t>(extended);
  }
  const size_t idLength = version == 2 ? 3 : 4, headerLength = version == 2 ? 6 : 10;
  const char* const title = version == 2 ? "TT2" : "TIT2";
  TId3v2Summary summary;
  while (pos + headerLength <= end && tag[pos] != 0) {  // a zero byte starts the padding
    const uint8_t* frame = tag + pos;
    const size_t length = version == 2   ? BigEndian(frame + 3, 3)
                          : version == 3 ? BigEndian(frame + 4, 4)
                                         : Syncsafe(frame + 4);
    if (length > end - pos - headerLength) break;
    ++summary.Frames;
    if (summary.Title.empty() &&
        std::string(reinterpret_cast<const char*>(frame), idLength) == title)
      summary.Title = DecodeText(frame + headerLength, length);
    pos += headerLength + length;
  }
  return summary;
}

}  // namespace quillop
