/*
 * Tests the ID3v2 and ID3v1 readers on tags built byte by byte. `Tag`, `Frame`, `Around` and
 * `Unsynchronised` put together headers, frame sizes, flags and unsynchronised bytes. The tags go
 * to `SummarizeId3v2` in one call and to `TId3v2Reader` in pieces, and the tests check frame
 * counts, names and where the tag ends. Further tests cover the ID3v1 trailer and how
 * `TTrackTags::FillFrom` merges it, and which byte changes `IsStandardHeader` allows.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "format/Id3v1.h"
#include "format/Id3v2.h"
#include "format/Wrap.h"

namespace quillop {
namespace {

using namespace std::string_literals;

// A tag of the given version holding these frames (ID, then data), with padding.
std::vector<uint8_t> Tag(int version,
                         const std::vector<std::pair<std::string, std::string>>& frames) {
  std::string body;
  for (const auto& [id, data] : frames) {
    body += id;
    const uint32_t n = static_cast<uint32_t>(data.size());
    // Version 2.2 gives a frame a three-byte big-endian size, 2.3 a plain 32-bit one, and 2.4 a
    // synchsafe one with seven bits per byte. For example, 200 is stored as 0x00 0x00 0x01 0x48.
    if (version == 2) {
      body += {static_cast<char>(n >> 16), static_cast<char>(n >> 8), static_cast<char>(n)};
    } else if (version == 3) {
      body += {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
               static_cast<char>(n)};
    } else {
      body += {static_cast<char>((n >> 21) & 0x7F), static_cast<char>((n >> 14) & 0x7F),
               static_cast<char>((n >> 7) & 0x7F), static_cast<char>(n & 0x7F)};
    }
    // Frames of 2.3 and 2.4 carry two flag bytes, here both zero; 2.2 frames have none.
    if (version != 2) body += "\0\0"s;
    body += data;
  }
  // Sixteen zero bytes of padding follow the frames and count in the tag size, so "padding only"
  // still reads as a tag with zero frames.
  body += std::string(16, '\0');
  const uint32_t size = static_cast<uint32_t>(body.size());
  // The header is "ID3", the major version, a zero revision, zero flags, then the synchsafe size
  // of the body alone, leaving out these 10 header bytes.
  std::string tag = "ID3"s + static_cast<char>(version) + "\0\0"s;
  tag += {static_cast<char>((size >> 21) & 0x7F), static_cast<char>((size >> 14) & 0x7F),
          static_cast<char>((size >> 7) & 0x7F), static_cast<char>(size & 0x7F)};
  tag += body;
  return {tag.begin(), tag.end()};
}

TEST(Id3v2Summary, FramesAndTitleInEveryVersionAndEncoding) {
  struct Case {
    const char* what;
    std::vector<uint8_t> tag;
    int frames;
    String title;
  } cases[] = {
      {"2.3, Latin-1", Tag(3, {{"TPE1", "\0Ann"s}, {"TIT2", "\0Caf\xE9\0"s}}), 2, u"Caf\u00E9"},
      {"2.3, UTF-16 little-endian with its mark",
       Tag(3, {{"TIT2",
                "\x01\xFF\xFE"
                "A\0\xAC\x20\0\0"s}}),
       1, u"A\u20AC"},
      // The mark decides, not the encoding byte: read little-endian, this would be
      // U+4100 U+AC20.
      {"2.3, UTF-16 big-endian with its mark",
       Tag(3, {{"TIT2",
                "\x01\xFE\xFF"
                "\0A\x20\xAC\0\0"s}}),
       1, u"A\u20AC"},
      {"2.4, UTF-16BE", Tag(4, {{"TIT2", "\x02\0A\x20\xAC"s}}), 1, u"A\u20AC"},
      {"2.4, UTF-8, the first of two strings",
       Tag(4, {{"TIT2",
                "\x03"
                "\xE2\x82\xAC\0two"s}}),
       1, u"\u20AC"},
      {"2.2", Tag(2, {{"TT2", "\0Old"s}, {"TAL", "\0Album"s}}), 2, u"Old"},
      {"no title", Tag(3, {{"TPE1", "\0Ann"s}}), 1, u""},
      {"padding only", Tag(3, {}), 0, u""},
      {"the standard header",
       std::vector<uint8_t>(HeaderTemplate.begin(), HeaderTemplate.end() - 1), 12,
       u"Use Mp3Splt to obtain original tracks"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto summary = SummarizeId3v2(c.tag.data(), c.tag.size());
    ASSERT_TRUE(summary.has_value());
    EXPECT_EQ(summary->Frames, c.frames);
    EXPECT_EQ(summary->Title, c.title);
  }
  // Bytes that do not start with "ID3" yield no summary at all.
  const std::vector<uint8_t> none = {'W', 'R', 'A', 'P', 0, 0, 0, 0, 0, 0, 0};
  EXPECT_FALSE(SummarizeId3v2(none.data(), none.size()).has_value());
  // A frame said to run past the tag ends the reading, not the program.
  auto cut = Tag(3, {{"TIT2", "\0Title"s}});
  // The first frame starts at offset 10, and its size bytes are 14..17. Setting the lowest one to
  // 0x7F claims 127 bytes, more than the 6 bytes of data and 16 bytes of padding that remain.
  cut[10 + 7] = 0x7F;
  EXPECT_EQ(SummarizeId3v2(cut.data(), cut.size())->Frames, 0);
  // So does an extended header said to be larger than the tag, by any amount: a size
  // that a 32-bit position would wrap around to just before the tag included.
  for (const uint32_t said : {0x20u, 0xFFFFFFEDu, 0xFFFFFFFFu}) {
    auto extended = Tag(3, {{"TIT2", "\0Title"s}});
    // Flag 0x40 in header byte 5 announces an extended header, whose 32-bit size is then read from
    // bytes 10..13. Every value tried exceeds the tag, and the two largest would overflow 32-bit
    // position arithmetic.
    extended[5] = 0x40;
    extended[10] = uint8_t(said >> 24);
    extended[11] = uint8_t(said >> 16);
    extended[12] = uint8_t(said >> 8);
    extended[13] = uint8_t(said);
    const auto summary = SummarizeId3v2(extended.data(), extended.size());
    ASSERT_TRUE(summary.has_value());
    EXPECT_EQ(summary->Frames, 0) << said;
  }
}

// 0xFF 0x00 for every 0xFF, as unsynchronisation stores it.
std::string Unsynchronised(const std::string& bytes) {
  std::string out;
  // A zero byte is inserted after each 0xFF, so "\xFF\xFE" becomes "\xFF\0\xFE" and the data grows
  // by one byte per 0xFF.
  for (const char c : bytes) {
    out += c;
    if (static_cast<uint8_t>(c) == 0xFF) out += '\0';
  }
  return out;
}

// A frame of version 2.3 or 2.4 with its two flag bytes; its size counts `data` as given.
std::string Frame(int version, const std::string& id, uint8_t format, const std::string& data) {
  const auto n = static_cast<uint32_t>(data.size());
  std::string frame = id;
  // As in `Tag`, version 4 sizes are synchsafe and others are plain 32-bit big-endian.
  if (version == 4)
    frame += {static_cast<char>((n >> 21) & 0x7F), static_cast<char>((n >> 14) & 0x7F),
              static_cast<char>((n >> 7) & 0x7F), static_cast<char>(n & 0x7F)};
  else
    frame += {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
              static_cast<char>(n)};
  // The status flag byte stays zero and the caller's format byte follows it. In the cases below,
  // 2.3 uses 0x80 for compressed, 0x40 for encrypted and 0x20 for grouped. Version 2.4 uses 0x08,
  // 0x04, 0x02 for unsynchronised and 0x01 for a data length indicator. With that indicator,
  // "\0\0\0\x09" gives the 9 bytes of `utf16` before unsynchronisation.
  return frame + '\0' + static_cast<char>(format) + data;
}

// A tag around `body`, its size that of the body as given.
std::vector<uint8_t> Around(int version, uint8_t flags, const std::string& body) {
  const auto n = static_cast<uint32_t>(body.size());
  // The flags byte sits at offset 5: 0x80 marks the whole tag unsynchronised and 0x40 adds an
  // extended header.
  std::string tag = "ID3"s + static_cast<char>(version) + '\0' + static_cast<char>(flags);
  tag += {static_cast<char>((n >> 21) & 0x7F), static_cast<char>((n >> 14) & 0x7F),
          static_cast<char>((n >> 7) & 0x7F), static_cast<char>(n & 0x7F)};
  tag += body;
  return {tag.begin(), tag.end()};
}

TEST(Id3v2Reader, NamesThroughUnsynchronisationFrameFlagsAndPiecesOfAnySize) {
  // "A\u00FF\u20AC" in UTF-16 with a little-endian mark: 0xFF bytes to unsynchronise.
  const std::string utf16 =
      "\x01\xFF\xFE"
      "A\0\xFF\0\xAC\x20"s;
  const String text = u"A\u00FF\u20AC";
  struct Case {
    const char* what;
    std::vector<uint8_t> tag;
    TTrackTags names;
    int frames;
  } cases[] = {
      {"2.3, the whole tag unsynchronised",
       Around(3, 0x80, Unsynchronised(Frame(3, "TIT2", 0, utf16) + Frame(3, "TPE1", 0, "\0Ann"s))),
       {text, u"Ann", u""},
       2},
      {"2.4, one frame unsynchronised",
       Around(4, 0, Frame(4, "TALB", 0x02, Unsynchronised(utf16)) + Frame(4, "TIT2", 0, "\0T"s)),
       {u"T", u"", text},
       2},
      {"2.4, all frames by the tag's flag, with their length before it",
       Around(4, 0x80, Frame(4, "TIT2", 0x01, "\0\0\0\x09"s + Unsynchronised(utf16))),
       {text, u"", u""},
       1},
      {"2.3, compressed and encrypted frames passed over, a later one read",
       Around(3, 0,
              Frame(3, "TIT2", 0x80, "\0\0\0\x10xyz"s) + Frame(3, "TPE1", 0x40, "\x80zz"s) +
                  Frame(3, "TIT2", 0, "\0Right"s)),
       {u"Right", u"", u""},
       3},
      {"2.4, compressed and encrypted frames passed over",
       Around(4, 0, Frame(4, "TIT2", 0x08, "\0\0\0\x10xyz"s) + Frame(4, "TALB", 0x04, "\x80zz"s)),
       {u"", u"", u""},
       2},
      {"2.3 and 2.4, a group byte before the text",
       Around(3, 0, Frame(3, "TIT2", 0x20, "\x07\0Grouped"s)),
       {u"Grouped", u"", u""},
       1},
      {"2.4, an extended header",
       Around(4, 0x40, "\0\0\0\x06\x01\0"s + Frame(4, "TPE1", 0, "\x03Zo\xC3\xAB"s)),
       {u"", u"Zo\u00EB", u""},
       1},
      {"2.2, three-letter names",
       Tag(2, {{"TT2", "\0T"s}, {"TP1", "\0P"s}, {"TAL", "\0A"s}}),
       {u"T", u"P", u"A"},
       3},
      {"UTF-16 of an odd length, no terminator",
       Around(4, 0, Frame(4, "TIT2", 0, "\x02\0O\0d\0"s)),
       {u"Od", u"", u""},
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each tag is fed whole, one byte at a time, and in 7-byte pieces whose last piece is shorter.
    // `std::min` keeps that last piece inside the buffer, and every split must give the same names
    // and frame count.
    for (const size_t piece : {c.tag.size(), size_t{1}, size_t{7}}) {
      TId3v2Reader reader;
      for (size_t at = 0; at < c.tag.size(); at += piece)
        reader.Feed(c.tag.data() + at, std::min(piece, c.tag.size() - at));
      // The reader has to see the tag as ended exactly when the bytes its header size promises
      // have arrived.
      EXPECT_TRUE(reader.Done());
      const auto summary = reader.Finish();
      ASSERT_TRUE(summary.has_value());
      EXPECT_EQ(summary->Title, c.names.Title) << piece;
      EXPECT_EQ(summary->Artist, c.names.Artist) << piece;
      EXPECT_EQ(summary->Album, c.names.Album) << piece;
      EXPECT_EQ(summary->Frames, c.frames) << piece;
    }
  }
}

TEST(Id3v2Reader, KeepsABoundedPartOfAHugeTitleAndNothingOfOtherFrames) {
  // A 3 MiB picture frame of 0xFF bytes comes first, then a 1 MiB title. Both frames are counted,
  // but only a bounded prefix of the title is kept and nothing of the picture.
  const auto tag = Around(3, 0,
                          Frame(3, "APIC", 0, std::string(3 << 20, '\xFF')) +
                              Frame(3, "TIT2", 0, "\0"s + std::string(1 << 20, 'x')));
  const auto summary = SummarizeId3v2(tag.data(), tag.size());
  ASSERT_TRUE(summary.has_value());
  EXPECT_EQ(summary->Frames, 2);
  EXPECT_EQ(summary->Title, String(TId3v2Reader::MaxKeptText - 1, u'x'));
  // The tag's end is where its size says, whatever follows.
  TId3v2Reader reader;
  // One byte short of the declared size, the reader is not done; the last byte completes it,
  // however much might follow.
  reader.Feed(tag.data(), tag.size() - 1);
  EXPECT_FALSE(reader.Done());
  reader.Feed(tag.data() + tag.size() - 1, 1);
  EXPECT_TRUE(reader.Done());
}

TEST(Id3v1, NamesFromTheLast128BytesTrimmed) {
  // The trailer is "TAG" followed by fixed 30-byte fields for title, artist and album. The title
  // here is "Title" with two spaces and 23 zeros (3+7+23 = 33), the artist ends in 24 spaces (63),
  // and the album is Latin-1 "Caf\xE9" with 26 zeros (93). The resize then fills the remaining
  // fields of the 128 bytes with zeros.
  std::string tail =
      "audio"
      "TAG"s +
      "Title  " + std::string(23, '\0') + "Artist" + std::string(24, ' ') + "Caf\xE9" +
      std::string(26, '\0');
  tail.resize(5 + 128, '\0');
  const std::vector<uint8_t> bytes(tail.begin(), tail.end());
  const auto tags = ReadId3v1(bytes.data(), bytes.size());
  ASSERT_TRUE(tags.has_value());
  EXPECT_EQ(tags->Title, u"Title");
  EXPECT_EQ(tags->Artist, u"Artist");
  EXPECT_EQ(tags->Album, u"Caf\u00E9");
  // Without the last byte, the final 128 bytes no longer begin with "TAG". Skipping the first 6
  // bytes leaves only 127 bytes.
  EXPECT_FALSE(ReadId3v1(bytes.data(), bytes.size() - 1).has_value());
  EXPECT_FALSE(ReadId3v1(bytes.data() + 6, bytes.size() - 6).has_value());

  // Each name the ID3v2 tag lacks comes from the trailer.
  TTrackTags names{u"", u"Own", u""};
  // Only the empty names are filled in from the trailer, so the tag's own artist "Own" is kept.
  names.FillFrom(*tags);
  EXPECT_EQ(names.Title, u"Title");
  EXPECT_EQ(names.Artist, u"Own");
  EXPECT_EQ(names.Album, u"Caf\u00E9");
}

TEST(Id3v2Summary, OnlyTheTemplateWhateverItsPatchesIsTheStandardHeader) {
  std::vector<uint8_t> head(HeaderTemplate.begin(), HeaderTemplate.end() - 1);
  EXPECT_TRUE(IsStandardHeader(head.data(), head.size()));
  // Bytes 21 and 22 may differ from the template and it still counts as the standard header.
  // Flipping a bit at byte 400, or dropping the last byte, makes it not count.
  head[21] = '1';
  head[22] = '7';
  EXPECT_TRUE(IsStandardHeader(head.data(), head.size()));
  head[400] ^= 1;  // the title's text
  EXPECT_FALSE(IsStandardHeader(head.data(), head.size()));
  EXPECT_FALSE(IsStandardHeader(head.data(), head.size() - 1));
}

}  // namespace
}  // namespace quillop
