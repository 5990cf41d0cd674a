// Temporary files that a killed join left behind are removed by the next join into
// the same folder, and nothing else is.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "EngineFixture.h"
#include "engine/MP3WrapThread.h"
#include "engine/TempFiles.h"
#include "format/Wrap.h"
#include "platform/Random.h"
#include "platform/Stream.h"

namespace quillop::testing {
namespace {

class TempFilesTest : public EngineTest {
 protected:
  // A complete wrapped file, and the same bytes as a killed join leaves them: cut
  // short, CRC field still zero.
  void SetUp() override {
    const Outcome made =
        Join(Path("made.mp3"), {Make("a.mp3", Pattern(5000, 1)), Make("b.mp3", Pattern(7000, 2))});
    ASSERT_EQ(made.status, StatusOk);
    complete = Read("made.mp3");
    unfinished.assign(complete.begin(), complete.begin() + 3000);
    std::fill(unfinished.begin() + CrcFieldOffset, unfinished.begin() + CrcStartOffset, 0);
  }

  std::vector<uint8_t> complete, unfinished;
};

TEST_F(TempFilesTest, OnlyUnfinishedJoinOutputUnderATemporaryNameNobodyHoldsIsRemoved) {
  Make("abandoned0000000.mp3", unfinished);
  Make("complete00000000.mp3", complete);
  Make("shortheader00000.mp3", std::vector<uint8_t>(unfinished.begin(), unfinished.begin() + 470));
  Make("plainaudio000000.mp3", Pattern(4000, 3));
  Make("empty00000000000.mp3", {});
  Make("not-a-temp-name.mp3", unfinished);
  Make("abandoned0000000.mp3.bak", unfinished);
  // A join still writing holds its file.
  TFileStream running(Path("running000000000.mp3"), TFileStream::Mode::CreateNew);
  running.WriteBuffer(unfinished.data(), unfinished.size());
  running.Sync();
#ifndef _WIN32
  Make("target.bin", unfinished);
  std::filesystem::create_symlink(dir / "target.bin", dir / "link000000000000.mp3");
#endif
  const std::vector<std::string> before = dir.Entries();

  EXPECT_EQ(RemoveAbandonedTempFiles(dir.str("")), 1);

  std::vector<std::string> expected = before;
  std::erase(expected, "abandoned0000000.mp3");
  EXPECT_EQ(dir.Entries(), expected);
  EXPECT_EQ(Read("not-a-temp-name.mp3"), unfinished);
  running.Close();
}

TEST_F(TempFilesTest, TheNextJoinIntoTheFolderRemovesWhatAKilledOneLeft) {
  Make("Zq$-_0123456789a.mp3", unfinished);
  ASSERT_EQ(TempFiles().size(), 1u);

  const Outcome out = Join(Path("made.mp3"), {Make("c.mp3", Pattern(3000, 4))});

  EXPECT_EQ(out.status, StatusOk);
  EXPECT_TRUE(TempFiles().empty());
}

TEST(TempFileNames, AreSixteenAlphabetCharactersAndMp3) {
  EXPECT_TRUE(IsTempFileName(u"0123456789abcdef.mp3"));
  EXPECT_TRUE(IsTempFileName(u"$$$$____----ZZZZ.mp3"));
  EXPECT_FALSE(IsTempFileName(u"0123456789abcde.mp3"));
  EXPECT_FALSE(IsTempFileName(u"0123456789abcdefg.mp3"));
  EXPECT_FALSE(IsTempFileName(u"0123456789abcde!.mp3"));
  EXPECT_FALSE(IsTempFileName(u"0123456789abcdef.MP3"));
  EXPECT_FALSE(IsTempFileName(u"0123456789abcdef.mp4"));

  EXPECT_EQ(TempNameAlphabet.size(), 76u);
  const String name = MakeTempFileName(u"/music/", 16);
  EXPECT_EQ(name.substr(0, 7), u"/music/");
  EXPECT_TRUE(IsTempFileName(name.substr(7))) << ToUtf8(name);
}

TEST_F(TempFilesTest, ATakenTemporaryNameIsNeitherTruncatedNorRemoved) {
  const auto a = Pattern(3000, 1);
  const TStringList sources = {Make("a.mp3", a)};
  TMP3WrapperThread worker(true);  // seeds the generator from the clock
  // Foresee the worker's first temporary name and put somebody's file there.
  RandSeed(42);
  const String taken = MakeTempFileName(Path(""), 16);
  const auto theirs = Pattern(77, 9);
  WriteFile(std::filesystem::path(ToNativePath(taken)), theirs);
  RandSeed(42);
  worker.Wrap(Path("out.mp3"), sources);
  worker.Start();
  worker.WaitFor();
  EXPECT_EQ(worker.CompletedStatus(), StatusOk);
  EXPECT_EQ(ReadFile(std::filesystem::path(ToNativePath(taken))), theirs);
  EXPECT_EQ(TempFiles().size(), 1u) << "only the planted file";
  EXPECT_EQ(Read("out.mp3"), ExpectedWrappedFile({{Stored("a.mp3"), a}}));
}

}  // namespace
}  // namespace quillop::testing
