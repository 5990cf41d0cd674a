#include "format/Id3v1.h"

namespace quillop {

namespace {

// A field of 30 bytes: Latin-1 up to its first zero byte, the spaces that pad it dropped.
String Field(const uint8_t* bytes) {
  String text;
  for (size_t i = 0; i < 30 && bytes[i] != 0; ++i) text += static_cast<char16_t>(bytes[i]);
  while (!text.empty() && text.back() == u' ') text.pop_back();
  return text;
}

}  // namespace

std::optional<TTrackTags> ReadId3v1(const uint8_t* tail, size_t size) {
  if (size < Id3v1Length) return std::nullopt;
  // "TAG", then title, artist and album of 30 bytes each (year, comment and genre follow).
  const uint8_t* tag = tail + size - Id3v1Length;
  if (tag[0] != 'T' || tag[1] != 'A' || tag[2] != 'G') return std::nullopt;
  return TTrackTags{Field(tag + 3), Field(tag + 33), Field(tag + 63)};
}

}  // namespace quillop
