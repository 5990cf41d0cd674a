#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <thread>

#include "platform/Errors.h"
#include "platform/FileSystem.h"
#include "platform/Stream.h"
#include "support/GrowAfter.h"
#include "support/TempDir.h"

#ifndef _WIN32
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#endif

namespace quillop {
namespace {

using testing::Pattern;
using testing::ReadFile;
using testing::ScopedGrowAfter;
using testing::TempDir;
using testing::WriteFile;

constexpr size_t KiB = 1024, MiB = 1024 * 1024;

std::vector<uint8_t> ReadAll(TStream& s) {
  s.Seek(0, SeekOrigin::Begin);
  std::vector<uint8_t> bytes(static_cast<size_t>(s.Size()));
  s.ReadBuffer(bytes.data(), bytes.size());
  return bytes;
}

// Mixed operations applied to a file stream and a memory stream alike: both must
// give the same results and end up with the same bytes.
struct ModelProfile {
  const char* name;
  uint32_t seed;
  int operations;
  size_t maxChunk;  // sizes are drawn up to this, with a bias to small ones
  friend void PrintTo(const ModelProfile& p, std::ostream* os) { *os << p.name; }
};

class StreamModelTest : public ::testing::TestWithParam<ModelProfile> {};

TEST_P(StreamModelTest, FileStreamBehavesLikeMemoryStream) {
  const ModelProfile profile = GetParam();
  const ScopedGrowAfter grow(2 * MiB);  // within the 3 MiB written
  TempDir dir;
  std::mt19937 rng(profile.seed);
  auto draw = [&](size_t max) { return std::uniform_int_distribution<size_t>(0, max)(rng); };
  auto size = [&] {
    switch (draw(3)) {
      case 0:
        return draw(16);
      case 1:
        return draw(8 * KiB);
      default:
        return draw(profile.maxChunk);
    }
  };
  const std::vector<uint8_t> sourceBytes = Pattern(3 * MiB, profile.seed);
  WriteFile(dir / "source", sourceBytes);

  TFileStream file(dir.str("out"), TFileStream::Mode::CreateNew);
  TMemoryStream memory;
  TFileStream fileSource(dir.str("source"), TFileStream::Mode::OpenRead);
  TMemoryStream memorySource(sourceBytes);
  uint32_t fill = profile.seed;

  for (int step = 0; step < profile.operations; ++step) {
    SCOPED_TRACE(::testing::Message() << "step " << step);
    switch (draw(9)) {
      case 0:
      case 1: {  // write
        const std::vector<uint8_t> bytes = Pattern(size(), ++fill);
        file.Write(bytes.data(), bytes.size());
        memory.Write(bytes.data(), bytes.size());
        break;
      }
      case 2:
      case 3: {  // read
        const size_t n = size();
        std::vector<uint8_t> a(n, 0xAA), b(n, 0xAA);
        ASSERT_EQ(file.Read(a.data(), n), memory.Read(b.data(), n));
        ASSERT_EQ(a, b);
        break;
      }
      case 4: {  // seek somewhere, now and then past the end
        const auto end = memory.Size();
        const auto target = static_cast<int64_t>(draw(static_cast<size_t>(end) + 64 * KiB));
        const auto origin = static_cast<SeekOrigin>(draw(2));
        const int64_t offset = origin == SeekOrigin::Begin     ? target
                               : origin == SeekOrigin::Current ? target - memory.Position()
                                                               : target - end;
        ASSERT_EQ(file.Seek(offset, origin), memory.Seek(offset, origin));
        break;
      }
      case 5: {  // read back what was just written, as the engine does
        const size_t n = size();
        const std::vector<uint8_t> bytes = Pattern(n, ++fill);
        const int64_t before = memory.Position();
        file.Write(bytes.data(), n);
        memory.Write(bytes.data(), n);
        file.Seek(before, SeekOrigin::Begin);
        memory.Seek(before, SeekOrigin::Begin);
        std::vector<uint8_t> a(n), b(n);
        ASSERT_EQ(file.Read(a.data(), n), memory.Read(b.data(), n));
        ASSERT_EQ(a, b);
        ASSERT_EQ(a, bytes);
        break;
      }
      case 6: {  // copy from the other streams of the same content
        const auto pos = static_cast<int64_t>(draw(sourceBytes.size()));
        const auto n = static_cast<int64_t>(
            std::min<size_t>(size(), sourceBytes.size() - static_cast<size_t>(pos)));
        fileSource.Seek(pos, SeekOrigin::Begin);
        memorySource.Seek(pos, SeekOrigin::Begin);
        file.CopyFrom(fileSource, n);
        memory.CopyFrom(memorySource, n);
        ASSERT_EQ(fileSource.Position(), memorySource.Position());
        break;
      }
      case 7:
        if (draw(10) == 0) file.Sync();
        break;
      default:
        break;
    }
    ASSERT_EQ(file.Size(), memory.Size());
    ASSERT_EQ(file.Position(), memory.Position());
  }
  ASSERT_EQ(ReadAll(file), memory.Bytes());
  file.Close();
  ASSERT_EQ(ReadFile(dir / "out"), memory.Bytes());

  // The same bytes read back through a read-only stream in random pieces.
  TFileStream reader(dir.str("out"), TFileStream::Mode::OpenRead);
  ASSERT_EQ(reader.Size(), memory.Size());
  for (int step = 0; step < profile.operations / 4; ++step) {
    const auto pos = static_cast<int64_t>(draw(static_cast<size_t>(memory.Size()) + 16));
    const size_t n = size();
    reader.Seek(pos, SeekOrigin::Begin);
    memory.Seek(pos, SeekOrigin::Begin);
    std::vector<uint8_t> a(n), b(n);
    ASSERT_EQ(reader.Read(a.data(), n), memory.Read(b.data(), n));
    ASSERT_EQ(a, b);
  }
}

INSTANTIATE_TEST_SUITE_P(Profiles, StreamModelTest,
                         ::testing::Values(ModelProfile{"small", 1, 3000, 300},
                                           ModelProfile{"chunks", 2, 1500, 64 * KiB},
                                           ModelProfile{"large", 3, 300, 3 * MiB / 2},
                                           ModelProfile{"mixed", 4, 800, 600 * KiB},
                                           ModelProfile{"mixed2", 5, 800, 1200 * KiB}),
                         [](const auto& info) { return std::string(info.param.name); });

// The engine's pattern: append a chunk, seek back and read it again for the CRC,
// go on at the end; finally patch 4 bytes near the start.
TEST(FileStreamTest, ReadBackOfAppendedChunksAndFinalPatch) {
  TempDir dir;
  // Past the size at which a stream's buffers grow and a thread of its own writes them.
  const ScopedGrowAfter grow(2 * MiB);
  const std::vector<uint8_t> source = Pattern(6 * MiB + 3616, 7);
  WriteFile(dir / "source", source);
  const std::vector<uint8_t> header = Pattern(472, 8);

  TFileStream out(dir.str("out"), TFileStream::Mode::CreateNew);
  TFileStream in(dir.str("source"), TFileStream::Mode::OpenRead);
  out.Write(header.data(), header.size());
  int64_t copied = 0;
  while (copied < in.Size()) {
    const int64_t chunk = std::min<int64_t>(8192, in.Size() - copied);
    const int64_t before = out.Size();
    out.CopyFrom(in, chunk);
    out.Seek(before, SeekOrigin::Begin);
    std::vector<uint8_t> back(static_cast<size_t>(chunk));
    out.ReadBuffer(back.data(), back.size());
    ASSERT_EQ(0, std::memcmp(back.data(), source.data() + copied, back.size())) << copied;
    copied += chunk;
    // Bytes reach the OS in large blocks, not chunk by chunk: nothing before the
    // buffer is full. (Later sizes are not looked at: full buffers are written
    // on a thread of their own, and a size taken meanwhile may be any.)
    if (header.size() + static_cast<size_t>(copied) < 64 * KiB) {
      ASSERT_EQ(std::filesystem::file_size(dir / "out"), 0u) << copied;
    }
  }
  const uint8_t crc[4] = {0xDE, 0xAD, 0xBE, 0xEF};
  out.Seek(468, SeekOrigin::Begin);
  out.Write(crc, 4);
  EXPECT_EQ(out.Size(), static_cast<int64_t>(header.size() + source.size()));
  out.Close();

  std::vector<uint8_t> expected = header;
  std::memcpy(expected.data() + 468, crc, 4);
  expected.insert(expected.end(), source.begin(), source.end());
  EXPECT_EQ(ReadFile(dir / "out"), expected);
}

// A copy from a file reads ahead into the destination's buffer; the source's
// position moves by what was copied only, and bytes written over the ones read
// ahead are not taken for the source's.
TEST(FileStreamTest, CopyFromAFileReadsAheadWithoutShowingIt) {
  TempDir dir;
  const std::vector<uint8_t> source = Pattern(300 * KiB, 11);
  WriteFile(dir / "source", source);
  TFileStream out(dir.str("out"), TFileStream::Mode::CreateNew);
  TFileStream in(dir.str("source"), TFileStream::Mode::OpenRead);
  out.CopyFrom(in, 10000);
  out.CopyFrom(in, 5000);
  EXPECT_EQ(in.Position(), 15000);
  EXPECT_EQ(out.Size(), 15000);

  const uint8_t mark = static_cast<uint8_t>(source[15000] ^ 0xFF);
  out.Write(&mark, 1);
  out.Seek(15000, SeekOrigin::Begin);
  out.CopyFrom(in, 20);
  EXPECT_EQ(in.Position(), 15020);
  std::vector<uint8_t> next(100);
  in.ReadBuffer(next.data(), next.size());
  EXPECT_TRUE(std::equal(next.begin(), next.end(), source.begin() + 15020));

  out.Close();
  EXPECT_EQ(ReadFile(dir / "out"), std::vector<uint8_t>(source.begin(), source.begin() + 15020));
}

// Offsets past 2^31 and 2^32 (a 32-bit off_t, size_t or long would cut them): bytes
// written across both by a buffered write, a write straight through and a copy
// from another file come back at their offsets, and the holes read as zeros.
// The file is sparse, so this costs a few pages.
TEST(FileStreamTest, BytesAcross2And4GiBStayWhereTheyWereWritten) {
  TempDir dir;
  constexpr int64_t G2 = int64_t{1} << 31, G4 = int64_t{1} << 32;
  const std::vector<uint8_t> small = Pattern(8 * KiB, 21), large = Pattern(300 * KiB, 22),
                             copied = Pattern(20 * KiB, 23);
  WriteFile(dir / "source", copied);
  struct Piece {
    int64_t offset;
    const std::vector<uint8_t>* bytes;
  } pieces[] = {{G2 - 4 * KiB, &small}, {G4 - 100 * KiB, &large}, {G4 + 300 * KiB, &copied}};
  {
    TFileStream out(dir.str("big"), TFileStream::Mode::CreateNew);
    TFileStream in(dir.str("source"), TFileStream::Mode::OpenRead);
    out.Seek(pieces[0].offset, SeekOrigin::Begin);
    out.Write(small.data(), small.size());
    out.Seek(pieces[1].offset, SeekOrigin::Begin);
    out.Write(large.data(), large.size());
    out.Seek(pieces[2].offset, SeekOrigin::Begin);
    out.CopyFrom(in, static_cast<int64_t>(copied.size()));
    EXPECT_EQ(out.Size(), G4 + 320 * static_cast<int64_t>(KiB));
    out.Close();
  }
  EXPECT_EQ(GetPathKind(dir.str("big")), PathKind::File);
  TFileStream in(dir.str("big"), TFileStream::Mode::OpenRead);
  EXPECT_EQ(in.Size(), G4 + 320 * static_cast<int64_t>(KiB));
  for (const Piece& piece : pieces) {
    SCOPED_TRACE(piece.offset);
    // A little of the hole on either side comes along.
    std::vector<uint8_t> expected(16, 0);
    expected.insert(expected.end(), piece.bytes->begin(), piece.bytes->end());
    if (piece.offset != pieces[2].offset) expected.resize(expected.size() + 16, 0);
    std::vector<uint8_t> back(expected.size());
    EXPECT_EQ(in.Seek(piece.offset - 16, SeekOrigin::Begin), piece.offset - 16);
    in.ReadBuffer(back.data(), back.size());
    EXPECT_EQ(back, expected);
  }
  uint8_t tail[8];
  EXPECT_EQ(in.Seek(-1, SeekOrigin::End), G4 + 320 * static_cast<int64_t>(KiB) - 1);
  EXPECT_EQ(in.Read(tail, sizeof tail), 1u);
  EXPECT_EQ(tail[0], copied.back());
}

TEST(FileStreamTest, CreateNewIsExclusiveAndReadable) {
  TempDir dir;
  WriteFile(dir / "taken", {1, 2, 3});
  EXPECT_THROW(TFileStream(dir.str("taken"), TFileStream::Mode::CreateNew), EFileExists);
  EXPECT_EQ(ReadFile(dir / "taken"), (std::vector<uint8_t>{1, 2, 3}));

  TFileStream fresh(dir.str("fresh"), TFileStream::Mode::CreateNew);
  EXPECT_TRUE(std::filesystem::exists(dir / "fresh"));
  EXPECT_THROW(TFileStream(dir.str("fresh"), TFileStream::Mode::CreateNew), EFileExists);
  const uint8_t bytes[] = {9, 8, 7};
  fresh.Write(bytes, 3);
  fresh.Seek(-2, SeekOrigin::End);
  uint8_t back[2];
  fresh.ReadBuffer(back, 2);
  EXPECT_EQ(back[0], 8);
  EXPECT_EQ(back[1], 7);
}

TEST(FileStreamTest, OpenAndCreateFailures) {
  TempDir dir;
  std::filesystem::create_directory(dir / "folder");
  try {
    TFileStream(dir.str("missing/new"), TFileStream::Mode::CreateNew);
    ADD_FAILURE() << "created a file in a missing folder";
  } catch (const EFileExists&) {
    ADD_FAILURE() << "a missing folder is not a taken name";
  } catch (const EFCreateError&) {
  }
  EXPECT_THROW(TFileStream(dir.str("missing"), TFileStream::Mode::OpenRead), EFOpenError);
  EXPECT_THROW(TFileStream(dir.str("folder"), TFileStream::Mode::OpenRead), EFOpenError);
  EXPECT_THROW(TFileStream(dir.str("folder"), TFileStream::Mode::CreateNew), EFCreateError);
  // Refused at once: a pipe without a writer would hold a blocking open for good.
#ifdef _WIN32
  EXPECT_THROW(TFileStream(u"NUL", TFileStream::Mode::OpenRead), EFOpenError);
#else
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0644), 0);
  EXPECT_THROW(TFileStream(dir.str("pipe"), TFileStream::Mode::OpenRead), EFOpenError);
#endif
}

TEST(FileStreamTest, ReadOnlyStreamRefusesWritesAndShortReadsRaise) {
  TempDir dir;
  WriteFile(dir / "f", {1, 2, 3, 4});
  TFileStream in(dir.str("f"), TFileStream::Mode::OpenRead);
  const uint8_t byte = 0;
  EXPECT_THROW(in.Write(&byte, 1), EWriteError);
  TMemoryStream sink;
  EXPECT_THROW(sink.CopyFrom(in, 5), EReadError);
  in.Seek(2, SeekOrigin::Begin);
  uint8_t buf[4];
  EXPECT_EQ(in.Read(buf, 4), 2u);
  EXPECT_THROW(in.Seek(-1, SeekOrigin::Begin), EStreamError);
  EXPECT_THROW(in.ReadBuffer(buf, 1), EReadError);
  EXPECT_EQ(ReadFile(dir / "f"), (std::vector<uint8_t>{1, 2, 3, 4}));
}

TEST(FileStreamTest, CopyFromShortSourceRaises) {
  TempDir dir;
  TMemoryStream source(Pattern(100, 3));
  TFileStream out(dir.str("out"), TFileStream::Mode::CreateNew);
  EXPECT_THROW(out.CopyFrom(source, 101), EReadError);
  out.Close();
}

TEST(FileStreamTest, CloseReleasesTheFile) {
  TempDir dir;
  TFileStream out(dir.str("out"), TFileStream::Mode::CreateNew);
  const std::vector<uint8_t> bytes = Pattern(1000, 4);
  out.Write(bytes.data(), bytes.size());
  out.Close();
  out.Close();  // a second close has nothing left to do
  EXPECT_THROW(out.Size(), EStreamError);
  EXPECT_THROW(out.Write(bytes.data(), 1), EStreamError);
  std::filesystem::remove(dir / "out");  // Windows refuses while a handle is open
  EXPECT_FALSE(std::filesystem::exists(dir / "out"));
}

TEST(FileStreamTest, DestructorWritesBufferedBytes) {
  TempDir dir;
  const std::vector<uint8_t> bytes = Pattern(5000, 5);
  {
    TFileStream out(dir.str("out"), TFileStream::Mode::CreateNew);
    out.Write(bytes.data(), bytes.size());
    out.Sync();
    EXPECT_EQ(ReadFile(dir / "out"), bytes);
    out.Write(bytes.data(), bytes.size());
  }
  std::vector<uint8_t> twice = bytes;
  twice.insert(twice.end(), bytes.begin(), bytes.end());
  EXPECT_EQ(ReadFile(dir / "out"), twice);
}

TEST(FileStreamTest, NonAsciiFileName) {
  TempDir dir;
  const String name = dir.str("") + u"M\u00fcsik \u266a.mp3";
  const std::vector<uint8_t> bytes = Pattern(3000, 6);
  {
    TFileStream out(name, TFileStream::Mode::CreateNew);
    out.Write(bytes.data(), bytes.size());
    EXPECT_EQ(out.FileName(), name);
    out.Close();
  }
  const auto path = dir.path() / std::filesystem::path(u8"M\u00fcsik \u266a.mp3");
  EXPECT_EQ(ReadFile(path), bytes);
  TFileStream in(name, TFileStream::Mode::OpenRead);
  EXPECT_EQ(ReadAll(in), bytes);
}

#ifndef _WIN32
// A file-size limit for this process while it lives: writes past it fail.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) : FOldHandler(signal(SIGXFSZ, SIG_IGN)) {
    getrlimit(RLIMIT_FSIZE, &FOld);
    struct rlimit limited = FOld;
    limited.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &limited);
  }
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &FOld);
    signal(SIGXFSZ, FOldHandler);
  }

 private:
  decltype(SIG_IGN) FOldHandler;
  struct rlimit FOld;
};

// A file-size limit makes the buffered write fail when Close hands it to the OS.
TEST(FileStreamTest, CloseReportsAFailedWrite) {
  TempDir dir;
  FileSizeLimit limit(16 * KiB);
  {
    TFileStream out(dir.str("out"), TFileStream::Mode::CreateNew);
    const std::vector<uint8_t> bytes = Pattern(32 * KiB, 1);
    out.Write(bytes.data(), bytes.size());  // held in the buffer
    EXPECT_THROW(out.Close(), EWriteError);
    EXPECT_THROW(out.Size(), EStreamError);  // closed all the same
  }
  {
    TFileStream out(dir.str("out2"), TFileStream::Mode::CreateNew);
    const std::vector<uint8_t> bytes = Pattern(32 * KiB, 1);
    out.Write(bytes.data(), bytes.size());
    EXPECT_THROW(out.Sync(), EWriteError);
  }  // the destructor fails silently
}

// Full buffers are written on a thread of their own: a failure there is reported
// by a later call on the stream, at the latest by Close.
TEST(FileStreamTest, AFailedBackgroundWriteIsReported) {
  TempDir dir;
  const std::vector<uint8_t> chunk = Pattern(8 * KiB, 3);
  {
    // Past the first few MiB, which are written before the writer thread starts.
    const ScopedGrowAfter grow(2 * MiB);
    FileSizeLimit limit(13 * MiB / 2);
    TFileStream out(dir.str("out"), TFileStream::Mode::CreateNew);
    EXPECT_THROW(
        {
          for (int i = 0; i < 1024; ++i) out.Write(chunk.data(), chunk.size());
          out.Close();
        },
        EWriteError);
  }
  // What was written before the limit was reached is whole.
  const std::vector<uint8_t> written = ReadFile(dir / "out");
  ASSERT_GE(written.size(), 6 * MiB);
  for (size_t i = 0; i < 6 * MiB; i += chunk.size())
    ASSERT_TRUE(std::equal(chunk.begin(), chunk.end(), written.begin() + i)) << i;
}
#endif

// A file stream's pieces are those a memory stream lends: across its blocks, from
// a position and with pieces that divide no block; stopped; short; cut short.
TEST(FileStreamTest, ReadPiecesMatchesAMemoryStreamAndStopsAndRaises) {
  TempDir dir;
  const std::vector<uint8_t> bytes = Pattern(5 * MiB + 123, 9);
  WriteFile(dir / "f", bytes);
  auto pieces = [](TStream& s, int64_t from, int64_t count, size_t piece, size_t stopAfter) {
    s.Seek(from, SeekOrigin::Begin);
    std::vector<std::vector<uint8_t>> got;
    const bool whole = s.ReadPieces(count, piece, [&](const uint8_t* data, size_t n) {
      got.emplace_back(data, data + n);
      return got.size() != stopAfter;
    });
    EXPECT_EQ(whole, got.size() != stopAfter);
    return got;
  };
  TMemoryStream memory(bytes);
  for (const int64_t from : {int64_t{0}, int64_t{472}}) {
    for (const size_t piece : {size_t{8192}, size_t{1000}}) {
      const int64_t count = static_cast<int64_t>(bytes.size()) - from;
      TFileStream file(dir.str("f"), TFileStream::Mode::OpenRead);
      EXPECT_EQ(pieces(file, from, count, piece, 0), pieces(memory, from, count, piece, 0));
      EXPECT_EQ(pieces(file, from, count, piece, 300), pieces(memory, from, count, piece, 300));
    }
  }
  TFileStream file(dir.str("f"), TFileStream::Mode::OpenRead);
  EXPECT_THROW(pieces(file, 0, static_cast<int64_t>(bytes.size()) + 1, 8192, 0), EReadError);
  EXPECT_THROW(pieces(memory, 0, static_cast<int64_t>(bytes.size()) + 1, 8192, 0), EReadError);
  // Cut short while it is read.
  TFileStream cut(dir.str("f"), TFileStream::Mode::OpenRead);
  size_t taken = 0;
  EXPECT_THROW(cut.ReadPieces(static_cast<int64_t>(bytes.size()), 8192,
                              [&](const uint8_t*, size_t) {
                                if (++taken == 1) std::filesystem::resize_file(dir / "f", 3 * MiB);
                                return true;
                              }),
               EReadError);
  EXPECT_LE(taken, 3 * MiB / 8192 + 1);

  // A written stream lends what its buffer holds and reads the rest back.
  TFileStream written(dir.str("w"), TFileStream::Mode::CreateNew);
  const std::vector<uint8_t> part(bytes.begin(), bytes.begin() + 300 * KiB + 5);
  written.Write(part.data(), part.size());
  TMemoryStream same(part);
  for (const int64_t from : {int64_t{0}, int64_t{290 * KiB}}) {
    const int64_t count = static_cast<int64_t>(part.size()) - from;
    EXPECT_EQ(pieces(written, from, count, 1000, 0), pieces(same, from, count, 1000, 0));
  }
}

// What ReadPiecesInTwo handed to each lane, on which thread, and how often it polled.
struct TLanes {
  std::vector<uint8_t> bytes[2];
  std::vector<size_t> sizes[2];
  std::thread::id thread[2];
  int polls = 0;
  bool whole = false;
};

TLanes ReadInTwo(TStream& s, int64_t from, int64_t count, size_t piece, int64_t split) {
  TLanes got;
  s.Seek(from, SeekOrigin::Begin);
  // Each lane touches only its own entries: lane 1 may run on another thread.
  got.whole = s.ReadPiecesInTwo(
      count, piece,
      [&](int lane, const uint8_t* data, size_t n) {
        got.bytes[lane].insert(got.bytes[lane].end(), data, data + n);
        got.sizes[lane].push_back(n);
        got.thread[lane] = std::this_thread::get_id();
        return true;
      },
      [&] {
        ++got.polls;
        return true;
      },
      split);
  return got;
}

// Two lanes give the range's bytes in order between them, in whole pieces but for
// each lane's last, split at a block boundary near the middle; lane 1 on a second
// thread. Ranges under the split, and memory streams, are lane 0 whole.
TEST(FileStreamTest, ReadPiecesInTwoSplitsTheRangeInOrder) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows reads the range as one lane";
#endif
  TempDir dir;
  const std::vector<uint8_t> bytes = Pattern(3 * MiB + 777, 10);
  WriteFile(dir / "f", bytes);
  TMemoryStream memory(bytes);
  struct Case {
    int64_t from, count;
    size_t piece;
    int64_t split, first;  // first: lane 0's length
  };
  const int64_t all = static_cast<int64_t>(bytes.size());
  for (const Case c :
       {Case{0, all, 8192, 1, 1536 * 1024}, Case{472, all - 472, 8192, 1, 1536 * 1024},
        Case{472, all - 472, 1000, 1, 12 * 131000}, Case{5, 256 * 1024, 8192, 1, 128 * 1024},
        Case{5, 256 * 1024 - 1, 8192, 1, 256 * 1024 - 1},
        Case{472, all - 472, 8192, all - 471, all - 472}}) {
    SCOPED_TRACE(::testing::Message() << c.from << " + " << c.count << " by " << c.piece);
    TFileStream file(dir.str("f"), TFileStream::Mode::OpenRead);
    const TLanes lanes = ReadInTwo(file, c.from, c.count, c.piece, c.split);
    EXPECT_TRUE(lanes.whole);
    ASSERT_EQ(static_cast<int64_t>(lanes.bytes[0].size()), c.first);
    std::vector<uint8_t> joined = lanes.bytes[0];
    joined.insert(joined.end(), lanes.bytes[1].begin(), lanes.bytes[1].end());
    EXPECT_TRUE(joined ==
                std::vector<uint8_t>(bytes.begin() + c.from, bytes.begin() + c.from + c.count));
    for (const auto& sizes : lanes.sizes) {
      for (size_t i = 0; i + 1 < sizes.size(); ++i) ASSERT_EQ(sizes[i], c.piece);
    }
    const bool split = c.first < c.count;
    EXPECT_EQ(lanes.polls > 0, split);
    EXPECT_EQ(lanes.thread[0], std::this_thread::get_id());
    if (split) {
      EXPECT_NE(lanes.thread[1], std::this_thread::get_id());
    }
    const TLanes fromMemory = ReadInTwo(memory, c.from, c.count, c.piece, 1);
    EXPECT_TRUE(fromMemory.bytes[0] ==
                std::vector<uint8_t>(bytes.begin() + c.from, bytes.begin() + c.from + c.count));
    EXPECT_TRUE(fromMemory.bytes[1].empty());
  }
}

// Either lane's take refusing, or the poll, stops both; a failure or exception of
// either lane is raised on the calling thread, and only once lane 1 has ended.
TEST(FileStreamTest, ReadPiecesInTwoStopsAndRaisesOnTheCallingThread) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows reads the range as one lane";
#endif
  TempDir dir;
  const std::vector<uint8_t> bytes = Pattern(4 * MiB, 11);
  WriteFile(dir / "f", bytes);
  const int64_t all = static_cast<int64_t>(bytes.size());
  std::atomic<int> taken1{0};
  // Lane 1 slowed to about 1 ms a piece: still running when lane 0 has ended.
  auto slowLane1 = [&taken1](size_t refuseAt0) {
    return [&taken1, refuseAt0, taken0 = size_t{0}](int lane, const uint8_t*, size_t) mutable {
      if (lane == 1) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        taken1.fetch_add(1);
        return true;
      }
      return ++taken0 != refuseAt0;
    };
  };
  {
    SCOPED_TRACE("lane 0 refuses");
    TFileStream file(dir.str("f"), TFileStream::Mode::OpenRead);
    taken1 = 0;
    EXPECT_FALSE(file.ReadPiecesInTwo(
        all, 8192, slowLane1(3), [] { return true; }, 1));
    const int after = taken1.load();
    EXPECT_LT(after, 256);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(taken1.load(), after);  // lane 1 has ended with the call
  }
  {
    SCOPED_TRACE("the poll refuses");
    TFileStream file(dir.str("f"), TFileStream::Mode::OpenRead);
    taken1 = 0;
    int polls = 0;
    EXPECT_FALSE(file.ReadPiecesInTwo(
        all, 8192, slowLane1(0), [&] { return ++polls < 2; }, 1));
    EXPECT_EQ(polls, 2);
    EXPECT_LT(taken1.load(), 256);
  }
  {
    SCOPED_TRACE("lane 1 refuses");
    TFileStream file(dir.str("f"), TFileStream::Mode::OpenRead);
    int taken0 = 0;
    EXPECT_FALSE(file.ReadPiecesInTwo(
        all, 8192,
        [&](int lane, const uint8_t*, size_t) {
          if (lane == 0) {
            ++taken0;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
          }
          return lane == 0;
        },
        [] { return true; }, 1));
    EXPECT_LT(taken0, 256);
  }
  {
    SCOPED_TRACE("lane 0's take throws");
    TFileStream file(dir.str("f"), TFileStream::Mode::OpenRead);
    taken1 = 0;
    auto lane1 = slowLane1(0);
    EXPECT_THROW(file.ReadPiecesInTwo(
                     all, 8192,
                     [&](int lane, const uint8_t* data, size_t n) {
                       if (lane == 0) throw std::runtime_error("refused");
                       return lane1(lane, data, n);
                     },
                     [] { return true; }, 1),
                 std::runtime_error);
    const int after = taken1.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(taken1.load(), after);
  }
  // Cut short after opening: at 3/4 only lane 1 meets the end, at 1/4 both lanes do.
  for (const int64_t cutAt : {all * 3 / 4, all / 4}) {
    SCOPED_TRACE(cutAt);
    WriteFile(dir / "f", bytes);
    TFileStream file(dir.str("f"), TFileStream::Mode::OpenRead);
    std::filesystem::resize_file(dir / "f", static_cast<uintmax_t>(cutAt));
    EXPECT_THROW(
        file.ReadPiecesInTwo(
            all, 8192, [](int, const uint8_t*, size_t) { return true; }, [] { return true; }, 1),
        EReadError);
  }
}

TEST(MemoryStreamTest, WritePastTheEndFillsWithZeros) {
  TMemoryStream s;
  s.Seek(3, SeekOrigin::Begin);
  const uint8_t b = 7;
  s.Write(&b, 1);
  EXPECT_EQ(s.Bytes(), (std::vector<uint8_t>{0, 0, 0, 7}));
  uint8_t buf[2];
  s.Seek(10, SeekOrigin::Begin);
  EXPECT_EQ(s.Read(buf, 2), 0u);
}

}  // namespace
}  // namespace quillop
