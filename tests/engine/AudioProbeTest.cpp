// The hazards of a join, decided from the heads of its parts: which part is faulted,
// against which reference, and when a first header frame states too short a length.
#include <gtest/gtest.h>

#include <vector>

#include "engine/AudioProbe.h"
#include "support/TempDir.h"
#include "support/WrapFixture.h"

namespace quillop {
namespace {

using audio::MpegVersion;
using Kind = TJoinHazardKind;

// The head of a part that plays `seconds`; headerFrames: the count its Info header
// states (MPEG-1 layer III at 44.1 kHz: 1152 samples a frame), or none.
TJoinPart Part(double seconds, uint32_t rate = 44100, int channels = 2, int layer = 3,
               std::optional<uint32_t> headerFrames = std::nullopt, bool added = true) {
  TJoinPart part;
  part.Added = added;
  audio::TAudioInfo& head = part.Audio.Head;
  head.HasAudio = true;
  head.Version = rate >= 32000 ? MpegVersion::V1 : MpegVersion::V2;
  head.Layer = layer;
  head.SampleRate = rate;
  head.Channels = channels;
  head.SamplesPerFrame = head.Version == MpegVersion::V1 ? 1152 : 576;
  if (headerFrames) {
    head.HeaderFrame = audio::THeaderFrameKind::Info;
    head.HeaderFrameCount = headerFrames;
  }
  part.Audio.Seconds = seconds;
  return part;
}

TJoinPart NoAudio(bool added = true) {
  TJoinPart part;
  part.Added = added;
  return part;
}

struct Expected {
  Kind kind;
  size_t part, reference;
  bool operator==(const Expected&) const = default;
};

struct Case {
  const char* what;
  std::vector<TJoinPart> parts;
  std::vector<Expected> hazards;
};

std::vector<Expected> Hazards(const std::vector<TJoinPart>& parts) {
  std::vector<Expected> out;
  for (const TJoinHazard& h : JoinHazards(parts)) out.push_back({h.Kind, h.Part, h.Reference});
  return out;
}

// 125 frames of 1152 samples at 48 kHz: exactly 3 seconds.
constexpr uint32_t ThreeSeconds = 125;

TJoinPart Headed(bool added = true) { return Part(3.0, 48000, 2, 3, ThreeSeconds, added); }
TJoinPart Unknown() {
  TJoinPart part = Part(0, 48000);
  part.Audio.Seconds.reset();
  return part;
}

TEST(JoinHazardsTest, EachPartIsJudgedAgainstTheFirstAudio) {
  const Case cases[] = {
      {"one format", {Part(3), Part(2), Part(5)}, {}},
      {"rate", {Part(3), Part(2, 32000)}, {{Kind::FormatDiffers, 1, 0}}},
      {"channels", {Part(3), Part(2, 44100, 1)}, {{Kind::FormatDiffers, 1, 0}}},
      {"version", {Part(3), Part(2, 22050)}, {{Kind::FormatDiffers, 1, 0}}},
      {"layer", {Part(3), Part(2, 44100, 2, 2)}, {{Kind::FormatDiffers, 1, 0}}},
      {"the first audio comes second",
       {NoAudio(), Part(3), Part(2, 32000), NoAudio()},
       {{Kind::NoAudio, 0, 1}, {Kind::FormatDiffers, 2, 1}, {Kind::NoAudio, 3, 1}}},
      {"no audio at all", {NoAudio(), NoAudio()}, {{Kind::NoAudio, 0, 2}, {Kind::NoAudio, 1, 2}}},
      // An extension: the old entries are the reference and are never faulted themselves.
      {"extension",
       {Part(3, 44100, 2, 3, std::nullopt, false), Part(2, 32000, 2, 3, std::nullopt, false),
        NoAudio(false), Part(2, 32000)},
       {{Kind::FormatDiffers, 3, 0}}},
      {"extension of entries without audio",
       {NoAudio(false), Part(3), Part(2, 32000)},
       {{Kind::FormatDiffers, 2, 1}}},
  };
  for (const auto& c : cases) EXPECT_EQ(Hazards(c.parts), c.hazards) << c.what;

  // Where each faulted part starts: the lengths before it, unknown after an unknown one.
  const std::vector<TJoinPart> parts{Part(3), NoAudio(), Part(2.5, 32000), Unknown(), NoAudio()};
  const std::vector<TJoinHazard> hazards = JoinHazards(parts);
  ASSERT_EQ(hazards.size(), 4u);
  EXPECT_EQ(hazards[0].StartSeconds, 3.0);
  EXPECT_EQ(hazards[1].StartSeconds, 3.0);
  EXPECT_EQ(hazards[2].StartSeconds, 5.5);
  EXPECT_EQ(hazards[3].StartSeconds, std::nullopt);
}

TEST(JoinHazardsTest, AFirstHeaderFrameIsFaultedFromASecondShortOnOncePerFile) {
  const Case cases[] = {
      {"alone", {Headed()}, {}},
      {"less than a second more", {Headed(), Part(0.999, 48000)}, {}},
      {"exactly a second more", {Headed(), Part(1.0, 48000)}, {{Kind::HeaderCountsLess, 0, 0}}},
      {"behind a part without audio, with another hazard",
       {NoAudio(), Headed(), Part(6, 32000)},
       {{Kind::NoAudio, 0, 1}, {Kind::HeaderCountsLess, 1, 1}, {Kind::FormatDiffers, 2, 1}}},
      {"a later part's header frame counts for nothing", {Part(3, 48000), Headed()}, {}},
      {"a later part of unknown length", {Headed(), Unknown()}, {{Kind::HeaderCountsLess, 0, 0}}},
      {"an extension makes its first entry's header a second short",
       {Headed(false), Part(0.5, 48000, 2, 3, std::nullopt, false), Part(0.5, 48000)},
       {{Kind::HeaderCountsLess, 0, 0}}},
      // Said when the file was made (or extended that far): not again.
      {"an extension of a file already a second longer",
       {Headed(false), Part(1.0, 48000, 2, 3, std::nullopt, false), Part(2, 48000)},
       {}},
      {"an extension whose first audio is added",
       {NoAudio(false), Headed(), Part(1.0, 48000)},
       {{Kind::HeaderCountsLess, 1, 1}}},
  };
  for (const auto& c : cases) EXPECT_EQ(Hazards(c.parts), c.hazards) << c.what;

  // The lengths the note shows: what the header states, and the whole file's.
  const std::vector<TJoinPart> parts{Headed(), NoAudio(), Part(6, 48000)};
  const std::vector<TJoinHazard> hazards = JoinHazards(parts);
  ASSERT_EQ(hazards.size(), 2u);
  EXPECT_EQ(hazards[0].HeaderSeconds, 3.0);
  EXPECT_EQ(hazards[0].WholeSeconds, 9.0);
  EXPECT_EQ(JoinHazards(std::vector<TJoinPart>{Headed(), Unknown()})[0].WholeSeconds, std::nullopt);
}

// The parts of a join as the tool and the window judge them: a wrapped destination's
// entries, then the sources; none at all where a file cannot be read or the destination
// is no wrapped file, which the join reports itself.
// The players' rules, each at the size where the player was seen to change its mind. A
// part: a leading tag, a run of frames of 418 bytes (128 kbit/s at 44.1 kHz), and bytes
// after the run that hold no audio (a tag, as far as a player can tell).
TJoinPart Laid(uint64_t tag, uint64_t frames, uint64_t after = 0) {
  TJoinPart part;
  part.Layout.Size = tag + frames * 418 + after;
  part.Layout.LeadingTags = tag;
  if (frames > 0) part.Layout.AudioStart = tag;
  part.Layout.RunBytes = frames * 418;
  part.Layout.RunFrames = frames;
  part.Layout.RunWhole = true;
  return part;
}

TEST(PlayerRulesTest, EachPlayerFindsTheAudioUpToItsLimit) {
  struct Rule {
    const char* what;
    uint64_t index;
    std::vector<TJoinPart> parts;
    bool mpg123, mpv, gst;
  };
  const Rule rules[] = {
      // mpg123: the lead after the first tag, index and first tag together.
      {"lead of 65,535", 35, {Laid(65500, 3000)}, true, true, true},
      {"lead of 65,536", 36, {Laid(65500, 3000)}, false, true, true},
      {"the index alone", 65536, {Laid(0, 3000)}, false, true, true},
      {"a part without audio first", 35, {Laid(60000, 0), Laid(5501, 3000)}, false, true, true},
      // mpv: a run of more than 200 frames covering more than half of a window; the
      // 500,000 bytes after it keep it under half of the last window.
      {"a run of 200 frames", 33, {Laid(3467, 200, 500000)}, true, false, true},
      {"a run of 201 frames", 33, {Laid(3467, 201, 500000)}, true, true, true},
      {"3 frames, more than half of the last window", 33, {Laid(200, 3)}, true, false, true},
      {"4 frames, more than half of the last window", 33, {Laid(200, 4)}, true, true, true},
      // Runs of parts that meet without a byte between are one run.
      {"100 frames and 101", 33, {Laid(3467, 100), Laid(0, 101, 500000)}, true, true, true},
      {"100 frames, a tag, 101", 33, {Laid(3467, 100), Laid(10, 101, 500000)}, true, false, true},
      // Windows grow to 10 MiB and no further.
      {"5,000,000 bytes before a run of 5.7 MB", 33, {Laid(5000000, 13800)}, false, true, true},
      {"5,500,000 bytes before a run of 5.7 MB", 33, {Laid(5500000, 13800)}, false, false, true},
      // GStreamer: the lead, else the middle of the rest.
      {"lead of 9,999, middle in a tag", 33, {Laid(9966, 300, 300000)}, true, true, true},
      {"lead of 10,000, middle in a tag", 33, {Laid(9967, 300, 300000)}, true, true, false},
      {"lead of 20,000, middle in audio", 33, {Laid(19967, 300, 100000)}, true, true, true},
      {"lead of 20,000, middle in a later tag",
       33,
       {Laid(19967, 300), Laid(200000, 300)},
       true,
       true,
       false},
  };
  for (const Rule& rule : rules) {
    SCOPED_TRACE(rule.what);
    const TFileLayout file{460, rule.index, rule.parts, 1};
    EXPECT_EQ(Mpg123FindsAudio(file), rule.mpg123);
    EXPECT_EQ(MpvFindsAudio(file), rule.mpv);
    EXPECT_EQ(GstFindsAudio(file), rule.gst);
  }
}

TEST(PlayerRulesTest, AHazardForEachPlayerThatFindsNothing) {
  std::vector<TJoinPart> parts = {Laid(60000, 0), Laid(9967, 300, 300000)};
  parts[1].Audio = Part(7).Audio;
  const TFileLayout file{460, 33, parts, 1};
  std::vector<Expected> kinds;
  for (const TJoinHazard& h : JoinHazards(file)) {
    kinds.push_back({h.Kind, h.Part, h.Reference});
    if (h.Kind != Kind::NoAudio) {
      EXPECT_EQ(h.LeadBytes, 33u + 60000 + 9967);
    }
  }
  EXPECT_EQ(kinds, (std::vector<Expected>{{Kind::NoAudio, 0, 1},
                                          {Kind::Mpg123FindsNothing, 1, 1},
                                          {Kind::MpvFindsNothing, 1, 1},
                                          {Kind::GstFindsNothing, 1, 1}}));
  // A file without audio is none of theirs to judge.
  const std::vector<TJoinPart> silent = {Laid(70000, 0)};
  EXPECT_EQ(JoinHazards(TFileLayout{460, 33, silent, 1}).size(), 1u) << "NoAudio alone";
}

TEST(ProbeJoinLookTest, AWrappedDestinationsEntriesThenTheSources) {
  testing::TempDir dir;
  testing::WriteFile(dir / "a.mp3", testing::Pattern(3000, 1));
  testing::WriteFile(dir / "b.mp3", testing::Pattern(2000, 2));
  testing::WriteFile(dir / "plain.mp3", testing::Pattern(500, 3));
  testing::WriteFile(dir / "wrapped.mp3",
                     testing::ExpectedWrappedFile({{"x.mp3", testing::Pattern(100, 4)},
                                                   {"y.mp3", testing::Pattern(100, 5)},
                                                   {"z.mp3", testing::Pattern(100, 6)}}));
  const std::vector<String> sources = {dir.str("a.mp3"), dir.str("b.mp3")};
  const std::vector<String> unreadable = {dir.str("a.mp3"), dir.str("gone.mp3")};
  struct Case {
    const char* dest;
    const std::vector<String>& sources;
    std::optional<std::vector<bool>> added;  // each part's
  };
  const Case cases[] = {
      {"new.mp3", sources, std::vector<bool>{true, true}},
      {"wrapped.mp3", sources, std::vector<bool>{false, false, false, true, true}},
      {"plain.mp3", sources, std::nullopt},
      {"new.mp3", unreadable, std::nullopt},
      {"wrapped.mp3", unreadable, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dest);
    const auto look = ProbeJoinLook(dir.str(c.dest), c.sources);
    ASSERT_EQ(look.has_value(), c.added.has_value());
    if (!look) continue;
    std::vector<bool> added;
    for (const TJoinPart& part : look->Parts) {
      added.push_back(part.Added);
      EXPECT_FALSE(part.Audio.Head.HasAudio) << "patterns hold no audio";
    }
    EXPECT_EQ(added, *c.added);
  }
}

}  // namespace
}  // namespace quillop
