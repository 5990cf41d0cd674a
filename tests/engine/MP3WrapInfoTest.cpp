/*
 * Checks what TMP3WrapInfo reports about a wrapped file: the entries of a file the engine joined,
 * the status and validity for empty, plain, newer and zero-entry files, how a cut-short index
 * ends, and that a damaged CRC or a failed open changes little. Each reading follows the same
 * order: SetFileName, then GetWrapInfo, then the queries.
 */
#include <gtest/gtest.h>

#include "EngineFixture.h"
#include "engine/MP3WrapInfo.h"

namespace quillop {
namespace {

using testing::ExpectedWrappedFile;
using testing::Pattern;

class MP3WrapInfoTest : public testing::EngineTest {
 protected:
  // Writes the bytes to w.mp3, points a fresh object at it and reads it, so no case sees an
  // earlier case's list.
  TMP3WrapInfo Read(const std::vector<uint8_t>& bytes) {
    TMP3WrapInfo info;
    info.SetFileName(Make("w.mp3", bytes));
    info.GetWrapInfo();
    return info;
  }
};

TEST_F(MP3WrapInfoTest, ListsTheEntriesOfAJoinedFile) {
  const auto a = Pattern(1000, 1), b = Pattern(2000, 2);
  const TStringList sources = {Make("a.mp3", a), Make("b.mp3", b)};
  ASSERT_EQ(Join(Path("out.mp3"), sources).status, StatusOk);
  TMP3WrapInfo info;
  info.SetFileName(Path("out.mp3"));
  for (int call = 0; call < 2; ++call) {  // a second call gives the same list, not twice
    info.GetWrapInfo();
    EXPECT_EQ(info.CompletedStatus(), StatusOk);
    EXPECT_TRUE(info.ValidFile());
    ASSERT_EQ(info.FilesCount(), 2);
    EXPECT_EQ(info.Files(0).FileName, sources[0]);
    EXPECT_EQ(info.Files(0).FileSize, 1000u);
    EXPECT_EQ(info.Files(1).FileName, sources[1]);
    EXPECT_EQ(info.Files(1).FileSize, 2000u);
    // The offset is checked against the bytes on disk: the 2000 bytes it points at must be exactly
    // b.
    const auto file = testing::ReadFile(dir / "out.mp3");
    EXPECT_EQ(std::vector<uint8_t>(file.begin() + info.Files(1).FileOffset,
                                   file.begin() + info.Files(1).FileOffset + 2000),
              b);
  }
  EXPECT_TRUE(info.HasCrc());
  EXPECT_EQ(info.CrcStart(), 472);
}

TEST_F(MP3WrapInfoTest, OutcomesOfOddFiles) {
  auto newer = ExpectedWrappedFile({{"x", Pattern(10, 1)}});
  // One header byte is changed so that the file counts as valid yet reports StatusVersionTooNew.
  newer[466] = 2;
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    uint32_t status;
    bool valid;
  } cases[] = {
      {"empty", {}, StatusFileEmpty, false},
      {"plain", Pattern(3000, 3), StatusNotWrapped, false},
      {"newer", newer, StatusVersionTooNew, true},
      {"count 0", ExpectedWrappedFile({}), StatusOk, true},
  };
  // No case lists any entry, not even the valid newer file; only status and validity tell them
  // apart.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto info = Read(c.bytes);
    EXPECT_EQ(info.CompletedStatus(), c.status);
    EXPECT_EQ(info.ValidFile(), c.valid);
    EXPECT_EQ(info.FilesCount(), 0);
  }
}

TEST_F(MP3WrapInfoTest, ATruncatedIndexEndsAtTheEndOfTheFile) {
  auto file = ExpectedWrappedFile({{"first", Pattern(10, 1)}, {"second", Pattern(10, 2)}});
  file.resize(460 + 12 + 4 + 6 + 4 + 3);  // cut inside the second name
  const auto info = Read(file);
  // A cut index is not an error: the status stays Ok and the second name keeps only the characters
  // the file still holds.
  EXPECT_EQ(info.CompletedStatus(), StatusOk);
  ASSERT_EQ(info.FilesCount(), 2);
  EXPECT_EQ(info.Files(0).FileName, u"first");
  EXPECT_EQ(info.Files(1).FileName, u"sec");
}

TEST_F(MP3WrapInfoTest, ADamagedFileListsNormallyAndNamesMapByteToCharacter) {
  auto file = ExpectedWrappedFile({{"caf\xE9", Pattern(10, 1)}});
  file[file.size() - 2] ^= 0xFF;  // the CRC is not looked at
  const auto info = Read(file);
  EXPECT_EQ(info.CompletedStatus(), StatusOk);
  ASSERT_EQ(info.FilesCount(), 1);
  // The single byte 0xE9 becomes the one character U+00E9, not a UTF-8 decoding.
  EXPECT_EQ(info.Files(0).FileName, u"caf\u00E9");
}

TEST_F(MP3WrapInfoTest, AFileThatCannotBeOpenedKeepsTheEarlierList) {
  TMP3WrapInfo info;
  info.SetFileName(Make("w.mp3", ExpectedWrappedFile({{"x", Pattern(10, 1)}})));
  info.GetWrapInfo();
  ASSERT_EQ(info.FilesCount(), 1);
  info.SetFileName(Path("missing.mp3"));
  info.GetWrapInfo();
  // The failed open is reported in the status while FilesCount still gives the earlier 1, so a
  // caller must check the status before trusting the list.
  EXPECT_EQ(info.CompletedStatus(), StatusUnexpected);
  EXPECT_EQ(info.FilesCount(), 1);
}

}  // namespace
}  // namespace quillop
