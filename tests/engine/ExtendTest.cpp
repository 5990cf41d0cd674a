#include <gtest/gtest.h>

#include <algorithm>

#ifdef _WIN32
#include <windows.h>
#endif
#ifdef __linux__
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "EngineFixture.h"
#include "engine/MP3WrapInfo.h"

namespace quillop {
namespace {

using testing::Entry;
using testing::Event;
using testing::ExpectedWrappedFile;
using testing::FixCrc;
using testing::Pattern;

// An existing wrapped file of two entries, and the two sources that extend it.
class ExtendTest : public testing::EngineTest {
 protected:
  void SetUp() override {
    for (int i = 0; i < 4; ++i) {
      const std::string name = std::string(1, static_cast<char>('a' + i)) + ".mp3";
      entries.push_back({Stored(name), Pattern(3000 + 1000 * i, i)});
      sources.push_back(Make(name, entries.back().data));
    }
    old = ExpectedWrappedFile({entries[0], entries[1]});
    Make("dest.mp3", old);
  }
  TStringList NewSources() const { return {sources[2], sources[3]}; }

  // Index offsets inside the old file.
  size_t SplitPointOffset(int j) const {
    size_t at = 460 + 12;
    for (int k = 0; k < j; ++k) at += 4 + entries[k].name.size() + 1;
    return at;
  }
  static void PutSplitPoint(std::vector<uint8_t>& file, size_t at, uint32_t v) {
    for (int k = 0; k < 4; ++k) file[at + k] = static_cast<uint8_t>(v >> (24 - 8 * k));
  }

  // A refused join leaves the destination as it was and no temporary file.
  void ExpectRefused(const std::vector<uint8_t>& destBytes, uint32_t status) {
    const auto out = Join(Path("dest.mp3"), NewSources());
    EXPECT_EQ(out.status, status);
    EXPECT_EQ(out.problem, Path("dest.mp3"));
    EXPECT_EQ(Read("dest.mp3"), destBytes);
    EXPECT_TRUE(TempFiles().empty());
  }

  std::vector<Entry> entries;
  TStringList sources;
  std::vector<uint8_t> old;
};

TEST_F(ExtendTest, EqualsAFreshJoinOfAllEntries) {
  const auto out = Join(Path("dest.mp3"), NewSources());
  ASSERT_EQ(out.status, StatusOk);
  EXPECT_EQ(Read("dest.mp3"), ExpectedWrappedFile(entries));
  // The engine's own fresh join agrees as well.
  ASSERT_EQ(Join(Path("fresh.mp3"), sources).status, StatusOk);
  EXPECT_EQ(Read("fresh.mp3"), Read("dest.mp3"));
  EXPECT_TRUE(TempFiles().empty());

  // The old file is checked first, with absolute positions; then everything is
  // copied, counted against the bytes copied: the old entries and the new sources,
  // so that the count ends at its maximum.
  const uint32_t oldSize = static_cast<uint32_t>(old.size());
  ASSERT_GE(out.events.size(), 2u);
  EXPECT_EQ(out.events[0], (Event{oldSize, oldSize, OpVerifyCrc}));  // one chunk: a small file
  const auto copies = out.Copies();
  const uint32_t total = 3000 + 4000 + 5000 + 6000;
  for (const auto& e : copies) EXPECT_EQ(e.max, total);
  EXPECT_EQ(copies.back().pos, total);
}

TEST_F(ExtendTest, AnId3v1TrailerIsLeftOutOfTheCheckAndKeptAtTheEnd) {
  std::vector<uint8_t> trailer = {'T', 'A', 'G'};
  trailer.resize(128, 'x');
  auto tagged = old;
  tagged.insert(tagged.end(), trailer.begin(), trailer.end());
  Make("dest.mp3", tagged);
  const auto out = Join(Path("dest.mp3"), NewSources());
  ASSERT_EQ(out.status, StatusOk);
  auto expected = ExpectedWrappedFile(entries);  // its CRC leaves the trailer out
  expected.insert(expected.end(), trailer.begin(), trailer.end());
  EXPECT_EQ(Read("dest.mp3"), expected);
  EXPECT_EQ(out.events[0].max, old.size());
  // And once more: the trailer stays the last thing in the file.
  ASSERT_EQ(Join(Path("dest.mp3"), {Make("e.mp3", Pattern(700, 7))}).status, StatusOk);
  auto all = entries;
  all.push_back({Stored("e.mp3"), Pattern(700, 7)});
  expected = ExpectedWrappedFile(all);
  expected.insert(expected.end(), trailer.begin(), trailer.end());
  EXPECT_EQ(Read("dest.mp3"), expected);
}

TEST_F(ExtendTest, RefusalsLeaveTheDestinationUntouched) {
  // at(): with [] GCC 12 cannot see that `old` is long enough and warns (-Wstringop-overflow).
  auto flagTwo = old;
  flagTwo.at(466) = 2;
  auto badCrc = old;
  badCrc.at(old.size() - 100) ^= 0x01;
  auto damagedTwice = badCrc;  // damaged and too full: the CRC is checked first
  damagedTwice[467] = 254;
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    uint32_t status;
  } cases[] = {
      {"empty", {}, StatusFileEmpty},
      {"plain mp3", Pattern(5000, 9), StatusNotWrapped},
      {"newer version", flagTwo, StatusVersionTooNew},
      {"bad crc", badCrc, StatusBadCrc},
      {"bad crc and full", damagedTwice, StatusBadCrc},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Make("dest.mp3", c.bytes);
    ExpectRefused(c.bytes, c.status);
  }
}

TEST_F(ExtendTest, DamagedIndexesThatPassTheirCheckAreRefusedAsDamaged) {
  struct Case {
    const char* what;
    int splitPoint;
    uint32_t value;
  } cases[] = {
      {"names overrun the index", 0, 20},
      {"split points decrease", 2, 100},
      {"entries beyond the end", 2, 0x00FFFFFF},
      {"first split point beyond the end", 0, 0x7FFFFFFF},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto damaged = old;
    PutSplitPoint(damaged, SplitPointOffset(c.splitPoint), c.value);
    FixCrc(damaged);
    Make("dest.mp3", damaged);
    ExpectRefused(damaged, StatusBadCrc);
  }
  // The flag and the count lie outside the CRC; so does what follows a file cut
  // or lengthened after its CRC was made right.
  auto flagCleared = old, countLowered = old, longer = old, noClosingZero = old;
  flagCleared.at(466) = 0;
  countLowered.at(467) = 1;
  longer.push_back(0);
  FixCrc(longer);
  noClosingZero.back() = 1;
  FixCrc(noClosingZero);
  for (const auto* damaged : {&flagCleared, &countLowered, &longer, &noClosingZero}) {
    Make("dest.mp3", *damaged);
    ExpectRefused(*damaged, StatusBadCrc);
  }
}

// The tag's size bytes are added as the ID3v2 standard reads them: 00 00 03 C2 is
// 578, where or-ing them would give 450. The search for the index starts there,
// so it passes over a decoy "WRAP" at 500 and finds the index at 588; a file of
// ours with that size byte has its index before 578 and is no wrapped file.
TEST_F(ExtendTest, TheTagSizeIsTheSumOfItsBytesForListingAndExtending) {
  std::vector<uint8_t> file = {'I', 'D', '3', 3, 0, 0, 0x00, 0x00, 0x03, 0xC2};
  file.resize(588, 0);
  const uint8_t decoy[] = {'W', 'R', 'A', 'P', '0', '5', 9, 1};  // a CRC flag no reader takes
  std::copy(std::begin(decoy), std::end(decoy), file.begin() + 500);
  const auto index = testing::ExpectedIndex({entries[0], entries[1]});
  file.insert(file.end(), index.begin(), index.end());
  for (int k = 0; k < 2; ++k)
    file.insert(file.end(), entries[k].data.begin(), entries[k].data.end());
  file.push_back(0);
  const uint32_t crc = testing::OracleCrc32(file.data() + 600, file.size() - 600);
  PutSplitPoint(file, 596, crc);  // the CRC field, 8 bytes into the index
  Make("dest.mp3", file);

  TMP3WrapInfo info;
  info.SetFileName(Path("dest.mp3"));
  info.GetWrapInfo();
  ASSERT_EQ(info.CompletedStatus(), StatusOk);
  ASSERT_EQ(info.FilesCount(), 2);
  for (int k = 0; k < 2; ++k) {
    EXPECT_EQ(ToUtf8(info.Files(k).FileName), entries[k].name);
    EXPECT_EQ(info.Files(k).FileSize, entries[k].data.size());
  }
  EXPECT_EQ(Join(Path("dest.mp3"), NewSources()).status, StatusOk);
  EXPECT_EQ(Read("dest.mp3"), ExpectedWrappedFile(entries));

  std::vector<uint8_t> ours = old;
  ours[9] = 0xC2;  // outside the CRC's range: only the size changes
  Make("dest.mp3", ours);
  info.GetWrapInfo();
  EXPECT_EQ(info.CompletedStatus(), StatusNotWrapped);
  ExpectRefused(ours, StatusNotWrapped);
}

TEST_F(ExtendTest, AtMost255EntriesInAll) {
  std::vector<Entry> many;
  for (int i = 0; i < 254; ++i) many.push_back({"e" + std::to_string(i), Pattern(2, i)});
  const auto full = ExpectedWrappedFile(many);
  Make("dest.mp3", full);
  ExpectRefused(full, StatusTooManyFiles);

  many.pop_back();
  Make("dest.mp3", ExpectedWrappedFile(many));
  ASSERT_EQ(Join(Path("dest.mp3"), NewSources()).status, StatusOk);
  many.push_back(entries[2]);
  many.push_back(entries[3]);
  EXPECT_EQ(Read("dest.mp3"), ExpectedWrappedFile(many));
}

TEST_F(ExtendTest, CancellingDuringTheCheckOrTheCopy) {
  const uint16_t phases[] = {OpVerifyCrc, OpCopyData};
  for (uint16_t phase : phases) {
    SCOPED_TRACE(phase);
    const auto out =
        Join(Path("dest.mp3"), NewSources(), [phase](TMP3WrapperThread& w, const Event& e) {
          if (e.op == phase) w.Terminate();
        });
    EXPECT_EQ(out.status, StatusCancelled);
    ASSERT_GE(out.events.size(), 2u);
    EXPECT_EQ(out.events[out.events.size() - 2].op, phase) << "stopped right after that chunk";
    EXPECT_EQ(std::count_if(out.events.begin(), out.events.end(),
                            [phase](const Event& e) { return e.op == phase; }),
              1);
    EXPECT_EQ(Read("dest.mp3"), old);
    EXPECT_TRUE(TempFiles().empty());
  }
}

TEST_F(ExtendTest, AnIndexWithoutCrcFieldIsExtended) {
  // The same two entries in the older layout: no CRC field, split points from offset 8.
  std::vector<uint8_t> noCrc(old.begin(), old.begin() + 460 + 8);
  noCrc[466] = 0;
  const uint32_t L = static_cast<uint32_t>(SplitPointOffset(2) + 4 + 4 - 460 - 4);
  uint32_t split = L;
  testing::PutBE32(noCrc, split);
  for (int j = 0; j < 2; ++j) {
    noCrc.insert(noCrc.end(), entries[j].name.begin(), entries[j].name.end());
    noCrc.push_back(0);
    split += static_cast<uint32_t>(entries[j].data.size());
    testing::PutBE32(noCrc, split);
  }
  testing::PutBE32(noCrc, 0);
  ASSERT_EQ(noCrc.size(), 460 + L);
  for (int j = 0; j < 2; ++j)
    noCrc.insert(noCrc.end(), entries[j].data.begin(), entries[j].data.end());
  noCrc.push_back(0);
  Make("dest.mp3", noCrc);
  ASSERT_EQ(Join(Path("dest.mp3"), NewSources()).status, StatusOk);
  EXPECT_EQ(Read("dest.mp3"), ExpectedWrappedFile(entries));
}

#ifdef __linux__
// Sets or clears the immutable attribute; false where the file system or the
// user's rights do not allow it.
bool SetImmutable(const std::filesystem::path& p, bool on) {
  const int fd = open(p.c_str(), O_RDONLY);
  if (fd < 0) return false;
  int flags = 0;
  bool ok = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
  ok = ok && ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  close(fd);
  return ok;
}

TEST_F(ExtendTest, TheExtendedFileKeepsTheOldOnesPermissions) {
  // Wider and narrower than what a new file gets by default.
  for (const mode_t mode : {0600, 0640, 0666}) {
    Make("dest.mp3", old);
    ASSERT_EQ(chmod((dir / "dest.mp3").c_str(), mode), 0);
    const auto out = Join(Path("dest.mp3"), NewSources());
    ASSERT_EQ(out.status, StatusOk);
    struct stat st;
    ASSERT_EQ(stat((dir / "dest.mp3").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, mode);
  }
}

TEST_F(ExtendTest, ADestinationThatCannotBeReplacedIsKept) {
  // An immutable file can be read and checked, but no new file may take its name.
  if (!SetImmutable(dir / "dest.mp3", true)) GTEST_SKIP() << "no immutable files here";
  const auto out = Join(Path("dest.mp3"), NewSources());
  SetImmutable(dir / "dest.mp3", false);
  EXPECT_EQ(out.status, StatusCannotRewrite);
  EXPECT_EQ(out.problem, Path("dest.mp3"));
  EXPECT_EQ(Read("dest.mp3"), old);
  EXPECT_TRUE(TempFiles().empty());
}
#endif

#ifdef _WIN32
TEST_F(ExtendTest, ADestinationHeldOpenElsewhereIsKept) {
  // Another program reads the file and does not let it be deleted or replaced.
  const std::wstring path = (dir / "dest.mp3").wstring();
  HANDLE held = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  const auto out = Join(Path("dest.mp3"), NewSources());
  CloseHandle(held);
  EXPECT_EQ(out.status, StatusCannotRewrite);
  EXPECT_EQ(out.problem, Path("dest.mp3"));
  EXPECT_EQ(Read("dest.mp3"), old);
  EXPECT_TRUE(TempFiles().empty());
}
#endif

}  // namespace
}  // namespace quillop
