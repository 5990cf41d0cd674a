#include <gtest/gtest.h>

#include "format/CueSheet.h"
#include "format/MpegAudio.h"

namespace quillop {
namespace {

constexpr uint64_t CueFrame = audio::TicksPerSecond / 75;

TEST(CueSheet, AlbumTracksAndTimesAsPlayersReadThem) {
  const TCueSheet sheet{
      u"mix.mp3",
      u"Caf\u00E9 \"Live\"",
      u"Ann",
      {{u"One", u"Ann", 0},
       // No audio: no track, which would play the ones after it; its numbers go on.
       {u"notes \"1\"", u"Ann", 61 * audio::TicksPerSecond, false},
       {u"Two\r\nFILE \"x\" WAVE", u"", 61 * audio::TicksPerSecond + 74 * CueFrame},
       // Rounded down: a tick short of 2:03:00 is 2:02:74.
       {u"\u6771\u4EAC", u"Bo", (2 * 60 + 3) * audio::TicksPerSecond - 1},
       {u"Long", u"", 100 * 60 * audio::TicksPerSecond}}};
  EXPECT_EQ(CueTrackCount(sheet), 4u);
  EXPECT_EQ(RenderCueSheet(sheet),
            "REM COMMENT \"track list written by Quillop\"\n"
            "PERFORMER \"Ann\"\n"
            "TITLE \"Caf\xC3\xA9 'Live'\"\n"
            "FILE \"mix.mp3\" MP3\n"
            "  TRACK 01 AUDIO\n"
            "    TITLE \"One\"\n"
            "    PERFORMER \"Ann\"\n"
            "    INDEX 01 00:00:00\n"
            "  REM COMMENT \"no audio, no track: notes '1'\"\n"
            "  TRACK 02 AUDIO\n"
            "    TITLE \"Two  FILE 'x' WAVE\"\n"
            "    INDEX 01 01:01:74\n"
            "  TRACK 03 AUDIO\n"
            "    TITLE \"\xE6\x9D\xB1\xE4\xBA\xAC\"\n"
            "    PERFORMER \"Bo\"\n"
            "    INDEX 01 02:02:74\n"
            "  TRACK 04 AUDIO\n"
            "    TITLE \"Long\"\n"
            "    INDEX 01 100:00:00\n");
}

TEST(CueSheet, OnlyNamesWithoutQuotesOrLineBreaksCanBeNamed) {
  EXPECT_TRUE(CueCanName(u"mix 'live' \u00E9.mp3"));
  EXPECT_FALSE(CueCanName(u"say \"hi\".mp3"));
  EXPECT_FALSE(CueCanName(u"two\nlines.mp3"));
  EXPECT_FALSE(CueCanName(u""));
  // A name's bytes that are no UTF-8 (lone surrogates here) have no place in a UTF-8 sheet.
  EXPECT_TRUE(HasUtf8Form(u"caf\u00E9 \U0001D11E.mp3"));
  EXPECT_FALSE(HasUtf8Form(u"caf\xDCE9.mp3"));
  EXPECT_FALSE(HasUtf8Form(String(u"x") + char16_t(0xD834)));
}

TEST(CueSheet, OurOwnSheetsAreKnownByTheirFirstLine) {
  const std::string ours = RenderCueSheet({u"a.mp3", u"", u"", {}});
  EXPECT_TRUE(IsOwnCueSheet(ours));
  EXPECT_TRUE(IsOwnCueSheet(std::string(CueSheetMark) + "\r\nFILE"));  // an editor's line ends
  EXPECT_FALSE(IsOwnCueSheet("FILE \"a.mp3\" MP3\n" + ours));
  EXPECT_FALSE(IsOwnCueSheet(std::string(CueSheetMark) + " by hand\n"));
  EXPECT_FALSE(IsOwnCueSheet(CueSheetMark));
}

}  // namespace
}  // namespace quillop
