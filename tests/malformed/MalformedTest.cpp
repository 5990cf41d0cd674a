// Malformed destinations: three valid wrapped files cut at every length and with
// every header and index byte changed, plus damaged counts, split points and names.
// Each variant is listed, checked and extended by a real join: none may crash,
// hang or eat memory, the three must agree with each other, and a refused
// extension leaves the file exactly as it was, with no temporary file beside it.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#ifdef _WIN32
// psapi.h needs windows.h before it.
// clang-format off
#include <windows.h>
#include <psapi.h>
// clang-format on
#else
#include <sys/resource.h>
#endif

#include "engine/MP3WrapInfo.h"
#include "engine/MP3WrapThread.h"
#include "engine/Types.h"
#include "format/CRC.h"
#include "format/MpegAudio.h"
#include "format/Wrap.h"
#include "platform/Stream.h"
#include "support/Emulation.h"
#include "support/TempDir.h"
#include "support/WrapFixture.h"

namespace quillop {
namespace {

using testing::Entry;
using testing::FixCrc;
using testing::Pattern;
using testing::PutBE32;
using Bytes = std::vector<uint8_t>;

// The process's peak resident memory so far, in KiB.
int64_t PeakMemoryKiB() {
#ifdef _WIN32
  PROCESS_MEMORY_COUNTERS counters{};
  GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters);
  return static_cast<int64_t>(counters.PeakWorkingSetSize / 1024);
#else
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;  // KiB on Linux
#endif
}

#if defined(__SANITIZE_THREAD__)
constexpr bool ThreadSanitized = true;
#elif defined(__has_feature)
constexpr bool ThreadSanitized = __has_feature(thread_sanitizer);
#else
constexpr bool ThreadSanitized = false;
#endif
#if defined(__SANITIZE_ADDRESS__)
constexpr bool AddressSanitized = true;
#elif defined(__has_feature)
constexpr bool AddressSanitized = __has_feature(address_sanitizer);
#else
constexpr bool AddressSanitized = false;
#endif
constexpr bool Sanitized() { return ThreadSanitized || AddressSanitized; }

// A valid wrapped file and where its index keeps its fields.
struct Shape {
  const char* name = "";
  Bytes bytes;
  bool crc = true;
  size_t trailer = 0;               // bytes of an ID3v1 trailer after the closing 0x00
  size_t indexEnd = 0;              // file offset of the first audio byte
  std::vector<size_t> splitPoints;  // file offsets of split points 0..N
  std::vector<size_t> nameEnds;     // file offsets of each name's 0x00
};

void Locate(Shape& s, const std::vector<Entry>& entries) {
  size_t at = HeaderSize + (s.crc ? 12 : 8);
  for (size_t j = 0; j <= entries.size(); ++j) {
    s.splitPoints.push_back(at);
    at += 4;
    if (j == entries.size()) break;
    at += entries[j].name.size();
    s.nameEnds.push_back(at++);
  }
  s.indexEnd = at + 4;
}

Shape OneEntry() {
  const std::vector<Entry> entries = {{"C:\\music\\a.mp3", Pattern(60, 1)}};
  Shape s;
  s.name = "one entry, CRC";
  s.bytes = testing::ExpectedWrappedFile(entries);
  Locate(s, entries);
  return s;
}

Shape ThreeEntriesWithTrailer() {
  const std::vector<Entry> entries = {
      {"/home/u/x.mp3", Pattern(50, 2)}, {"y.mp3", Pattern(20, 3)}, {"z", Pattern(1, 4)}};
  Shape s;
  s.name = "three entries, CRC, ID3v1 trailer";
  s.bytes = testing::ExpectedWrappedFile(entries);
  s.bytes.insert(s.bytes.end(), {'T', 'A', 'G'});
  const Bytes title = Pattern(125, 5);
  s.bytes.insert(s.bytes.end(), title.begin(), title.end());
  s.trailer = 128;
  Locate(s, entries);
  return s;
}

// The older layout the writer never makes: CRC flag 0, no CRC field.
Shape TwoEntriesWithoutCrc() {
  const std::vector<Entry> entries = {{"C:\\a.mp3", Pattern(30, 6)}, {"C:\\b.mp3", Pattern(40, 7)}};
  Bytes file = testing::ExpectedWrappedFile(entries);
  file.resize(HeaderSize + 8);
  file[HeaderSize + 6] = 0;
  uint32_t split = 16 + 2 * 4;
  for (const auto& e : entries) split += static_cast<uint32_t>(e.name.size() + 1);
  PutBE32(file, split);
  for (const auto& e : entries) {
    file.insert(file.end(), e.name.begin(), e.name.end());
    file.push_back(0);
    split += static_cast<uint32_t>(e.data.size());
    PutBE32(file, split);
  }
  PutBE32(file, 0);
  for (const auto& e : entries) file.insert(file.end(), e.data.begin(), e.data.end());
  file.push_back(0);
  Shape s;
  s.name = "two entries, no CRC field";
  s.bytes = file;
  s.crc = false;
  Locate(s, entries);
  return s;
}

struct Variant {
  std::string what;
  Bytes bytes;
  bool sweep = false;  // one of the cuts and byte changes, which come by the thousand
};

// Every variant of a shape, each distinct and different from the shape itself.
std::vector<Variant> Variants(const Shape& s) {
  std::vector<Variant> out;
  std::set<Bytes> seen = {s.bytes};
  auto add = [&](std::string what, Bytes bytes, bool sweep = false) {
    if (seen.insert(bytes).second) out.push_back({std::move(what), std::move(bytes), sweep});
  };
  // A stored CRC made to match again, so that the reading goes on past the check.
  auto fixed = [&](Bytes b, size_t trailer) {
    if (s.crc && b.size() > CrcStartOffset + trailer) FixCrc(b, trailer);
    return b;
  };
  const size_t size = s.bytes.size();
  auto put = [](Bytes& b, size_t at, uint32_t v) {
    for (int k = 0; k < 4; ++k) b[at + k] = static_cast<uint8_t>(v >> (24 - 8 * k));
  };
  auto get = [](const Bytes& b, size_t at) {
    uint32_t v = 0;
    for (int k = 0; k < 4; ++k) v = (v << 8) | b[at + k];
    return v;
  };
  for (uint8_t count : {uint8_t{0}, uint8_t{255}}) {
    Bytes b = s.bytes;
    b[HeaderSize + 7] = count;
    add("count " + std::to_string(count), fixed(b, s.trailer));
  }
  const uint32_t endOfFile = static_cast<uint32_t>(size - HeaderSize);  // index-relative
  for (size_t j = 0; j < s.splitPoints.size(); ++j) {
    const std::string sp = "split point " + std::to_string(j);
    for (uint32_t value : {endOfFile, endOfFile + 1, static_cast<uint32_t>(size),
                           static_cast<uint32_t>(size + 1), 0xFFFFFFFFu, 0u}) {
      Bytes b = s.bytes;
      put(b, s.splitPoints[j], value);
      add(sp + " = " + std::to_string(value), fixed(b, s.trailer));
    }
    if (j > 0) {
      Bytes b = s.bytes;
      put(b, s.splitPoints[j], get(b, s.splitPoints[j - 1]) - 1);
      add(sp + " below the one before", fixed(b, s.trailer));
    }
  }
  Bytes allNamesOpen = s.bytes;
  for (size_t j = 0; j < s.nameEnds.size(); ++j) {
    Bytes b = s.bytes;
    b[s.nameEnds[j]] = 'x';
    allNamesOpen[s.nameEnds[j]] = 'x';
    add("name " + std::to_string(j) + " without its 0x00", fixed(b, s.trailer));
  }
  add("no name with its 0x00", fixed(allNamesOpen, s.trailer));
  // The sweeps come last: a change they share with one of the cases above counts as that case.
  for (size_t n = 0; n < size; ++n) {
    const Bytes cut(s.bytes.begin(), s.bytes.begin() + static_cast<ptrdiff_t>(n));
    add("cut at " + std::to_string(n), cut, true);
    add("cut at " + std::to_string(n) + ", CRC fixed", fixed(cut, 0), true);
  }
  for (size_t at = 0; at < s.indexEnd; ++at) {
    const uint8_t was = s.bytes[at];
    for (uint8_t value : {uint8_t{0x00}, uint8_t{0xFF}, uint8_t(was + 1), uint8_t(was - 1)}) {
      Bytes b = s.bytes;
      b[at] = value;
      const std::string what = "byte " + std::to_string(at) + " = " + std::to_string(value);
      add(what, b, true);
      if (at >= CrcStartOffset) add(what + ", CRC fixed", fixed(b, s.trailer), true);
    }
  }
  return out;
}

const char* StatusName(uint32_t status) {
  switch (status) {
    case StatusOk:
      return "extended";
    case StatusBadCrc:
      return "bad CRC";
    case StatusFileEmpty:
      return "empty";
    case StatusNotWrapped:
      return "not wrapped";
    case StatusVersionTooNew:
      return "newer version";
    case StatusTooManyFiles:
      return "too many files";
    default:
      return "other";
  }
}

// Lists a file; the reader never fails on content, only on I/O.
TMP3WrapInfo List(const String& path) {
  TMP3WrapInfo info;
  info.SetFileName(path);
  info.GetWrapInfo();
  return info;
}

// The check the command-line tool's `check` makes after listing.
CrcCheck Check(const String& path, const TMP3WrapInfo& info) {
  TFileStream stream(path, TFileStream::Mode::OpenRead);
  return CheckStoredCrc(stream, info.StoredCrc(), info.CrcStart(), {});
}

class ScratchTest : public ::testing::Test {
 protected:
  // Thousands of small files are written: keep them in memory where the system can.
  static void SetUpTestSuite() {
#ifndef _WIN32
    std::error_code ec;
    if (std::filesystem::is_directory("/dev/shm", ec)) setenv("TMPDIR", "/dev/shm", 1);
#endif
  }

  std::vector<std::string> Others() const {
    std::vector<std::string> names = dir.Entries();
    names.erase(
        std::remove_if(names.begin(), names.end(),
                       [](const std::string& n) { return n == "dest.mp3" || n == "src.mp3"; }),
        names.end());
    return names;
  }

  testing::TempDir dir;
};

class MalformedTest : public ScratchTest, public ::testing::WithParamInterface<int> {};

Shape ShapeNumber(int n) {
  switch (n) {
    case 0:
      return OneEntry();
    case 1:
      return ThreeEntriesWithTrailer();
    default:
      return TwoEntriesWithoutCrc();
  }
}

TEST_P(MalformedTest, EveryVariantIsListedCheckedAndExtendedSafely) {
  const Shape shape = ShapeNumber(GetParam());
  std::vector<Variant> variants = Variants(shape);
  // The shape itself goes first: it must list, check and extend.
  variants.insert(variants.begin(), {"the valid file", shape.bytes});
  // Of the cuts and byte changes, a spread of one in `stride` runs (every other case
  // always does) where each join costs far more: under Wine, whose file operations
  // are slow, and under ThreadSanitizer, for which every variant is the same two
  // threads. QUILLOP_LONG=1 runs them all everywhere.
  const bool full = std::getenv("QUILLOP_LONG") != nullptr;
#ifdef _WIN32
  const size_t stride = full ? 1 : 16;
#else
  const size_t stride = full || !ThreadSanitized ? 1 : 4;
#endif

  const Bytes sourceBytes = Pattern(7, 99);
  const String dest = dir.str("dest.mp3"), source = dir.str("src.mp3");
  testing::WriteFile(dir / "src.mp3", sourceBytes);
  const TStringList sources = {source};

  std::map<std::string, int> outcomes;
  double worstMs = 0;
  std::string worstWhat;
  size_t run = 0;
  const int64_t memoryBefore = PeakMemoryKiB();
  size_t sweeps = 0;
  for (size_t v = 0; v < variants.size(); ++v) {
    const Variant& variant = variants[v];
    if (variant.sweep && sweeps++ % stride != 0) continue;
    SCOPED_TRACE(variant.what);
    ++run;
    testing::WriteFile(dir / "dest.mp3", variant.bytes);
    const auto start = std::chrono::steady_clock::now();

    const TMP3WrapInfo before = List(dest);
    const uint32_t listed = before.CompletedStatus();
    ASSERT_TRUE(listed == StatusOk || listed == StatusFileEmpty || listed == StatusNotWrapped ||
                listed == StatusVersionTooNew)
        << std::hex << listed;
    const bool checkable = listed == StatusOk && before.HasCrc();
    const CrcCheck checked = checkable ? Check(dest, before) : CrcCheck::Match;

    TMP3WrapperThread worker(true);
    worker.Wrap(dest, sources);
    worker.Start();
    worker.WaitFor();
    const uint32_t status = worker.CompletedStatus();

    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    if (ms > worstMs) worstMs = ms, worstWhat = variant.what;
    ++outcomes[StatusName(status)];

    // The three readings agree: what the lister refuses, the join refuses alike,
    // and a file that fails the check is never extended.
    if (listed != StatusOk) {
      EXPECT_EQ(status, listed);
    }
    if (checked == CrcCheck::Mismatch) {
      EXPECT_EQ(status, StatusBadCrc);
    }
    if (v == 0) {
      EXPECT_EQ(status, StatusOk);
    }
    EXPECT_TRUE(Others().empty()) << "left behind: " << Others().front();

    if (status != StatusOk) {
      EXPECT_TRUE(status == StatusBadCrc || status == StatusFileEmpty ||
                  status == StatusNotWrapped || status == StatusVersionTooNew ||
                  status == StatusTooManyFiles)
          << std::hex << status;
      EXPECT_EQ(worker.ProblemFile(), dest);
      EXPECT_TRUE(testing::ReadFile(dir / "dest.mp3") == variant.bytes) << "a refused file changed";
      continue;
    }
    // Extended: a sound wrapped file of the old entries, unchanged, then the source.
    const Bytes result = testing::ReadFile(dir / "dest.mp3");
    const TMP3WrapInfo after = List(dest);
    ASSERT_EQ(after.CompletedStatus(), StatusOk);
    ASSERT_TRUE(after.HasCrc());
    EXPECT_EQ(Check(dest, after), CrcCheck::Match);
    ASSERT_EQ(listed, StatusOk);
    ASSERT_EQ(after.FilesCount(), before.FilesCount() + 1);
    for (int j = 0; j < after.FilesCount(); ++j) {
      const TMP3FileRecord& got = after.Files(j);
      const bool isNew = j == before.FilesCount();
      const Bytes& from = isNew ? sourceBytes : variant.bytes;
      const int64_t at = isNew ? 0 : before.Files(j).FileOffset;
      EXPECT_EQ(got.FileName, isNew ? source : before.Files(j).FileName);
      ASSERT_EQ(got.FileSize, isNew ? sourceBytes.size() : before.Files(j).FileSize);
      ASSERT_LE(at + got.FileSize, static_cast<int64_t>(from.size()));
      ASSERT_LE(got.FileOffset + got.FileSize, static_cast<int64_t>(result.size()));
      EXPECT_TRUE(std::equal(result.begin() + got.FileOffset,
                             result.begin() + got.FileOffset + got.FileSize, from.begin() + at))
          << "entry " << j;
    }
  }
  const int64_t memoryGrowth = PeakMemoryKiB() - memoryBefore;

  std::string tally;
  for (const auto& [what, n] : outcomes) tally += " " + what + " " + std::to_string(n) + ";";
  std::printf(
      "[ figures  ] %s: %zu variants (%zu run), worst %.1f ms (%s), peak memory %lld KiB "
      "(+%lld KiB over the table);%s\n",
      shape.name, variants.size(), run, worstMs, worstWhat.c_str(),
      static_cast<long long>(PeakMemoryKiB()), static_cast<long long>(memoryGrowth), tally.c_str());
  RecordProperty("variants", static_cast<int>(run));
  // Generous bounds: a variant must not take seconds nor make the process grow by
  // more than a few buffers (sanitizers keep freed memory in quarantine).
  EXPECT_LT(worstMs, 5000.0) << worstWhat;
  // Under an emulator the peak is the emulator's, which keeps memory for every thread
  // that ever ran (support/Emulation.h).
  if (const std::string emulator = testing::EmulatorRunningThisProgram(); emulator.empty())
    EXPECT_LT(memoryGrowth, Sanitized() ? 512 * 1024 : 32 * 1024);
  else
    std::printf("[ skipped  ] the peak-memory bound: the process runs under %s\n",
                emulator.c_str());
  EXPECT_GT(outcomes["extended"], 1) << "damage the readers accept must still be extended";
}

INSTANTIATE_TEST_SUITE_P(Shapes, MalformedTest, ::testing::Values(0, 1, 2),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return std::string(info.param == 0   ? "OneEntryCrc"
                                              : info.param == 1 ? "ThreeEntriesCrcId3v1"
                                                                : "TwoEntriesNoCrc");
                         });

// A forged file whose index claims to run through the whole file, with a name that
// never ends and a CRC that matches: what the readers keep must follow the index's
// sensible size, not the file's.
TEST_F(ScratchTest, AnIndexAsLongAsTheFileCostsNoMoreMemoryThanAnIndex) {
  constexpr uint32_t size = 32u << 20;
  const std::filesystem::path path = dir / "dest.mp3";
  auto contents = [](uint8_t* chunk, size_t at, size_t n) {
    std::fill(chunk, chunk + n, 'n');
    if (at == 0) {
      std::copy(HeaderTemplate.begin(), HeaderTemplate.begin() + HeaderSize, chunk);
      const uint8_t head[] = {'W', 'R', 'A', 'P', '0', '5', 1, 1, 0, 0, 0, 0};
      std::copy(std::begin(head), std::end(head), chunk + HeaderSize);
      for (int k = 0; k < 4; ++k)
        chunk[CrcStartOffset + k] = static_cast<uint8_t>((size - HeaderSize) >> (24 - 8 * k));
    }
  };
  constexpr size_t chunkSize = 1 << 20;
  std::vector<uint8_t> chunk(chunkSize);
  uint32_t crc = 0xFFFFFFFF;
  {
    std::ofstream out(path, std::ios::binary);
    for (size_t at = 0; at < size; at += chunkSize) {
      contents(chunk.data(), at, chunkSize);
      const size_t skip = at == 0 ? CrcStartOffset : 0;
      crc = Crc32Update(crc, chunk.data() + skip, chunkSize - skip);
      out.write(reinterpret_cast<const char*>(chunk.data()), chunkSize);
    }
    crc = ~crc;
    out.seekp(CrcFieldOffset);
    for (int k = 0; k < 4; ++k) out.put(static_cast<char>(crc >> (24 - 8 * k)));
  }
  const String dest = dir.str("dest.mp3"), source = dir.str("src.mp3");
  testing::WriteFile(dir / "src.mp3", Pattern(7, 1));

  const int64_t memoryBefore = PeakMemoryKiB();
  const TMP3WrapInfo info = List(dest);
  ASSERT_EQ(info.CompletedStatus(), StatusOk);
  ASSERT_EQ(info.FilesCount(), 1);
  EXPECT_EQ(info.Files(0).FileName.size(), MaxNameLength);
  EXPECT_EQ(Check(dest, info), CrcCheck::Match);
  TMP3WrapperThread worker(true);
  const TStringList sources = {source};
  worker.Wrap(dest, sources);
  worker.Start();
  worker.WaitFor();
  const int64_t memoryGrowth = PeakMemoryKiB() - memoryBefore;
  std::printf("[ figures  ] index claiming %u bytes: peak memory +%lld KiB\n", size,
              static_cast<long long>(memoryGrowth));
  EXPECT_EQ(worker.CompletedStatus(), StatusBadCrc);
  // Believing the index costs 100 MiB and more; sanitizers add shadow memory for
  // the stream buffers the readers go through.
  EXPECT_LT(memoryGrowth, (Sanitized() ? 32 : 8) * 1024) << "a 32 MiB index was believed";

  // Left as it was, byte for byte, and nothing beside it.
  std::ifstream in(path, std::ios::binary);
  std::vector<uint8_t> expected(chunkSize), got(chunkSize);
  for (size_t at = 0; at < size; at += chunkSize) {
    contents(expected.data(), at, chunkSize);
    if (at == 0)
      for (int k = 0; k < 4; ++k) expected[CrcFieldOffset + k] = uint8_t(crc >> (24 - 8 * k));
    in.read(reinterpret_cast<char*>(got.data()), chunkSize);
    ASSERT_EQ(in.gcount(), static_cast<std::streamsize>(chunkSize));
    ASSERT_TRUE(got == expected) << "changed within " << at << "+1 MiB";
  }
  EXPECT_EQ(in.peek(), EOF);
  EXPECT_TRUE(Others().empty());
}

// Hostile audio: 16 MiB made to cost the audio reader most, fed in 64 KiB pieces as a
// listing reads a file. It keeps only the few bytes a pending decision needs, so its
// memory stays that of one piece whatever the bytes are.
TEST(HostileAudio, CostsTheReaderNoMoreMemoryThanAPiece) {
  constexpr size_t piece = 64 << 10;
  constexpr uint64_t size = 16ull << 20;
  // Two of the longest frames and a broken third header, their bodies full of headers:
  // every block needs the longest look ahead before it is refused.
  auto nearChains = [](uint64_t at) -> uint8_t {
    constexpr uint64_t block = 2 * audio::MaxFrameLength + 6;
    const uint64_t o = at % block;
    static constexpr uint8_t header[4] = {0xFF, 0xE5, 0xEA, 0x00};  // 2881 bytes
    return o >= 2 * audio::MaxFrameLength ? 0 : header[o % audio::MaxFrameLength % 4];
  };
  // Real frames with every fourth header broken: endless runs of three to keep apart.
  auto brokenRuns = [](uint64_t at) -> uint8_t {
    static constexpr uint8_t header[4] = {0xFF, 0xFB, 0x90, 0x44};  // 417 bytes
    const uint64_t frame = at / 417, o = at % 417;
    return o < 4 ? (frame % 4 == 3 && o == 1 ? 0x00 : header[o]) : uint8_t(o);
  };
  // Tags that say they hold nothing, back to back, and sync bytes only.
  auto emptyTags = [](uint64_t at) -> uint8_t { return "ID3\x04\0\0\0\0\0\0"[at % 10]; };
  auto syncOnly = [](uint64_t) -> uint8_t { return 0xFF; };
  const struct {
    const char* name;
    uint8_t (*byte)(uint64_t);
  } cases[] = {{"near chains", +nearChains},
               {"broken runs", +brokenRuns},
               {"empty tags", +emptyTags},
               {"sync only", +syncOnly}};
  std::vector<uint8_t> buffer(piece);
  for (const auto& c : cases) {
    const int64_t memoryBefore = PeakMemoryKiB();
    const auto start = std::chrono::steady_clock::now();
    audio::TAudioScanner scanner;
    for (uint64_t at = 0; at < size; at += piece) {
      for (size_t i = 0; i < piece; ++i) buffer[i] = c.byte(at + i);
      scanner.Feed(buffer.data(), piece);
    }
    const audio::TAudioInfo info = scanner.Finish();
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const int64_t memoryGrowth = PeakMemoryKiB() - memoryBefore;
    std::printf("[ figures  ] %-12s %llu frames in %.2f s, peak memory +%lld KiB\n", c.name,
                static_cast<unsigned long long>(info.Frames), seconds,
                static_cast<long long>(memoryGrowth));
    EXPECT_LE(info.Frames * audio::MinFrameLength, size) << c.name;
    // Sanitizers add shadow memory and keep freed blocks in quarantine.
    EXPECT_LT(memoryGrowth, Sanitized() ? 8 * 1024 : 1024) << c.name;
  }
}

}  // namespace
}  // namespace quillop
