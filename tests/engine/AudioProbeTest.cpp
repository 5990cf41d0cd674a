// The hazards of a join, decided from the heads of its parts: which part is faulted,
// against which reference, and when a first header frame states too short a length.
#include <gtest/gtest.h>

#include <vector>

#include "engine/AudioProbe.h"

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

constexpr uint32_t ThreeSeconds = 115;  // frames: 115 * 1152 / 44100 = 3.004 s
constexpr double Stated = ThreeSeconds * 1152 / 44100.0;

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
}

TEST(JoinHazardsTest, AFirstHeaderFrameIsFaultedFromASecondShortOn) {
  const Case cases[] = {
      {"alone", {Part(Stated, 44100, 2, 3, ThreeSeconds)}, {}},
      {"less than a second more", {Part(Stated, 44100, 2, 3, ThreeSeconds), Part(0.9)}, {}},
      {"a second more",
       {Part(Stated, 44100, 2, 3, ThreeSeconds), Part(1.0)},
       {{Kind::HeaderCountsLess, 0, 0}}},
      {"behind a part without audio, with another hazard",
       {NoAudio(), Part(Stated, 44100, 2, 3, ThreeSeconds), Part(6, 32000)},
       {{Kind::NoAudio, 0, 1}, {Kind::HeaderCountsLess, 1, 1}, {Kind::FormatDiffers, 2, 1}}},
      {"a later part's header frame counts for nothing",
       {Part(3), Part(Stated, 44100, 2, 3, ThreeSeconds)},
       {}},
      {"an extension's first entry",
       {Part(Stated, 44100, 2, 3, ThreeSeconds, false), Part(2, 44100, 2, 3, std::nullopt, false),
        Part(1)},
       {{Kind::HeaderCountsLess, 0, 0}}},
  };
  for (const auto& c : cases) EXPECT_EQ(Hazards(c.parts), c.hazards) << c.what;

  // The lengths the warning shows: what the header states, and the whole file's.
  const std::vector<TJoinPart> parts{Part(Stated, 44100, 2, 3, ThreeSeconds), NoAudio(), Part(6)};
  const std::vector<TJoinHazard> hazards = JoinHazards(parts);
  ASSERT_EQ(hazards.size(), 2u);
  EXPECT_DOUBLE_EQ(hazards[0].HeaderSeconds, Stated);
  EXPECT_DOUBLE_EQ(hazards[0].WholeSeconds, Stated + 6);
}

}  // namespace
}  // namespace quillop
