#include <gtest/gtest.h>

#include <string>
#include <vector>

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
    if (version == 2) {
      body += {static_cast<char>(n >> 16), static_cast<char>(n >> 8), static_cast<char>(n)};
    } else if (version == 3) {
      body += {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
               static_cast<char>(n)};
    } else {
      body += {static_cast<char>((n >> 21) & 0x7F), static_cast<char>((n >> 14) & 0x7F),
               static_cast<char>((n >> 7) & 0x7F), static_cast<char>(n & 0x7F)};
    }
    if (version != 2) body += "\0\0"s;
    body += data;
  }
  body += std::string(16, '\0');
  const uint32_t size = static_cast<uint32_t>(body.size());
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
  const std::vector<uint8_t> none = {'W', 'R', 'A', 'P', 0, 0, 0, 0, 0, 0, 0};
  EXPECT_FALSE(SummarizeId3v2(none.data(), none.size()).has_value());
  // A frame said to run past the tag ends the reading, not the program.
  auto cut = Tag(3, {{"TIT2", "\0Title"s}});
  cut[10 + 7] = 0x7F;
  EXPECT_EQ(SummarizeId3v2(cut.data(), cut.size())->Frames, 0);
  // So does an extended header said to be larger than the tag, by any amount: a size
  // that a 32-bit position would wrap around to just before the tag included.
  for (const uint32_t said : {0x20u, 0xFFFFFFEDu, 0xFFFFFFFFu}) {
    auto extended = Tag(3, {{"TIT2", "\0Title"s}});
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

TEST(Id3v2Summary, OnlyTheTemplateWhateverItsPatchesIsTheStandardHeader) {
  std::vector<uint8_t> head(HeaderTemplate.begin(), HeaderTemplate.end() - 1);
  EXPECT_TRUE(IsStandardHeader(head.data(), head.size()));
  head[21] = '1';
  head[22] = '7';
  EXPECT_TRUE(IsStandardHeader(head.data(), head.size()));
  head[400] ^= 1;  // the title's text
  EXPECT_FALSE(IsStandardHeader(head.data(), head.size()));
  EXPECT_FALSE(IsStandardHeader(head.data(), head.size() - 1));
}

}  // namespace
}  // namespace quillop
