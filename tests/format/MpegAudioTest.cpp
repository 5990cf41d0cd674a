// The MPEG audio reader: frame headers, the header frame, tags and junk around frames,
// from small byte fixtures; and real encodes made by sox and lame, whose length must
// match what mpg123 decodes from them.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include "format/MpegAudio.h"
#include "support/TempDir.h"

namespace quillop::audio {
namespace {

using Bytes = std::vector<uint8_t>;

// Appends raw bytes, or the characters of a text without any terminator; the string_view overload
// writes tag identifiers such as "APETAGEX" and "TAG".
void Append(Bytes& to, const Bytes& from) { to.insert(to.end(), from.begin(), from.end()); }
void Append(Bytes& to, std::string_view text) { to.insert(to.end(), text.begin(), text.end()); }
// Writes v most significant byte first, so 0x000004D2 (1234) becomes 00 00 04 D2; the Xing, Info
// and VBRI fields below are stored this way.
void PutBE32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (24 - 8 * i));
}
// Writes v least significant byte first, as APE tag fields are stored: 2000 becomes D0 07 00 00.
void AppendLE32(Bytes& to, uint32_t v) {
  for (int i = 0; i < 4; ++i) to.push_back(uint8_t(v >> (8 * i)));
}

// Frame headers by their fields. version: 1, 2 or 25; rateIndex 0 to 2.
struct THeaderFields {
  // The defaults are the Cd frame: version 1, layer III, bitrate index 9 (128 kbit/s) and rate
  // index 0 (44.1 kHz), stereo and unpadded.
  int Version = 1;
  int Layer = 3;
  int BitrateIndex = 9;
  int RateIndex = 0;
  bool Padding = false;
  bool Mono = false;
};

// Version 1, 2 and 25 map to bits 3, 2 and 0, and layer L to 4 - L; bit 0 of the second byte set
// means no CRC follows. For Cd this gives FF FB 90 44. The last byte's top two bits pick the
// channel mode: 0x44 is joint stereo, 0xC4 single channel.
Bytes HeaderBytes(const THeaderFields& f) {
  const int versionBits = f.Version == 1 ? 3 : f.Version == 2 ? 2 : 0;
  return {0xFF, uint8_t(0xE0 | versionBits << 3 | (4 - f.Layer) << 1 | 1),
          uint8_t(f.BitrateIndex << 4 | f.RateIndex << 2 | (f.Padding ? 2 : 0)),
          uint8_t(f.Mono ? 0xC4 : 0x44)};
}

// A whole frame of that header, its body zeros.
Bytes Frame(const THeaderFields& f) {
  // The frame's length comes from parsing its own header, so the table under test sets it; a
  // header that Parse refuses, such as free format, leaves just the 4 header bytes.
  Bytes frame = HeaderBytes(f);
  const auto h = TFrameHeader::Parse(frame.data());
  frame.resize(h ? h->FrameLength : 4);
  return frame;
}

// count identical frames back to back, so each next header lies exactly where the previous frame
// says it ends.
Bytes Frames(const THeaderFields& f, int count) {
  Bytes bytes;
  for (int i = 0; i < count; ++i) Append(bytes, Frame(f));
  return bytes;
}

// The MPEG-1 layer III 128 kbit/s 44.1 kHz stereo frame most files are made of: 417 bytes.
const THeaderFields Cd;

Bytes Id3v2(size_t bodySize, bool footer, const Bytes& body = {}) {
  Bytes tag = {'I', 'D', '3', 4, 0, uint8_t(footer ? 0x10 : 0)};
  for (int shift = 21; shift >= 0; shift -= 7) tag.push_back(uint8_t(bodySize >> shift & 0x7F));
  Bytes content = body;
  content.resize(bodySize);
  Append(tag, content);
  if (footer) {
    // The footer repeats the header's first 10 bytes with the identifier reversed to "3DI".
    Bytes end(tag.begin(), tag.begin() + 10);
    std::memcpy(end.data(), "3DI", 3);
    Append(tag, end);
  }
  return tag;
}

// An APE tag, header and footer, with one item holding `value`.
Bytes ApeTag(const Bytes& value) {
  // One item: value length, item flags, then the key with its NUL (hence the explicit length 18),
  // then the value bytes.
  Bytes items;
  AppendLE32(items, uint32_t(value.size()));
  AppendLE32(items, 2);  // binary
  Append(items, std::string_view("Cover Art (Front)\0", 18));
  Append(items, value);
  // A 32-byte block: identifier, version 2000, tag size counting items plus one 32-byte block,
  // item count 1, flags, and 8 zero reserved bytes left by the resize.
  auto block = [&](uint32_t flags) {
    Bytes b;
    Append(b, "APETAGEX");
    AppendLE32(b, 2000);
    AppendLE32(b, uint32_t(items.size() + 32));
    AppendLE32(b, 1);
    AppendLE32(b, flags);
    b.resize(32);
    return b;
  };
  // Both flag words set bit 31, "has a header"; only the leading block adds bit 29, marking itself
  // as the header.
  Bytes tag = block(0xA0000000);
  Append(tag, items);
  Append(tag, block(0x80000000));
  return tag;
}

// 128 bytes: "TAG" plus 125 more. fill goes first and is cut or zero-padded to 125 bytes, then the
// last byte becomes the genre 0xFF; at most 124 fill bytes survive.
Bytes Id3v1(const Bytes& fill = {}) {
  Bytes tag;
  Append(tag, "TAG");
  Bytes rest = fill;
  rest.resize(125, 0);
  rest.back() = 0xFF;  // no genre
  Append(tag, rest);
  return tag;
}

// Scans the whole buffer in one call.
TAudioInfo Scan(const Bytes& b) { return ScanAudio(b.data(), b.size()); }

// Every field a caller sees, so that two results compare whole.
std::string Describe(const TAudioInfo& i) {
  char text[400];
  std::snprintf(text, sizeof text,
                "audio %d v%d L%d %u Hz %d ch spf %u frames %llu bytes %llu %.9f s vbr %d %u "
                "kbps start %llu header %d count %lld hbytes %u complete %d ticks %llu",
                i.HasAudio, int(i.Version), i.Layer, i.SampleRate, i.Channels, i.SamplesPerFrame,
                (unsigned long long)i.Frames, (unsigned long long)i.AudioBytes, i.Seconds, i.Vbr,
                i.BitrateKbps, (unsigned long long)i.AudioStart, int(i.HeaderFrame),
                i.HeaderFrameCount ? (long long)*i.HeaderFrameCount : -1LL, i.HeaderFrameBytes,
                i.Complete, (unsigned long long)i.Ticks);
  return text;
}

// Feeds the buffer in pieces of piece bytes, the last one shorter: 1000 bytes in pieces of 417 go
// in as 417, 417 and 166. Tests compare this against a single Scan, so the result must not depend
// on where pieces split headers or tags.
TAudioInfo ScanInPieces(const Bytes& b, size_t piece) {
  TAudioScanner scanner;
  for (size_t at = 0; at < b.size(); at += piece)
    scanner.Feed(b.data() + at, std::min(piece, b.size() - at));
  return scanner.Finish();
}

// A layer III frame carrying a Xing/Info tag at `offset`, or VBRI at 36.
Bytes HeaderFrame(const THeaderFields& f, const char* tag, uint32_t offset, uint32_t flags,
                  uint32_t count) {
  // The frame keeps its full length from Frame(f) with a zero body, so the tag's fields land
  // inside it. VBRI keeps its frame count 14 bytes after the tag. Xing and Info keep flags 4 bytes
  // after, and the frame count at 8 only when flag bit 0 is set.
  Bytes frame = Frame(f);
  std::memcpy(&frame[offset], tag, 4);
  if (std::strcmp(tag, "VBRI") == 0) {
    PutBE32(&frame[offset + 14], count);
  } else {
    PutBE32(&frame[offset + 4], flags);
    if (flags & 1) PutBE32(&frame[offset + 8], count);
  }
  return frame;
}

TEST(FrameHeader, FieldsLengthAndSamplesByVersionLayerBitrateRateAndPadding) {
  struct Row {
    THeaderFields f;
    MpegVersion version;
    uint32_t kbps, rate;
    int channels;
    uint32_t length, samples;
  };
  // Layer III length is 144 (MPEG-1) or 72 (MPEG-2 and 2.5) times bitrate over rate, truncated,
  // plus one byte of padding.
  const Row rows[] = {
      // 144 * 128000 / 44100 = 417.96
      {{1, 3, 9, 0, false, false}, MpegVersion::V1, 128, 44100, 2, 417, 1152},
      {{1, 3, 9, 0, true, false}, MpegVersion::V1, 128, 44100, 2, 418, 1152},
      {{1, 3, 14, 1, false, true}, MpegVersion::V1, 320, 48000, 1, 960, 1152},
      {{1, 3, 1, 2, false, false}, MpegVersion::V1, 32, 32000, 2, 144, 1152},
      // 72 * 64000 / 22050 = 208.98
      {{2, 3, 8, 0, false, true}, MpegVersion::V2, 64, 22050, 1, 208, 576},
      {{2, 3, 1, 1, false, false}, MpegVersion::V2, 8, 24000, 2, 24, 576},  // the shortest
      {{2, 3, 14, 2, true, false}, MpegVersion::V2, 160, 16000, 2, 721, 576},
      {{25, 3, 1, 2, false, false}, MpegVersion::V25, 8, 8000, 2, 72, 576},
      {{25, 3, 4, 0, true, true}, MpegVersion::V25, 32, 11025, 1, 209, 576},
      {{25, 3, 8, 1, false, false}, MpegVersion::V25, 64, 12000, 2, 384, 576},
      // Layer I: (12 * 288000 / 44100 = 78.37, + padding) * 4
      {{1, 1, 9, 0, false, false}, MpegVersion::V1, 288, 44100, 2, 312, 384},
      {{1, 1, 9, 0, true, false}, MpegVersion::V1, 288, 44100, 2, 316, 384},
      {{2, 1, 14, 1, false, true}, MpegVersion::V2, 256, 24000, 1, 512, 384},
      // Layer II: 144 * bitrate / rate in every version.
      {{1, 2, 10, 0, false, false}, MpegVersion::V1, 192, 44100, 2, 626, 1152},
      {{1, 2, 14, 2, true, false}, MpegVersion::V1, 384, 32000, 2, 1729, 1152},
      {{2, 2, 8, 2, false, true}, MpegVersion::V2, 64, 16000, 1, 576, 1152},
      {{25, 2, 14, 2, true, false}, MpegVersion::V25, 160, 8000, 2, 2881, 1152},  // the longest
  };
  for (const Row& r : rows) {
    const Bytes bytes = HeaderBytes(r.f);
    SCOPED_TRACE(::testing::PrintToString(bytes));
    const auto h = TFrameHeader::Parse(bytes.data());
    ASSERT_TRUE(h);
    EXPECT_EQ(h->Version, r.version);
    EXPECT_EQ(h->Layer, r.f.Layer);
    EXPECT_EQ(h->BitrateKbps, r.kbps);
    EXPECT_EQ(h->SampleRate, r.rate);
    EXPECT_EQ(h->Channels, r.channels);
    EXPECT_EQ(h->FrameLength, r.length);
    EXPECT_EQ(h->SamplesPerFrame, r.samples);
    // The rows marked shortest (24) and longest (2881 = 144 * 160000 / 8000 + 1) bound every
    // length the table can produce.
    EXPECT_GE(h->FrameLength, MinFrameLength);
    EXPECT_LE(h->FrameLength, MaxFrameLength);
  }
}

TEST(FrameHeader, RefusesBrokenSyncReservedValuesAndFreeFormat) {
  const Bytes refused[] = {
      {0xFF, 0x7B, 0x90, 0x44},  // sync cut short
      {0xFE, 0xFB, 0x90, 0x44},  // no sync
      {0xFF, 0xEB, 0x90, 0x44},  // reserved version
      {0xFF, 0xF9, 0x90, 0x44},  // reserved layer
      {0xFF, 0xFB, 0x00, 0x44},  // free format
      {0xFF, 0xFB, 0xF0, 0x44},  // bitrate index 15
      {0xFF, 0xFB, 0x9C, 0x44},  // reserved sample rate
      {0xFF, 0xFB, 0x90, 0x46},  // reserved emphasis
  };
  for (const Bytes& b : refused)
    EXPECT_FALSE(TFrameHeader::Parse(b.data())) << ::testing::PrintToString(b);
  // Each refused row differs from this Cd header in one field only, so each rejection is due to
  // that field.
  const Bytes good = {0xFF, 0xFB, 0x90, 0x44};
  EXPECT_TRUE(TFrameHeader::Parse(good.data()));
}

TEST(AudioScanner, CountsFramesWithTheirFormatAndLength) {
  // Mixed bitrates: three 417-byte frames plus one 208 and one 835, 2294 bytes in all.
  THeaderFields low = Cd, high = Cd;
  low.BitrateIndex = 5;    // 64 kbit/s: 208 bytes
  high.BitrateIndex = 13;  // 256 kbit/s: 835 bytes
  Bytes b = Frames(Cd, 3);
  Append(b, Frame(low));
  Append(b, Frame(high));
  const TAudioInfo i = Scan(b);
  EXPECT_TRUE(i.HasAudio);
  EXPECT_TRUE(i.Complete);
  EXPECT_EQ(i.Frames, 5u);
  EXPECT_EQ(i.AudioBytes, 3u * 417 + 208 + 835);
  EXPECT_EQ(i.AudioBytes, b.size());
  EXPECT_DOUBLE_EQ(i.Seconds, 5 * 1152 / 44100.0);
  // Differing bitrates make the stream VBR, yet BitrateKbps stays 128 while the average follows
  // bytes over time: 2294 * 8 / 0.1306 s ≈ 140.5 kbit/s, rounded to 141.
  EXPECT_TRUE(i.Vbr);
  EXPECT_EQ(i.BitrateKbps, 128u);
  EXPECT_EQ(i.AverageBitrateKbps(), uint32_t(std::lround(b.size() * 8 / i.Seconds / 1000)));
  EXPECT_EQ(i.Version, MpegVersion::V1);
  EXPECT_EQ(i.Layer, 3);
  EXPECT_EQ(i.SampleRate, 44100u);
  EXPECT_EQ(i.Channels, 2);
  EXPECT_EQ(i.SamplesPerFrame, 1152u);
  EXPECT_EQ(i.HeaderFrame, THeaderFrameKind::None);
  // With the whole file scanned and no tail tags, the estimate is exactly the scanned length.
  EXPECT_EQ(EstimatedSeconds(i, b.size(), 0), i.Seconds);
}

TEST(AudioScanner, EveryVersionAndLayer) {
  struct Row {
    THeaderFields f;
    MpegVersion version;
    uint32_t rate;
    int channels;
    double frameSeconds;
  };
  const Row rows[] = {
      {{1, 1, 4, 1, false, false}, MpegVersion::V1, 48000, 2, 384 / 48000.0},
      {{2, 1, 2, 2, true, true}, MpegVersion::V2, 16000, 1, 384 / 16000.0},
      {{1, 2, 8, 2, false, true}, MpegVersion::V1, 32000, 1, 1152 / 32000.0},
      {{25, 2, 3, 0, false, false}, MpegVersion::V25, 11025, 2, 1152 / 11025.0},
      {{2, 3, 5, 0, true, false}, MpegVersion::V2, 22050, 2, 576 / 22050.0},
      {{25, 3, 2, 2, false, true}, MpegVersion::V25, 8000, 1, 576 / 8000.0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(::testing::PrintToString(HeaderBytes(r.f)));
    // Seven frames per row, so each version and layer pair must lock and count the same way.
    const TAudioInfo i = Scan(Frames(r.f, 7));
    EXPECT_EQ(i.Frames, 7u);
    EXPECT_EQ(i.Version, r.version);
    EXPECT_EQ(i.Layer, r.f.Layer);
    EXPECT_EQ(i.SampleRate, r.rate);
    EXPECT_EQ(i.Channels, r.channels);
    EXPECT_DOUBLE_EQ(i.Seconds, 7 * r.frameSeconds);
  }
}

TEST(AudioScanner, StraySyncInJunkDoesNotLock) {
  // Junk full of single valid headers and pairs whose chain breaks, then real frames.
  Bytes junk = testing::Pattern(3000, 7);
  // A Cd header every 97 bytes; 417 = 4 * 97 + 29, so the place each header says its next frame
  // starts never holds another header. The bound keeps every copied header inside the junk.
  for (size_t at = 0; at + 4 < junk.size(); at += 97) {
    const Bytes h = HeaderBytes(Cd);
    std::copy(h.begin(), h.end(), junk.begin() + at);
  }
  Bytes pair = Frames(Cd, 2);
  // Two whole frames whose third header is four 0x55 bytes: a chain of two followed by a
  // non-header must not lock.
  pair.resize(pair.size() + 4, 0x55);  // a third header missing
  Append(junk, pair);
  EXPECT_FALSE(Scan(junk).HasAudio) << Describe(Scan(junk));

  Bytes b = junk;
  Append(b, Frames(Cd, 4));
  const TAudioInfo i = Scan(b);
  EXPECT_EQ(i.Frames, 4u);
  // AudioStart is the offset of the first counted frame, past the junk and the broken pair.
  EXPECT_EQ(i.AudioStart, junk.size());

  // Frames, junk between, frames: the search starts again after the junk.
  Bytes split = Frames(Cd, 3);
  Append(split, testing::Pattern(500, 3));
  Append(split, Frames(Cd, 3));
  // Both runs of three count, so scanning resumes after a run breaks off.
  EXPECT_EQ(Scan(split).Frames, 6u);
}

TEST(AudioScanner, ShortStreamsLockWhenTheyEndRightAfterOrATagFollows) {
  struct Row {
    Bytes bytes;
    uint64_t frames;
  };
  // One frame followed by 20 junk bytes is refused, while one frame that ends the stream or meets
  // a tag is counted.
  Bytes oneAndJunk = Frame(Cd);
  Append(oneAndJunk, testing::Pattern(20, 1));
  // Three frames cut by 100 bytes: two whole frames and a third that is short.
  Bytes twoAndCut = Frames(Cd, 3);
  twoAndCut.resize(twoAndCut.size() - 100);
  Bytes oneAndTag = Frame(Cd);
  Append(oneAndTag, Id3v1());
  Bytes twoAndApe = Frames(Cd, 2);
  Append(twoAndApe, ApeTag(Bytes(10, 1)));
  const Row rows[] = {{Frame(Cd), 1}, {Frames(Cd, 2), 2}, {oneAndJunk, 0},
                      {twoAndCut, 2}, {oneAndTag, 1},     {twoAndApe, 2}};
  for (const Row& r : rows) {
    const TAudioInfo i = Scan(r.bytes);
    EXPECT_EQ(i.Frames, r.frames) << Describe(i);
    EXPECT_EQ(i.HasAudio, r.frames > 0);
  }
}

TEST(AudioScanner, LastFrameCutShortIsNotCounted) {
  // Removing one byte leaves the fifth frame 416 of its 417 bytes, so it is dropped.
  Bytes b = Frames(Cd, 5);
  b.resize(b.size() - 1);
  EXPECT_EQ(Scan(b).Frames, 4u);
  // Cut, then a tag: the frame's stated end lies inside the tag.
  Append(b, Id3v1());
  EXPECT_EQ(Scan(b).Frames, 4u);
  // Removes the 128-byte ID3v1 tag again before the APE tag goes on.
  b.resize(b.size() - 128);
  Append(b, ApeTag(Bytes(600, 0)));
  EXPECT_EQ(Scan(b).Frames, 4u);
}

TEST(AudioScanner, SkipsId3v2TagsByTheirSizeFooterIncluded) {
  // Frames of another format inside the tags: were they not skipped, they would lock.
  THeaderFields other = Cd;
  // Rate index 1 is 48 kHz, so these 384-byte frames would lock with a format different from the
  // real frames.
  other.RateIndex = 1;
  const Bytes hidden = Frames(other, 4);
  // The first tag has a footer and 100 spare bytes; the second has no footer. start is the offset
  // right after both.
  Bytes b = Id3v2(hidden.size() + 100, true, hidden);
  const size_t first = b.size();
  Append(b, Id3v2(hidden.size(), false, hidden));
  const size_t start = b.size();
  Append(b, Frames(Cd, 3));
  const TAudioInfo i = Scan(b);
  EXPECT_EQ(i.AudioStart, start);
  EXPECT_EQ(i.Frames, 3u);
  EXPECT_EQ(i.SampleRate, 44100u);
  EXPECT_EQ(first, 10 + hidden.size() + 100 + 10);

  // ID3v2.3 has no footer: its flag bit there adds nothing, and the header frame right
  // after the tag is found.
  Bytes v23 = Id3v2(100, false);
  // Major version 3 with the 0x10 flag set: the expected AudioStart of 110 is 10 + 100, with no
  // footer added.
  v23[3] = 3;
  v23[5] = 0x10;
  // An Info frame with count 3 right after the tag; Frames stays 3, so the header frame is not
  // counted as audio.
  Append(v23, HeaderFrame(Cd, "Info", 36, 1, 3));
  Append(v23, Frames(Cd, 3));
  const TAudioInfo after = Scan(v23);
  EXPECT_EQ(after.AudioStart, 110u);
  EXPECT_EQ(after.HeaderFrame, THeaderFrameKind::Info);
  EXPECT_EQ(after.Frames, 3u);
}

// Free-format frames (bitrate index 0) of `length` bytes, padding left out; every third
// one padded.
Bytes FreeFrames(THeaderFields f, uint32_t length, int count) {
  // Bitrate index 0 is free format: the header states no length, so each frame's size is the gap
  // to the next header. A padded frame adds one 4-byte slot in layer I, one byte otherwise. The
  // body is 0x55, which holds no 0xFF sync byte.
  f.BitrateIndex = 0;
  Bytes b;
  for (int i = 0; i < count; ++i) {
    f.Padding = i % 3 == 2;
    Bytes frame = HeaderBytes(f);
    frame.resize(length + (f.Padding ? (f.Layer == 1 ? 4 : 1) : 0), 0x55);
    Append(b, frame);
  }
  return b;
}

TEST(AudioScanner, FreeFormatFramesAreMeasuredByTheDistanceToTheNextOne) {
  THeaderFields layer1 = Cd;
  layer1.Layer = 1;
  for (const auto& [f, length, spf] :
       {std::tuple{Cd, 1500u, 1152}, std::tuple{layer1, 800u, 384}}) {
    SCOPED_TRACE(length);
    Bytes b = Id3v2(20, false);
    Append(b, FreeFrames(f, length, 30));
    Append(b, Id3v1());
    const TAudioInfo i = Scan(b);
    EXPECT_EQ(i.Frames, 30u) << Describe(i);
    // 30 and 128 are the ID3v2 tag (10 + 20) and the ID3v1 tag.
    EXPECT_EQ(i.AudioBytes, b.size() - 30 - 128);
    EXPECT_DOUBLE_EQ(i.Seconds, 30.0 * spf / 44100);
    // Padding alone varies the frame sizes here, and the result is still not VBR.
    EXPECT_FALSE(i.Vbr);
    // Layer III: 1500 * 8 * 44100 / 1152 / 1000 = 459.4, giving 459; layer I: 800 * 8 * 44100 /
    // 384 / 1000 = 918.75, giving 919.
    EXPECT_EQ(i.BitrateKbps, uint32_t(std::lround(length * 8 * 44100.0 / spf / 1000)));
    for (size_t piece : {1, 7, 1000}) {
      EXPECT_EQ(Describe(ScanInPieces(b, piece)), Describe(i)) << piece;
    }
  }
  // Alone, the header states no length.
  EXPECT_FALSE(TFrameHeader::Parse(FreeFrames(Cd, 1500, 1).data()));
}

TEST(AudioScanner, FramesInsideApeAndId3v1TagsAtTheEndAreNotAudio) {
  // Short frames of another format fit in an ID3v1 tag; an APE item holds a whole run.
  THeaderFields tiny = {2, 3, 1, 1, false, false};  // 24 bytes
  Bytes b = Frames(Cd, 4);
  Bytes ape = Frames(tiny, 6);
  Append(ape, Frames(Cd, 4));
  Append(b, ApeTag(ape));
  Append(b, Id3v1(Frames(tiny, 5)));
  // The first pass drops the ID3v1 tag so the APE tag ends the stream; the second keeps it after
  // the APE tag.
  for (const Bytes& tail : {Bytes{}, Bytes(b.end() - 128, b.end())}) {
    SCOPED_TRACE(tail.size());
    Bytes stream(b.begin(), b.end() - 128);
    Append(stream, tail);
    const TAudioInfo i = Scan(stream);
    EXPECT_EQ(i.Frames, 4u) << Describe(i);
    EXPECT_FALSE(i.Vbr);
    EXPECT_EQ(i.AudioBytes, 4u * 417);
  }
  Bytes onlyId3v1 = Frames(Cd, 4);
  Append(onlyId3v1, Id3v1(Frames(tiny, 5)));
  // Frames hidden in an ID3v1 tag leave every reported field the same as no tag at all.
  EXPECT_EQ(Describe(Scan(onlyId3v1)), Describe(Scan(Frames(Cd, 4))));
}

TEST(AudioScanner, HeaderFrameIsRecognisedWithItsCountAndIsNotAudio) {
  struct Row {
    THeaderFields f;
    const char* tag;
    uint32_t offset, flags;
    THeaderFrameKind kind;
    bool hasCount;
  };
  // Offsets follow the side information before the tag: 36 = 4 + 32 for MPEG-1 stereo, 21 = 4 + 17
  // for MPEG-1 mono and MPEG-2 stereo, 13 = 4 + 9 for MPEG-2 mono.
  const THeaderFields v1Mono = {1, 3, 9, 0, false, true}, v2 = {2, 3, 8, 0, false, false},
                      v2Mono = {2, 3, 8, 0, false, true}, v25 = {25, 3, 8, 1, false, false};
  const Row rows[] = {
      {Cd, "Xing", 36, 0xF, THeaderFrameKind::Xing, true},
      {Cd, "Info", 36, 0xF, THeaderFrameKind::Info, true},
      {Cd, "Xing", 36, 0x6, THeaderFrameKind::Xing, false},  // no frame count
      {v1Mono, "Xing", 21, 0x1, THeaderFrameKind::Xing, true},
      {v2, "Info", 21, 0x3, THeaderFrameKind::Info, true},
      {v2Mono, "Xing", 13, 0x1, THeaderFrameKind::Xing, true},
      {v25, "Xing", 21, 0x1, THeaderFrameKind::Xing, true},
      {Cd, "VBRI", 36, 0, THeaderFrameKind::Vbri, true},
      {Cd, "Xing", 21, 0x1, THeaderFrameKind::None, false},  // not where stereo puts it
      {v2Mono, "Info", 21, 0x1, THeaderFrameKind::None, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.tag) + " at " + std::to_string(r.offset));
    THeaderFields big = r.f;
    big.BitrateIndex = 10;  // the header frame's bitrate differs from the audio's
    Bytes b = Id3v2(50, false);
    const uint64_t start = b.size();
    const Bytes header = HeaderFrame(big, r.tag, r.offset, r.flags, 1234);
    Append(b, header);
    Append(b, Frames(r.f, 5));
    const TAudioInfo i = Scan(b);
    const bool isHeader = r.kind != THeaderFrameKind::None;
    EXPECT_EQ(i.HeaderFrame, r.kind);
    EXPECT_EQ(i.HeaderFrameCount, r.hasCount ? std::optional<uint32_t>(1234) : std::nullopt);
    EXPECT_EQ(i.HeaderFrameBytes, isHeader ? header.size() : 0u);
    EXPECT_EQ(i.AudioStart, start);
    // An unrecognised header frame is just another frame of a different bitrate: six frames, and
    // VBR because bitrates differ.
    EXPECT_EQ(i.Frames, isHeader ? 5u : 6u);
    EXPECT_EQ(i.Vbr, !isHeader);
    // Samples per layer III frame: 1152 in MPEG-1, 576 in MPEG-2 and 2.5. HeaderSeconds is the
    // header's count (1234) at that rate.
    const double spf = r.f.Version == 1 ? 1152 : 576;
    EXPECT_DOUBLE_EQ(i.Seconds, i.Frames * spf / i.SampleRate);
    if (r.hasCount) {
      EXPECT_DOUBLE_EQ(*i.HeaderSeconds(), 1234 * spf / i.SampleRate);
    }
  }
}

TEST(PlaybackStarts, EveryFrameADecoderPlaysBeforeAnEntryCounts) {
  const THeaderFields v2 = {2, 3, 8, 0, false, false};  // 22.05 kHz, 576 samples
  const std::vector<TAudioInfo> entries = {
      Scan(Bytes(300, 0)),  // no audio: none before it
      [] {
        Bytes b = Id3v2(40, false);
        Append(b, HeaderFrame(Cd, "Info", 36, 1, 5));
        Append(b, Frames(Cd, 5));
        return Scan(b);
      }(),                    // the first: its Info is taken
      Scan(Bytes(100, 'x')),  // no audio
      [] {
        Bytes b = HeaderFrame(Cd, "Xing", 36, 1, 3);
        Append(b, Frames(Cd, 3));
        return Scan(b);
      }(),  // a later Xing plays
      [] {
        Bytes b = HeaderFrame(Cd, "VBRI", 36, 0, 2);
        Append(b, Frames(Cd, 2));
        return Scan(b);
      }(),  // a VBRI always plays
      Scan(Frames(v2, 4)),
      Scan(Bytes(10, 0)),
  };
  // Ticks per Cd frame and per 22.05 kHz frame.
  const uint64_t cd = 1152 * (TicksPerSecond / 44100), half = 576 * (TicksPerSecond / 22050);
  // Each value is where an entry's audio starts. The first entry's Info frame is not played, so
  // entry 2 starts after 5 frames. The later Xing and VBRI frames are played as frames before
  // their own entry's audio: entry 3 starts at 5 + 1 = 6, and entry 4 at 6 + 3 + 1 = 10.
  EXPECT_EQ(PlaybackStarts(entries),
            (std::vector<uint64_t>{0, 0, 5 * cd, 6 * cd, 10 * cd, 12 * cd, 12 * cd + 4 * half}));
  // Ticks holds each entry's length exactly, and Seconds is derived from it.
  EXPECT_EQ(entries[5].Ticks, 4 * half);
  EXPECT_DOUBLE_EQ(entries[5].Seconds, double(entries[5].Ticks) / TicksPerSecond);
}

// A stream with everything at once: tags at both ends, junk, a header frame, frames of
// several bitrates and formats, a stray sync; cut so that its last frame is short.
Bytes Everything() {
  // v2 is MPEG-2 at 24 kHz, 64 kbit/s, padded and mono: 72 * 64000 / 24000 + 1 = 193 bytes. low is
  // 48 kbit/s, 156 bytes.
  THeaderFields low = Cd, v2 = {2, 3, 8, 1, true, true};
  low.BitrateIndex = 3;
  Bytes b = Id3v2(300, true, testing::Pattern(300, 1));
  Append(b, Id3v2(20, false));
  Append(b, testing::Pattern(77, 2));
  Append(b, HeaderFrame(Cd, "Xing", 36, 0xF, 17));
  // Six frames alternating 417 and 156 bytes after the Xing frame, so the audio is VBR.
  for (int i = 0; i < 6; ++i) Append(b, Frame(i % 2 ? low : Cd));
  // A sync where the next frame would start is followed as a decoder would follow it;
  // this one lies in the junk, after the run has broken off.
  Append(b, {0x00, 0x11, 0xFF, 0xFB, 0x90});
  Append(b, testing::Pattern(500, 3));
  Append(b, Frames(v2, 5));
  Append(b, Frame(Cd));
  // Cuts the final Cd frame by 10 bytes, so it is not counted; the APE tag after it holds three
  // more Cd frames that must not count either.
  b.resize(b.size() - 10);
  Append(b, ApeTag(Frames(Cd, 3)));
  Append(b, Id3v1());
  return b;
}

TEST(AudioScanner, PiecesOfAnySizeGiveTheWholeResult) {
  const Bytes b = Everything();
  const TAudioInfo whole = Scan(b);
  // 6 Cd and low frames plus 5 MPEG-2 frames; the Xing frame, the cut frame and the frames inside
  // the tags are left out.
  EXPECT_EQ(whole.Frames, 11u) << Describe(whole);
  EXPECT_EQ(whole.HeaderFrame, THeaderFrameKind::Xing);
  // The ID3v2 tag with its footer (320), the second tag (30) and the 77 junk bytes come before the
  // Xing frame.
  EXPECT_EQ(whole.AudioStart, 10u + 300 + 10 + 10 + 20 + 77);
  EXPECT_DOUBLE_EQ(whole.Seconds, 6 * 1152 / 44100.0 + 5 * 576 / 24000.0);
  // Pieces of 1 to 5 bytes split every header and tag identifier; 417 matches the frame length.
  for (size_t piece : {1, 2, 3, 4, 5, 417, 1000, 4096}) {
    EXPECT_EQ(Describe(ScanInPieces(b, piece)), Describe(whole)) << piece;
  }
}

// What a look at the stream's first `look` bytes and its last ones estimate.
std::optional<double> Estimate(const Bytes& b, uint64_t look = 4096) {
  // The scanner is built with look and then given the whole buffer. TailTagsLength gets only the
  // last TailTagsLook bytes, or the whole stream if it is shorter, plus the full size.
  // EstimatedSeconds combines both with the file size.
  TAudioScanner head(look);
  head.Feed(b.data(), b.size());
  const size_t tail = std::min(b.size(), TailTagsLook);
  return EstimatedSeconds(head.Finish(), b.size(),
                          TailTagsLength(b.data() + b.size() - tail, tail, b.size()));
}

TEST(AudioScanner, HeadLookEstimatesTheLength) {
  const double frame = 1152 / 44100.0;
  THeaderFields low = Cd;
  low.BitrateIndex = 3;  // 48 kbit/s: 156 bytes
  auto stream = [&](const Bytes& header, int frames, bool vbr = false, const Bytes& tags = {}) {
    // Each stream starts with a 1010-byte ID3v2 tag, so only the first few frames fall within the
    // 4096-byte look.
    Bytes b = Id3v2(1000, false);
    Append(b, header);
    for (int i = 0; i < frames; ++i) Append(b, Frame(vbr && i % 2 ? low : Cd));
    Append(b, tags);
    return b;
  };
  Bytes tags = ApeTag(Bytes(100 * 1024, 0));
  Append(tags, Id3v1());
  Bytes withBytes = HeaderFrame(Cd, "Info", 36, 3, 200);
  // Flags 3 add a byte count 12 bytes after the tag, after the frame count at 8.
  PutBE32(&withBytes[36 + 12], 201 * 417);  // its own frame counted, as encoders do
  struct Row {
    const char* what;
    Bytes b;
    std::optional<double> seconds;
  };
  // Expectations, with half a frame of tolerance: a header frame's count is used only when it fits
  // the file size. The header frame's own 417 bytes are not taken as audio, so a disagreeing count
  // of 400 yields 200 frames. Alternating 417 and 156 bytes average to the 200 frames present.
  const Row rows[] = {
      {"seen whole: its frames", stream(HeaderFrame(Cd, "Info", 36, 1, 999), 5), 5 * frame},
      {"a header that agrees with the size", stream(HeaderFrame(Cd, "Info", 36, 1, 201), 200),
       201 * frame},
      {"a header whose byte count agrees", stream(withBytes, 200), 200 * frame},
      {"cut short: the header disagrees", stream(HeaderFrame(Cd, "Info", 36, 1, 400), 200),
       200 * frame},
      {"a count of 0 states nothing", stream(HeaderFrame(Cd, "Xing", 36, 1, 0), 200), 200 * frame},
      {"no header: the bytes at the rate seen", stream({}, 200), 200 * frame},
      {"tags at the end are no audio", stream({}, 200, false, tags), 200 * frame},
      {"varying bitrates: at their average", stream({}, 200, true), 100 * frame * 2},
      {"no audio", testing::Pattern(50000, 9), std::nullopt},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    const std::optional<double> estimate = Estimate(r.b);
    ASSERT_EQ(estimate.has_value(), r.seconds.has_value());
    if (r.seconds) {
      EXPECT_NEAR(*estimate, *r.seconds, frame / 2);
    }
  }
}

#ifndef _WIN32

bool HaveTools() {
  // Exits with 0 only when all three tools are found on the path.
  return std::system(
             "{ command -v sox && command -v lame && command -v mpg123; } >/dev/null 2>&1") == 0;
}

int Shell(const std::string& command) {
  // Discards all output and returns the shell's status, 0 on success.
  return std::system((command + " >/dev/null 2>&1").c_str());
}

// The PCM bytes mpg123 writes for the file, 16-bit samples.
uint64_t DecodedBytes(const std::filesystem::path& file, bool gapless) {
  // -s writes the decoded samples to standard output; --no-gapless keeps the encoder's padding in
  // the decoded length.
  const std::string command = std::string("mpg123 -q -s ") + (gapless ? "" : "--no-gapless ") +
                              "'" + file.string() + "' 2>/dev/null";
  FILE* pipe = popen(command.c_str(), "r");
  // A failed popen reports 0 bytes, which fails the length check below.
  if (!pipe) return 0;
  uint64_t total = 0;
  char buffer[65536];
  // Counts the bytes as they arrive, 64 KiB at a time, without keeping them.
  for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) total += n;
  pclose(pipe);
  return total;
}

struct TEncode {
  const char* name;
  uint32_t rate;
  int channels;
  const char* mode;  // lame's options
  // Which tag variant the test adds: lame's -t, a picture, ID3v1 only, an APE tag appended
  // afterwards, or the last 50 bytes cut.
  enum { Plain, NoTag, Picture, Id3v1Tag, Ape, Cut } extra;
};

class RealEncodes : public ::testing::TestWithParam<TEncode> {};

TEST_P(RealEncodes, LengthMatchesWhatMpg123Decodes) {
  if (!HaveTools()) {
    const char* ci = std::getenv("CI");
    // On CI, missing tools fail the test instead of skipping it.
    if (ci && std::string(ci) == "true") FAIL() << "sox, lame and mpg123 are needed";
    GTEST_SKIP() << "sox, lame or mpg123 missing";
  }
  const TEncode& e = GetParam();
  testing::TempDir dir;
  const auto wav = dir / "in.wav", mp3 = dir / "out.mp3";
  // Two and a half seconds of noise fading in and out, so that VBR varies.
  ASSERT_EQ(Shell("sox -n -r " + std::to_string(e.rate) + " -c " + std::to_string(e.channels) +
                  " '" + wav.string() + "' synth 2.5 pinknoise fade q 0.5 2.5 0.5"),
            0);
  // --resample takes kHz, so 44100 gives "44.100000"; -m m forces mono.
  std::string options = std::string(e.mode) + " --resample " + std::to_string(e.rate / 1000.0) +
                        (e.channels == 1 ? " -m m" : "");
  if (e.extra == TEncode::NoTag) options += " -t";
  if (e.extra == TEncode::Id3v1Tag) options += " --id3v1-only --tt Title --ta Artist";
  if (e.extra == TEncode::Picture) {
    // A JPEG's bytes as lame checks them: the SOI marker, then anything.
    Bytes jpeg = {0xFF, 0xD8, 0xFF, 0xE0};
    Append(jpeg, testing::Pattern(6000, 4));
    Append(jpeg, {0xFF, 0xD9});
    testing::WriteFile(dir / "cover.jpg", jpeg);
    options += " --ti '" + (dir / "cover.jpg").string() + "' --tt Title";
  }
  ASSERT_EQ(Shell("lame --quiet " + options + " '" + wav.string() + "' '" + mp3.string() + "'"), 0);
  Bytes file = testing::ReadFile(mp3);
  ASSERT_GT(file.size(), 1000u);
  if (e.extra == TEncode::Ape) Append(file, ApeTag(testing::Pattern(300, 5)));
  if (e.extra == TEncode::Cut) file.resize(file.size() - 50);
  testing::WriteFile(mp3, file);

  const TAudioInfo i = Scan(file);
  ASSERT_TRUE(i.HasAudio);
  EXPECT_EQ(i.SampleRate, e.rate);
  EXPECT_EQ(i.Channels, e.channels);
  // The version follows from the sample rate: 32 kHz and up is MPEG-1, 16 kHz and up MPEG-2, lower
  // rates MPEG-2.5.
  EXPECT_EQ(i.Version, e.rate >= 32000   ? MpegVersion::V1
                       : e.rate >= 16000 ? MpegVersion::V2
                                         : MpegVersion::V25);
  EXPECT_EQ(i.Layer, 3);
  // rfind at position 0 tests whether the mode starts with "-b". Only constant bitrate counts as
  // not VBR, so --abr files are VBR too.
  EXPECT_EQ(i.Vbr, std::string(e.mode).rfind("-b", 0) != 0);
  if (e.extra == TEncode::NoTag) {
    EXPECT_EQ(i.HeaderFrame, THeaderFrameKind::None);
  } else {
    // lame writes Xing for VBR and ABR files and Info for constant bitrate.
    EXPECT_EQ(i.HeaderFrame, i.Vbr ? THeaderFrameKind::Xing : THeaderFrameKind::Info);
    // A cut file loses its last frame, so the header's count no longer equals the frames counted.
    if (e.extra != TEncode::Cut) {
      EXPECT_EQ(i.HeaderFrameCount, i.Frames);
    }
  }
  if (e.extra == TEncode::Picture) {
    // The audio starts after the picture stored in the ID3v2 tag.
    EXPECT_GT(i.AudioStart, 6000u);
  }
  EXPECT_EQ(Describe(ScanInPieces(file, 4096)), Describe(i));

  const double frame = double(i.SamplesPerFrame) / i.SampleRate;
  double best = 1e9;
  for (bool gapless : {true, false}) {
    // 16-bit samples: bytes over 2 * channels give samples, over rate give seconds. The closer of
    // the gapless and non-gapless decodes is kept.
    const double decoded = double(DecodedBytes(mp3, gapless)) / (2.0 * e.channels) / e.rate;
    best = std::min(best, std::abs(decoded - i.Seconds));
  }
  std::printf("%-24s %llu frames, %.4f s, off by %.1f ms (%.2f frames)\n", e.name,
              (unsigned long long)i.Frames, i.Seconds, best * 1000, best / frame);
  // The scanned length must be within one frame of what mpg123 decodes, about 26 ms at 44.1 kHz.
  EXPECT_LE(best, frame + 1e-9) << Describe(i);
}

const TEncode Encodes[] = {
    {"v1_44100_stereo_cbr", 44100, 2, "-b 128", TEncode::Plain},
    {"v1_48000_mono_vbr", 48000, 1, "-V 2", TEncode::Plain},
    {"v1_32000_stereo_abr", 32000, 2, "--abr 96", TEncode::Plain},
    {"v2_22050_stereo_cbr", 22050, 2, "-b 64", TEncode::Plain},
    {"v2_24000_mono_vbr", 24000, 1, "-V 5", TEncode::Plain},
    {"v2_16000_stereo_abr", 16000, 2, "--abr 48", TEncode::Plain},
    {"v25_11025_mono_cbr", 11025, 1, "-b 32", TEncode::Plain},
    {"v25_12000_stereo_vbr", 12000, 2, "-V 4", TEncode::Plain},
    {"v25_8000_mono_abr", 8000, 1, "--abr 24", TEncode::Plain},
    {"v1_44100_stereo_vbr_notag", 44100, 2, "-V 0", TEncode::NoTag},
    {"v2_22050_mono_cbr_notag", 22050, 1, "-b 32", TEncode::NoTag},
    {"v1_44100_stereo_vbr_picture", 44100, 2, "-V 3", TEncode::Picture},
    {"v25_8000_stereo_cbr_picture", 8000, 2, "-b 24", TEncode::Picture},
    {"v1_48000_stereo_cbr_id3v1", 48000, 2, "-b 192", TEncode::Id3v1Tag},
    {"v2_16000_mono_vbr_id3v1", 16000, 1, "-V 6", TEncode::Id3v1Tag},
    {"v1_44100_mono_abr_ape", 44100, 1, "--abr 64", TEncode::Ape},
    {"v2_24000_stereo_cbr_ape", 24000, 2, "-b 96", TEncode::Ape},
    {"v1_44100_stereo_cbr_cut", 44100, 2, "-b 128", TEncode::Cut},
    {"v25_11025_stereo_vbr_cut", 11025, 2, "-V 2", TEncode::Cut},
};

// Each instance is named by its name field.
INSTANTIATE_TEST_SUITE_P(SoxAndLame, RealEncodes, ::testing::ValuesIn(Encodes),
                         [](const auto& info) { return std::string(info.param.name); });

#endif

}  // namespace
}  // namespace quillop::audio
