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
