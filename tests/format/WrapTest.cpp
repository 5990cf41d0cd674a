#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "format/CRC.h"
#include "format/Wrap.h"
#include "platform/Errors.h"
#include "support/TempDir.h"
#include "support/WrapFixture.h"

namespace quillop {
namespace {

using testing::Entry;
using namespace std::string_literals;

std::vector<uint8_t> Bytes(std::string_view text) { return {text.begin(), text.end()}; }

uint32_t BE32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

TEST(HeaderTemplate, IsAnId3v23TagOfTwelveFramesAtTheirOffsets) {
  const auto& t = HeaderTemplate;
  ASSERT_EQ(t.size(), 461u);
  EXPECT_EQ(std::string(t.begin(), t.begin() + 10),
            std::string("ID3\x03\x00\x00\x00\x00\x03\x42", 10));
  struct Frame {
    const char* id;
    size_t offset;
    uint32_t size;
    uint16_t flags;
  };
  const Frame frames[] = {{"TRCK", 10, 3, 0},    {"TENC", 23, 17, 0x4000}, {"WXXX", 50, 32, 0},
                          {"TCOP", 92, 1, 0},    {"TOPE", 103, 1, 0},      {"TCOM", 114, 1, 0},
                          {"COMM", 125, 160, 0}, {"TCON", 295, 1, 0},      {"TYER", 306, 1, 0},
                          {"TALB", 317, 31, 0},  {"TPE1", 358, 26, 0},     {"TIT2", 394, 38, 0}};
  for (const auto& f : frames) {
    SCOPED_TRACE(f.id);
    EXPECT_EQ(std::string(t.begin() + f.offset, t.begin() + f.offset + 4), f.id);
    EXPECT_EQ(BE32(&t[f.offset + 4]), f.size);
    EXPECT_EQ((t[f.offset + 8] << 8) | t[f.offset + 9], f.flags);
    EXPECT_EQ(t[f.offset + 10], 0) << "text encoding byte";
    EXPECT_EQ(f.offset + 10 + f.size, (&f == &frames[11]) ? 442u : (&f)[1].offset);
  }
  EXPECT_EQ(std::string(t.begin() + 34, t.begin() + 50), "Quillop 0.0     ");
  EXPECT_EQ(t[61], 0) << "empty description";
  EXPECT_EQ(std::string(t.begin() + 62, t.begin() + 92), "http://www.quillop.example.org");
  EXPECT_EQ(std::string(t.begin() + 369, t.begin() + 394), "File wrapped with Quillop");
  // The splitting tool's address appears in COMM and TALB alike.
  EXPECT_EQ(std::string(t.begin() + 229, t.begin() + 259),
            std::string(t.begin() + 328, t.begin() + 358));
  EXPECT_EQ(std::string(t.begin() + 259, t.begin() + 295), ". Please do not remove this comment.");
  for (size_t i = 442; i < t.size(); ++i) EXPECT_EQ(t[i], 0) << i;
}

TEST(IndexHelpers, LengthAndVersionCharacters) {
  EXPECT_EQ(GetIndexLength({}), 20);
  EXPECT_EQ(GetIndexLength({u"C:\\a.mp3", u"C:\\b.mp3"}), 46);
  EXPECT_EQ(GetVersionChar(u"0.5", 0), u'0');
  EXPECT_EQ(GetVersionChar(u"0.5", 2), u'5');
  EXPECT_EQ(GetVersionChar(u"0.5", 3), 0x00FF);
  EXPECT_EQ(GetVersionChar(u"", 0), 0x00FF);
}

TEST(IndexHelpers, BuildIndexMatchesTheWorkedExample) {
  const TStringList names = {u"C:\\a.mp3", u"C:\\b.mp3"};
  std::vector<uint8_t> buffer(46, 0);
  BuildIndex(buffer.data(), 46, names, 0, false, {46, 1046, 3046});
  const std::vector<uint8_t> expected = {0x57, 0x52, 0x41, 0x50, 0x30, 0x35, 0x01, 0x02, 0,    0,
                                         0,    0,    0x00, 0x00, 0x00, 0x2E, 0x43, 0x3A, 0x5C, 0x61,
                                         0x2E, 0x6D, 0x70, 0x33, 0x00, 0x00, 0x00, 0x04, 0x16, 0x43,
                                         0x3A, 0x5C, 0x62, 0x2E, 0x6D, 0x70, 0x33, 0x00, 0x00, 0x00,
                                         0x0B, 0xE6, 0,    0,    0,    0};
  EXPECT_EQ(buffer, expected);
}

TEST(IndexHelpers, BuildIndexKeepsCarriedOverNamesInPlace) {
  // Two old names already in the buffer; only the new one is written.
  const TStringList newNames = {u"n.mp3"};
  const std::vector<Entry> all = {{"old-one", {}}, {"x", {}}, {"n.mp3", {}}};
  const auto expected = testing::ExpectedIndex(all);
  std::vector<uint8_t> buffer(expected.size(), 0);
  std::copy(expected.begin() + 16, expected.begin() + 16 + 8, buffer.begin() + 16);  // "old-one\0"
  std::copy(expected.begin() + 28, expected.begin() + 30, buffer.begin() + 28);      // "x\0"
  const auto before = buffer;
  const uint32_t L = static_cast<uint32_t>(expected.size());
  BuildIndex(buffer.data(), L, newNames, 2, true, {L, L, L, L});
  EXPECT_EQ(std::vector<uint8_t>(buffer.begin() + 16, buffer.begin() + 24),
            std::vector<uint8_t>(before.begin() + 16, before.begin() + 24));
  EXPECT_EQ(std::vector<uint8_t>(buffer.begin() + 34, buffer.begin() + 40), Bytes("n.mp3\0"s));
  EXPECT_EQ(buffer[7], 3);
}

// Characters up to U+00FF keep their byte; anything above would otherwise turn
// into another character ('/' for U+012F, a control character for U+2013).
TEST(IndexHelpers, NameCharactersBeyondLatin1AreStoredAsQuestionMarks) {
  struct Case {
    char16_t c;
    uint8_t stored;
  } cases[] = {{u'a', 'a'},
               {u'\u00E9', 0xE9},
               {u'\u00FF', 0xFF},
               {u'\u0001', 0x01},
               {u'\u012F', '?'},
               {u'\u2013', '?'},
               {u'\u4E2D', '?'},
               {u'\u0100', '?'},
               {char16_t{0xD83C}, '?'} /* half of a surrogate pair: each half is a unit */};
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.c));
    const TStringList names = {String(u"x") + c.c + u"y"};
    std::vector<uint8_t> buffer(GetIndexLength(names), 0);
    BuildIndex(buffer.data(), static_cast<uint32_t>(buffer.size()), names, 0, false, {27, 27});
    EXPECT_EQ(buffer[16], 'x');
    EXPECT_EQ(buffer[17], c.stored);
    EXPECT_EQ(buffer[18], 'y');
    EXPECT_EQ(buffer[19], 0);
    EXPECT_EQ(NameStoredExactly(names[0]), c.stored == c.c);
  }
}

TEST(IndexHelpers, IndexOfNamesBeyondLatin1ByteForByte) {
  // "Šįlas.mp3" and "日本語.mp3": one byte per UTF-16 unit, so the length is as for
  // any name of that many characters; the Latin-1 "Café.mp3" is unchanged.
  const TStringList names = {u"\u0160\u012Flas.mp3", u"\u65E5\u672C\u8A9E.mp3", u"Caf\u00E9.mp3"};
  const std::vector<uint8_t> expected = {
      'W', 'R', 'A', 'P', '0', '5', 1,   3,    0,   0,   0,   0,            //
      0,   0,   0,   53,  '?', '?', 'l', 'a',  's', '.', 'm', 'p', '3', 0,  //
      0,   0,   0,   63,  '?', '?', '?', '.',  'm', 'p', '3', 0,            //
      0,   0,   0,   73,  'C', 'a', 'f', 0xE9, '.', 'm', 'p', '3', 0,       //
      0,   0,   0,   83,  0,   0,   0,   0};
  ASSERT_EQ(GetIndexLength(names), static_cast<int32_t>(expected.size()));
  std::vector<uint8_t> buffer(expected.size(), 0);
  BuildIndex(buffer.data(), static_cast<uint32_t>(buffer.size()), names, 0, false,
             {53, 63, 73, 83});
  EXPECT_EQ(buffer, expected);
}

TEST(StreamCrc, FoldsARangeAndLeavesTheStreamAtItsEnd) {
  const auto data = testing::Pattern(20000, 7);
  TMemoryStream s(data);
  EXPECT_EQ(~StreamCrc32(s, 0xFFFFFFFF, 0, s.Size()),
            testing::OracleCrc32(data.data(), data.size()));
  EXPECT_EQ(s.Position(), 20000);
  EXPECT_EQ(StreamCrc32(s, 0x12345678, 300, 300), 0x12345678u);
  EXPECT_EQ(s.Position(), 300);
  // Chained ranges equal one pass.
  uint32_t crc = StreamCrc32(s, 0xFFFFFFFF, 0, 8192);
  crc = StreamCrc32(s, crc, 8192, 20000);
  EXPECT_EQ(~crc, testing::OracleCrc32(data.data(), data.size()));
  EXPECT_THROW(StreamCrc32(s, 0, 19990, 20010), EStreamError);
}

TEST(StreamCrc, KnownValues) {
  const auto digits = Bytes("123456789");
  EXPECT_EQ(~Crc32Update(0xFFFFFFFF, digits.data(), digits.size()), 0xCBF43926u);
  EXPECT_EQ(CrcTable[1], 0x77073096u);
}

TEST(ReadingHelpers, BytesAndBigEndianValuesWithZeroesPastTheEnd) {
  TMemoryStream s({0x00, 0x00, 0x01, 0x2E, 0xAB, 0xCD});
  EXPECT_EQ(ReadBigEndian32(s), 302u);
  EXPECT_EQ(ReadBigEndian32(s), 0xABCD0000u);
  EXPECT_EQ(ReadByteValue(s), 0);
}

TEST(ReadingHelpers, Id3v2TagSize) {
  struct Case {
    std::vector<uint8_t> bytes;
    uint32_t size;
  } cases[] = {
      {{'I', 'D', '3', 3, 0, 0, 0x00, 0x00, 0x03, 0x42}, 450},
      {{'I', 'D', '3', 4, 0, 0, 0x01, 0x00, 0x00, 0x00}, 2097152},
      {{'I', 'D', '3', 3, 0, 0, 0x7F, 0x7F, 0x7F, 0x7F}, 0x0FFFFFFF},
      // Size bytes with the top bit set are added, not or-ed: 3·2⁷ + 0xC2 = 578, not 450.
      {{'I', 'D', '3', 3, 0, 0, 0x00, 0x00, 0x03, 0xC2}, 578},
      {{'I', 'D', '3', 3, 0, 0, 0x80, 0x80, 0x80, 0x80},
       0x80 * ((1u << 21) + (1u << 14) + (1u << 7) + 1)},
      {{'I', 'D', '4', 3, 0, 0, 0x00, 0x00, 0x03, 0x42}, 0},
      {{'I', 'D'}, 0},
  };
  for (const auto& c : cases) {
    TMemoryStream s(c.bytes);
    EXPECT_EQ(GetID3v2TagSize(s, 0), c.size);
  }
}

TEST(ReadingHelpers, Id3v1TrailerIsFoundOnlyWhereItCanBe) {
  std::vector<uint8_t> file(600, 0x55);
  TMemoryStream plain(file);
  EXPECT_EQ(GetID3v1TagOffset(plain), 0);
  auto tagged = file;
  const auto trailer = Bytes("TAG");
  tagged.insert(tagged.end(), trailer.begin(), trailer.end());
  tagged.resize(tagged.size() + 125, 0);
  TMemoryStream withTrailer(tagged);
  EXPECT_EQ(GetID3v1TagOffset(withTrailer), -128);
  // Too short to hold a trailer: no seek before the start.
  TMemoryStream tiny(Bytes("TAG"));
  EXPECT_EQ(GetID3v1TagOffset(tiny), 0);
  TMemoryStream empty;
  EXPECT_EQ(GetID3v1TagOffset(empty), 0);
}

// Two entries: "ab" (10 bytes) and "c" (20). The index (33 bytes) starts at 460:
// count at 467, split points at 472, 479 and 485, closing zeros at 489..492; the
// entries at 493 and 503; the closing byte at 523, in a file of 524 bytes.
TEST(CheckIndex, SaysWhatDoesNotAddUp) {
  // Both open with an ID3v2 tag, as MP3 files may.
  const auto ab = Bytes("ID3\x03\0\0\0\0\0\0"s);
  auto c = Bytes("ID3\x03\0\0\0\0\0\x0A"s);
  c.resize(20);
  const auto sound = testing::ExpectedWrappedFile({{"ab", ab}, {"c", c}});
  ASSERT_EQ(sound.size(), 524u);
  using F = IndexFault;
  // The older form: flag 0, no CRC field, the split points 4 less.
  static const auto WithoutCrc = [](std::vector<uint8_t>& f) {
    f.erase(f.begin() + 468, f.begin() + 472);
    f[466] = 0;
    for (const size_t at : {468, 475, 481}) f[at + 3] -= 4;
  };
  struct Case {
    const char* what;
    std::function<void(std::vector<uint8_t>&)> damage;
    TIndexCheck expected;
  } cases[] = {
      {"sound", [](auto&) {}, {}},
      {"with an ID3v1 trailer",
       [](auto& f) {
         f.insert(f.end(), {'T', 'A', 'G'});
         f.resize(f.size() + 125);
       },
       {}},
      {"without a CRC field", WithoutCrc, {}},
      // There nothing but the audio guards the split points between entries.
      {"without a CRC field, entry 2 moved",
       [](auto& f) {
         WithoutCrc(f);
         f[478] ^= 1;
       },
       {F::NoAudioAtEntry, 2, 0, 498}},
      // Unless the first entry starts as no MP3 file does: then it cannot be told.
      {"without a CRC field, entry 2 moved, other bytes",
       [](auto& f) {
         WithoutCrc(f);
         f[478] ^= 1;
         f[489] = 0x11;
       },
       {}},
      {"count lowered", [](auto& f) { f[467] = 1; }, {F::LengthDiffers, 0, 493, 487}},
      {"count raised", [](auto& f) { f[467] = 3; }, {F::LengthDiffers, 0, 493, 498}},
      {"count far too high", [](auto& f) { f[467] = 200; }, {F::NamesPastEnd, 0, 493, 524}},
      {"flag cleared", [](auto& f) { f[466] = 0; }, {F::FlagWrong, 0, 0, 466}},
      {"flag set in the older form",
       [](auto& f) {
         WithoutCrc(f);
         f[466] = 1;
       },
       {F::FlagWrong, 1, 0, 466}},
      {"a closing zero changed", [](auto& f) { f[490] = 1; }, {F::NotClosed, 0, 0, 489}},
      {"a split point goes back", [](auto& f) { f[482] = 5; }, {F::GoesBack, 1, 465, 493}},
      {"cut short", [](auto& f) { f.resize(520); }, {F::CutShort, 0, 524, 520}},
      {"cut inside the index", [](auto& f) { f.resize(480); }, {F::CutInIndex, 0, 0, 480}},
      {"a byte added", [](auto& f) { f.push_back(0); }, {F::FileGoesOn, 0, 524, 525}},
      {"no closing zero", [](auto& f) { f.back() = 1; }, {F::NoClosingZero, 0, 0, 523}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto bytes = sound;
    c.damage(bytes);
    TMemoryStream stream(bytes);
    const TIndexCheck got = CheckIndex(stream, 460);
    EXPECT_EQ(got.Fault, c.expected.Fault);
    EXPECT_EQ(got.Entry, c.expected.Entry);
    EXPECT_EQ(got.Said, c.expected.Said);
    EXPECT_EQ(got.Found, c.expected.Found);
  }
}

TEST(ReadingHelpers, FindWrapMarker) {
  struct Case {
    std::string bytes;
    bool found;
    int64_t after;
  } cases[] = {
      {"WRAP", true, 4},     {"xxWRAPyy", true, 6},
      {"WWRAP", false, 0},    // the second W ends the first attempt and is consumed
      {"WWWRAP", true, 6},    // the third W starts a fresh attempt
      {"WRWRAP", false, 0},   // "W" consumed by the failed second comparison
      {"WRAWRAP", false, 0},  // the fourth byte, W, is consumed by the failed match
      {"", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    TMemoryStream s(Bytes(c.bytes));
    EXPECT_EQ(FindWrapMarker(s), c.found);
    if (c.found) {
      EXPECT_EQ(s.Position(), c.after);
    }
  }
}

TEST(ReadingHelpers, FindWrapMarkerStartsAtTheTagSizeAndGivesUpAfterItsLimit) {
  // A wrapped file's header: the search starts at 450 and meets the marker at 460.
  std::vector<uint8_t> file(HeaderTemplate.begin(), HeaderTemplate.begin() + 460);
  const auto marker = Bytes("WRAP");
  file.insert(file.end(), marker.begin(), marker.end());
  TMemoryStream wrapped(file);
  EXPECT_TRUE(FindWrapMarker(wrapped));
  EXPECT_EQ(wrapped.Position(), 464);

  // 16,385 attempts of one byte each: a marker just past them is not found.
  std::vector<uint8_t> far(16385, 'x');
  far.insert(far.end(), marker.begin(), marker.end());
  TMemoryStream tooFar(far);
  EXPECT_FALSE(FindWrapMarker(tooFar));
  std::vector<uint8_t> near(16384, 'x');
  near.insert(near.end(), marker.begin(), marker.end());
  TMemoryStream justInReach(near);
  EXPECT_TRUE(FindWrapMarker(justInReach));
}

TEST(CheckStoredCrc, LeavesOutAnId3v1TrailerAndReportsEachChunk) {
  const auto file = testing::ExpectedWrappedFile({{"a", testing::Pattern(20000, 1)}});
  TMemoryStream s(file);
  std::vector<std::pair<int64_t, int64_t>> chunks;
  auto record = [&](int64_t pos, int64_t end) {
    chunks.emplace_back(pos, end);
    return true;
  };
  const uint32_t stored = BE32(&file[468]);
  EXPECT_EQ(CheckStoredCrc(s, stored, 472, record), CrcCheck::Match);
  ASSERT_EQ(chunks.size(), 3u);
  EXPECT_EQ(chunks[0], std::make_pair(int64_t{472 + 8192}, int64_t(file.size())));
  EXPECT_EQ(chunks.back().first, int64_t(file.size()));

  auto tagged = file;
  tagged.insert(tagged.end(), {'T', 'A', 'G'});
  tagged.resize(tagged.size() + 125, 0x20);
  TMemoryStream withTrailer(tagged);
  EXPECT_EQ(CheckStoredCrc(withTrailer, stored, 472, nullptr), CrcCheck::Match);

  auto damaged = file;
  damaged[5000] ^= 1;
  TMemoryStream bad(damaged);
  EXPECT_EQ(CheckStoredCrc(bad, stored, 472, nullptr), CrcCheck::Mismatch);

  TMemoryStream stopped(file);
  EXPECT_EQ(CheckStoredCrc(stopped, stored, 472, [](int64_t, int64_t) { return false; }),
            CrcCheck::Stopped);
}

// The check reads in blocks of 16 chunks but still folds and reports chunk by
// chunk: lengths around the chunk, the block and a file stream's read buffer,
// from memory and from a file.
TEST(CheckStoredCrc, EveryLengthAroundChunksAndBlocksFromMemoryAndFromAFile) {
  testing::TempDir dir;
  for (const size_t audio : {size_t{0}, size_t{1}, size_t{8191 - 40}, size_t{8192 - 40},
                             size_t{65536}, size_t{131071 - 40}, size_t{131072 - 40},
                             size_t{131073 - 40}, size_t{3 * 131072 + 5}, size_t{(3 << 20) + 9}}) {
    SCOPED_TRACE(audio);
    const auto file = testing::ExpectedWrappedFile({{"a", testing::Pattern(audio, 3)}});
    const uint32_t stored = BE32(&file[468]);
    const int64_t end = static_cast<int64_t>(file.size());
    std::vector<int64_t> expected;
    for (int64_t pos = 472; pos < end;)
      expected.push_back(pos = std::min<int64_t>(pos + 8192, end));
    testing::WriteFile(dir / "w.mp3", file);
    TMemoryStream memory(file);
    TFileStream onDisk(dir.str("w.mp3"), TFileStream::Mode::OpenRead);
    for (TStream* s : {static_cast<TStream*>(&memory), static_cast<TStream*>(&onDisk)}) {
      std::vector<int64_t> reported;
      EXPECT_EQ(CheckStoredCrc(*s, stored, 472,
                               [&](int64_t pos, int64_t e) {
                                 EXPECT_EQ(e, end);
                                 reported.push_back(pos);
                                 return true;
                               }),
                CrcCheck::Match);
      EXPECT_EQ(reported, expected);
      EXPECT_EQ(CheckStoredCrc(*s, stored ^ 1, 472, nullptr), CrcCheck::Mismatch);
    }
  }
}

// A file that shrinks while it is checked is a read error, not a verdict: also
// one long enough to be read ahead on another thread.
TEST(CheckStoredCrc, AFileCutShortMidCheckRaises) {
  testing::TempDir dir;
  for (const size_t audio : {size_t{300000}, size_t{6 << 20}}) {
    SCOPED_TRACE(audio);
    const auto file = testing::ExpectedWrappedFile({{"a", testing::Pattern(audio, 4)}});
    testing::WriteFile(dir / "w.mp3", file);
    TFileStream s(dir.str("w.mp3"), TFileStream::Mode::OpenRead);
    bool cut = false;
    EXPECT_THROW(CheckStoredCrc(s, BE32(&file[468]), 472,
                                [&](int64_t, int64_t) {
                                  if (!cut)
                                    std::filesystem::resize_file(dir / "w.mp3", audio * 2 / 3);
                                  cut = true;
                                  return true;
                                }),
                 EReadError);
  }
}

// A file large enough to be read as two halves at once, with an ID3v1 trailer the
// check leaves out: the same verdicts as one pass, damage found in either half,
// progress rising to the end on the calling thread, a stop at any moment, and a
// file cut short after it was opened raising the read error.
TEST(CheckStoredCrc, ALargeFileReadInTwoHalvesAtOnce) {
  testing::TempDir dir;
  auto file = testing::ExpectedWrappedFile({{"a", testing::Pattern((12 << 20) + 5, 5)}});
  const uint32_t stored = BE32(&file[468]);
  const auto end = static_cast<int64_t>(file.size());
  ASSERT_GE(end - 472, TStream::kTwoLaneMinimum);
  file.insert(file.end(), {'T', 'A', 'G'});
  file.resize(file.size() + 125, 0x20);
  testing::WriteFile(dir / "w.mp3", file);
  {
    TFileStream s(dir.str("w.mp3"), TFileStream::Mode::OpenRead);
    std::vector<int64_t> reported;
    const auto caller = std::this_thread::get_id();
    EXPECT_EQ(CheckStoredCrc(s, stored, 472,
                             [&](int64_t pos, int64_t e) {
                               EXPECT_EQ(e, end);
                               EXPECT_EQ(std::this_thread::get_id(), caller);
                               reported.push_back(pos);
                               return true;
                             }),
              CrcCheck::Match);
    ASSERT_FALSE(reported.empty());
    EXPECT_TRUE(std::is_sorted(reported.begin(), reported.end()));
    EXPECT_EQ(std::adjacent_find(reported.begin(), reported.end()), reported.end());
    EXPECT_GT(reported.front(), 472);
    EXPECT_EQ(reported.back(), end);
    EXPECT_EQ(CheckStoredCrc(s, stored ^ 1, 472, nullptr), CrcCheck::Mismatch);
  }
  // Stopped by the first report, and by the first one past the middle (lane 0's
  // last chunks or the wait for lane 1).
  for (const int64_t stopFrom : {int64_t{0}, end / 2}) {
    TFileStream s(dir.str("w.mp3"), TFileStream::Mode::OpenRead);
    int64_t last = 0;
    EXPECT_EQ(CheckStoredCrc(s, stored, 472,
                             [&](int64_t pos, int64_t) {
                               last = pos;
                               return pos < stopFrom;
                             }),
              CrcCheck::Stopped);
    EXPECT_LT(last, end);
  }
  for (const int64_t at : {end / 4, end * 3 / 4}) {
    SCOPED_TRACE(at);
    file[static_cast<size_t>(at)] ^= 0x40;
    testing::WriteFile(dir / "w.mp3", file);
    TFileStream s(dir.str("w.mp3"), TFileStream::Mode::OpenRead);
    EXPECT_EQ(CheckStoredCrc(s, stored, 472, nullptr), CrcCheck::Mismatch);
    file[static_cast<size_t>(at)] ^= 0x40;
  }
  testing::WriteFile(dir / "w.mp3", file);
  TFileStream s(dir.str("w.mp3"), TFileStream::Mode::OpenRead);
  std::filesystem::resize_file(dir / "w.mp3", static_cast<uintmax_t>(end * 3 / 4));
  EXPECT_THROW(CheckStoredCrc(s, stored, 472, nullptr), EReadError);
}

}  // namespace
}  // namespace quillop
