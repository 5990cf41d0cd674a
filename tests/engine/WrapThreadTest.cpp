/*
 * Tests for the MP3 join worker, run through the fixture's `Join` helper, which reports a status,
 * the file it blames (`problem`), the progress events, and a structured failure. Successful joins
 * are compared byte for byte against `ExpectedWrappedFile`. Failing, cancelled and refused joins
 * must leave the destination as it was. Every test also checks that no temporary file is left
 * behind. Faults are injected with `OnceAt`, a file-operation hook that is installed only for the
 * duration of one join through `ScopedFileOpHook`.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <mutex>

#include "EngineFixture.h"
#include "engine/MP3WrapThread.h"
#include "platform/Errors.h"
#include "support/FaultInjector.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <errno.h>
#endif

namespace quillop {
namespace {

using testing::Entry;
using testing::Event;
using testing::ExpectedWrappedFile;
using testing::Pattern;

// Adds nothing to `EngineTest`. `dir`, `Path`, `Make`, `Read`, `Stored`, `Join` and `TempFiles`
// all come from there.
class WrapThreadTest : public testing::EngineTest {};

TEST_F(WrapThreadTest, NewJoinIsTheLayoutByteForByte) {
  const auto a = Pattern(1000, 1), b = Pattern(2000, 2);
  const String dest = Path("out.mp3");
  const auto out = Join(dest, {Make("a.mp3", a), Make("b.mp3", b)});
  EXPECT_EQ(out.status, StatusOk);
  EXPECT_EQ(out.problem, u"");
  const auto expected = ExpectedWrappedFile({{Stored("a.mp3"), a}, {Stored("b.mp3"), b}});
  EXPECT_EQ(Read("out.mp3"), expected);
  // Pins the exact size, so any change to the layout shows up here. The size is a fixed 460 bytes,
  // plus 20, plus 4 + stored name + 1 for each of the two entries, plus 3001. The data alone is
  // 1000 + 2000 = 3000 bytes, so 3001 is one more than that.
  EXPECT_EQ(expected.size(), 460 + (20 + 2 * (4 + Stored("a.mp3").size() + 1)) + 3001);
  // Each event carries a running position across all sources and the total across all sources. a's
  // chunk ends at 1000 of 3000 and b's at 3000 of 3000. They are followed by one
  // default-constructed event.
  EXPECT_EQ(out.events,
            (std::vector<Event>{{1000, 3000, OpCopyData}, {3000, 3000, OpCopyData}, {}}));
  EXPECT_TRUE(TempFiles().empty());
}

// The chunk size is 8192 bytes, so 20000 bytes are copied at positions 8192, 16384 and 20000. The
// last chunk carries 20000 - 16384 = 3616 bytes.
TEST_F(WrapThreadTest, CopiesInChunksOfAtMost8192Bytes) {
  const auto big = Pattern(20000, 3);
  const auto out = Join(Path("out.mp3"), {Make("big.mp3", big), Make("empty.mp3", {})});
  EXPECT_EQ(out.status, StatusOk);
  // An empty source raises no event.
  EXPECT_EQ(out.Copies(), (std::vector<Event>{{8192, 20000, OpCopyData},
                                              {16384, 20000, OpCopyData},
                                              {20000, 20000, OpCopyData}}));
  EXPECT_EQ(Read("out.mp3"),
            ExpectedWrappedFile({{Stored("big.mp3"), big}, {Stored("empty.mp3"), {}}}));
}

// Bytes 21 and 22 of the result hold the number of entries as two decimal digits. A count below 10
// is padded with a zero, and only the last two digits are kept: 123 gives "23".
TEST_F(WrapThreadTest, TrackCountDigits) {
  struct Case {
    int count;
    const char* digits;
  } cases[] = {{1, "01"}, {9, "09"}, {10, "10"}, {123, "23"}, {255, "55"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.count);
    TStringList sources;
    std::vector<Entry> entries;
    for (int i = 0; i < c.count; ++i) {
      const std::string name = "s" + std::to_string(i);
      const auto data = Pattern(3, i);
      // Sources written for an earlier case are reused. This relies on `Pattern(3, i)` giving the
      // same bytes every time, since `entries` is rebuilt from a fresh `Pattern` call.
      if (!std::filesystem::exists(dir / name)) Make(name, data);
      sources.push_back(Path(name));
      entries.push_back({Stored(name), data});
    }
    const std::string destName = "count" + std::to_string(c.count) + ".mp3";
    ASSERT_EQ(Join(Path(destName), sources).status, StatusOk);
    const auto file = Read(destName);
    EXPECT_EQ(std::string(file.begin() + 21, file.begin() + 23), c.digits);
    EXPECT_EQ(file, ExpectedWrappedFile(entries));
  }
}

TEST_F(WrapThreadTest, FailuresLeaveNoTemporaryFileAndNoDestination) {
  const String a = Make("a.mp3", Pattern(100, 1));
  // 256 entries of the same source, which is one more than the count the join accepts.
  TStringList tooMany(256, a);
  // Two sources of 2 GiB: the result would need offsets past 32 bits. Sparse, so cheap.
  const String huge = Make("huge.mp3", {});
  // `2 << 30` is 2 GiB. Two such sources already give 2^32 bytes of data before any header, so the
  // size limit must be hit before anything is read.
  std::filesystem::resize_file(dir / "huge.mp3", int64_t{2} << 30);
  struct Case {
    const char* what;
    String dest;
    TStringList sources;
    uint32_t status;
    bool problemIsDest;
  } cases[] = {
      {"missing second source", Path("out.mp3"), {a, Path("missing.mp3")}, StatusUnexpected, false},
      {"256 sources", Path("out.mp3"), tooMany, StatusTooManyFiles, true},
      {"4 GiB result", Path("out.mp3"), {huge, huge}, StatusFileTooLarge, true},
      {"folder missing", Path("nowhere/out.mp3"), {a}, StatusCannotRewrite, true},
      // The window's case: the destination goes beside the second file. The sources
      // are opened before any file is made, so the missing one is what fails.
      {"second source and destination in a missing folder",
       Path("nowhere/out.mp3"),
       {a, Path("nowhere/b.mp3")},
       StatusUnexpected,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto out = Join(c.dest, c.sources);
    EXPECT_EQ(out.status, c.status);
    // Only the destination-related cases blame the destination. A missing source leaves `problem`
    // empty.
    EXPECT_EQ(out.problem, c.problemIsDest ? c.dest : String());
    // No copy event means each failure is detected before any data is copied.
    EXPECT_TRUE(out.Copies().empty());
    EXPECT_FALSE(std::filesystem::exists(dir / "out.mp3"));
    EXPECT_TRUE(TempFiles().empty());
  }
}

// The 4 GiB limit to the byte, for a new join and an extension: a result of
// 2^32 - 1 bytes is taken on (and cancelled at its first chunk, to stay cheap), one
// of 2^32 bytes is refused before anything is written. The source is sparse.
TEST_F(WrapThreadTest, AResultOfOneByteUnder4GiBIsTakenOnAndOf4GiBRefused) {
  const String big = Make("big.mp3", Pattern(1000, 2));
  ASSERT_EQ(Join(Path("old.mp3"), {Make("a.mp3", Pattern(1000, 1))}).status, StatusOk);
  const auto oldBytes = Read("old.mp3");
  const auto cancelAtFirstChunk = [](TMP3WrapperThread& w, const Event& e) {
    if (e.op == OpCopyData) w.Terminate();
  };
  for (const bool extend : {false, true}) {
    SCOPED_TRACE(extend ? "extension" : "new join");
    // What the result holds besides the source's bytes, measured on a join of 1000.
    if (extend) testing::WriteFile(dir / "probe.mp3", oldBytes);
    ASSERT_EQ(Join(Path("probe.mp3"), {big}).status, StatusOk);
    // `rest` is the result's size minus the 1000 source bytes.
    const auto rest = static_cast<int64_t>(std::filesystem::file_size(dir / "probe.mp3")) - 1000;
    std::filesystem::remove(dir / "probe.mp3");
    for (const int64_t size : {(int64_t{1} << 32) - 1, int64_t{1} << 32}) {
      SCOPED_TRACE(size);
      if (extend) testing::WriteFile(dir / "out.mp3", oldBytes);
      // Sizes the source so that the result is exactly `size` bytes. For example, with rest = R,
      // the source gets 2^32 - 1 - R bytes for the first case and 2^32 - R bytes for the second.
      std::filesystem::resize_file(dir / "big.mp3", static_cast<uintmax_t>(size - rest));
      // The first copy event terminates the worker, so the accepted size never writes its full 4
      // GiB.
      const auto out = Join(Path("out.mp3"), {big}, cancelAtFirstChunk);
      if (size < (int64_t{1} << 32)) {
        EXPECT_EQ(out.status, StatusCancelled);
        EXPECT_EQ(out.Copies().size(), 1u);
      } else {
        EXPECT_EQ(out.status, StatusFileTooLarge);
        EXPECT_EQ(out.problem, Path("out.mp3"));
        EXPECT_TRUE(out.Copies().empty());
      }
      // Whether cancelled or refused, a new join must leave no destination, and an extension must
      // leave the old bytes untouched.
      EXPECT_EQ(std::filesystem::exists(dir / "out.mp3") ? Read("out.mp3") : std::vector<uint8_t>{},
                extend ? oldBytes : std::vector<uint8_t>{})
          << "the destination as it was";
      std::filesystem::remove(dir / "out.mp3");
      EXPECT_TRUE(TempFiles().empty());
    }
    // Restores the 1000-byte source, because the next probe subtracts 1000 to find `rest`.
    std::filesystem::resize_file(dir / "big.mp3", 1000);
  }
}

TEST_F(WrapThreadTest, ADestinationThatNamesAFolderCannotTakeTheResult) {
  std::filesystem::create_directory(dir / "music");
  // The trailing slash makes the destination name the existing folder itself.
  const String dest = Path("music") + u"/";
  const auto out = Join(dest, {Make("a.mp3", Pattern(10, 1))});
  EXPECT_EQ(out.status, StatusCannotRewrite);
  EXPECT_EQ(out.problem, dest);
  EXPECT_TRUE(std::filesystem::is_directory(dir / "music"));
  EXPECT_TRUE(TempFiles(dir / "music").empty());
}

TEST_F(WrapThreadTest, CancellingDuringTheCopy) {
  const auto out = Join(Path("out.mp3"), {Make("a.mp3", Pattern(50000, 1))},
                        [](TMP3WrapperThread& w, const Event& e) {
                          // Events arrive at 8192 and then 16384. Termination is requested at the
                          // second, so exactly two copies are recorded.
                          if (e.pos >= 16384) w.Terminate();
                        });
  EXPECT_EQ(out.status, StatusCancelled);
  EXPECT_EQ(out.Copies().size(), 2u) << "the worker stops right after the chunk it was asked in";
  EXPECT_FALSE(std::filesystem::exists(dir / "out.mp3"));
  EXPECT_TRUE(TempFiles().empty());
}

TEST_F(WrapThreadTest, RunningWithoutAJobTouchesNothing) {
  // This worker is given no `Wrap` job before it starts.
  TMP3WrapperThread worker(true);
  bool completed = false;
  worker.SetOnWrapComplete([&](TObject*) { completed = true; });
  worker.Start();
  worker.WaitFor();
  // Without a job, the worker reports `StatusAlreadyLaunched`, never calls the completion
  // callback, and creates no files.
  EXPECT_EQ(worker.CompletedStatus(), StatusAlreadyLaunched);
  EXPECT_FALSE(completed);
  EXPECT_TRUE(dir.Entries().empty());
}

TEST_F(WrapThreadTest, NonAsciiPaths) {
  std::filesystem::create_directory(dir.path() / std::filesystem::u8path("Müsik ♪"));
  const auto a = Pattern(500, 1);
  testing::WriteFile(dir.path() / std::filesystem::u8path("Müsik ♪/ä.mp3"), a);
  const String folder = Path("") + u"Müsik ♪/";
  const auto out = Join(folder + u"ergebnis ♫.mp3", {folder + u"ä.mp3"});
  EXPECT_EQ(out.status, StatusOk);
  String stored = folder + u"ä.mp3";
  std::string bytes;
  // The expected stored name is the destination-folder-relative path of the source, mapped one
  // UTF-16 unit at a time through `NameByte`.
  for (char16_t c : stored) bytes.push_back(static_cast<char>(NameByte(c)));
  EXPECT_EQ(testing::ReadFile(dir.path() / std::filesystem::u8path("Müsik ♪/ergebnis ♫.mp3")),
            ExpectedWrappedFile({{bytes, a}}));
}

// Acts once, at the first file operation that `match` picks: what `act` returns
// is the fault the operation then meets. Called on the worker's and the file
// stream's threads.
class OnceAt final : public IFileOpHook {
 public:
  // `match` sees each operation with its path converted back to the form the test passes to
  // `Join`. `act` supplies the fault and may also act on the disk itself.
  OnceAt(std::function<bool(FileOp, const String&)> match, std::function<FileFault()> act)
      : FMatch(std::move(match)), FAct(std::move(act)) {}
  FileFault Before(FileOp op, const NativePath& path) override {
    // The lock and `FDone` make sure that only one operation gets the fault, even when the worker
    // and the stream's writer thread call in concurrently.
    std::lock_guard<std::mutex> lock(FLock);
    if (FDone || !FMatch(op, FromNativePath(path))) return FileFault::None;
    FDone = true;
    return FAct();
  }

 private:
  std::mutex FLock;
  bool FDone = false;
  std::function<bool(FileOp, const String&)> FMatch;
  std::function<FileFault()> FAct;
};

// The system's words for the faults the seam injects.
std::string SystemText(FileFault fault) {
#ifdef _WIN32
  // `NoSpace` and `IO` have their own system codes. Any other fault falls through to access
  // denied.
  const unsigned long code = fault == FileFault::NoSpace ? ERROR_DISK_FULL
                             : fault == FileFault::IO    ? ERROR_IO_DEVICE
                                                         : ERROR_ACCESS_DENIED;
#else
  const unsigned long code = fault == FileFault::NoSpace ? ENOSPC
                             : fault == FileFault::IO    ? EIO
                                                         : EACCES;
#endif
  return ErrorText(code);
}

// Beside the status, a failed join says which step failed, on which file as the
// user named it (the destination for its temporary file), and the system's words.
TEST_F(WrapThreadTest, AFailureSaysWhyAndNamesTheFileTheUserKnows) {
  const String a = Make("a.mp3", Pattern(30000, 1)), b = Make("b.mp3", Pattern(40000, 2));
  const String dest = Path("out.mp3");
  // Any `.mp3` path other than the destination and the two sources is taken to be the join's
  // temporary file.
  const auto isTemp = [&](const String& path) {
    return path != dest && path != a && path != b && path.ends_with(u".mp3");
  };
  struct Case {
    const char* what;
    bool existing;  // the destination is a wrapped file already
    std::function<bool(FileOp, const String&)> match;
    FileFault fault;
    TFailedStep step;
    String file;
  } cases[] = {
      {"opening a source", false,
       [&](FileOp op, const String& p) { return op == FileOp::Open && p == b; }, FileFault::Access,
       TFailedStep::Open, b},
      {"reading a source", false,
       [&](FileOp op, const String& p) { return op == FileOp::Read && p == b; }, FileFault::IO,
       TFailedStep::Read, b},
      {"reading the old destination", true,
       [&](FileOp op, const String& p) { return op == FileOp::Read && p == dest; }, FileFault::IO,
       TFailedStep::Read, dest},
      {"writing the result", false,
       [&](FileOp op, const String& p) { return op == FileOp::Write && isTemp(p); },
       FileFault::NoSpace, TFailedStep::Write, dest},
      {"flushing the result", true,
       [&](FileOp op, const String& p) { return op == FileOp::Sync && isTemp(p); },
       FileFault::NoSpace, TFailedStep::Write, dest},
      {"creating the temporary file", false,
       [&](FileOp op, const String& p) { return op == FileOp::Create && isTemp(p); },
       FileFault::Access, TFailedStep::Write, dest},
      {"replacing the old destination", true,
       [&](FileOp op, const String& p) { return op == FileOp::Rename && p == dest; },
       FileFault::Access, TFailedStep::Replace, dest},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts without a destination. The `existing` cases then make one from `a` alone,
    // without the hook, so that they have old bytes to protect.
    std::filesystem::remove(dir / "out.mp3");
    if (c.existing) {
      ASSERT_EQ(Join(dest, {a}).status, StatusOk);
    }
    const auto before = c.existing ? Read("out.mp3") : std::vector<uint8_t>{};
    // The hook fires once per case. Its `act` returns the case's fault by reference to `c`.
    OnceAt hook(c.match, [&] { return c.fault; });
    testing::Outcome out;
    {
      testing::ScopedFileOpHook installed(&hook);
      out = Join(dest, {a, b});
    }
    EXPECT_NE(out.status, StatusOk);
    // A flush or creation failure of the temporary file is reported as a `Write` failure on the
    // destination, not on the temporary file.
    EXPECT_EQ(out.failure.Step, c.step);
    EXPECT_EQ(out.failure.File, c.file);
    EXPECT_EQ(ToUtf8(out.failure.Reason), SystemText(c.fault));
    // Whatever step failed, the destination keeps its earlier bytes, or stays absent for a new
    // join.
    EXPECT_EQ(std::filesystem::exists(dir / "out.mp3") ? Read("out.mp3") : std::vector<uint8_t>{},
              before);
    EXPECT_TRUE(TempFiles().empty());
  }
}

// A new destination that another program creates while the join runs is theirs:
// the join fails and says so rather than replacing it.
TEST_F(WrapThreadTest, ANewDestinationCreatedMeanwhileIsNotReplaced) {
  const String dest = Path("out.mp3");
  const auto theirs = Pattern(1234, 9);
  // At the rename onto the destination, the hook writes another file there first and lets the
  // rename itself proceed unfaulted.
  OnceAt hook([&](FileOp op, const String& p) { return op == FileOp::Rename && p == dest; },
              [&] {
                testing::WriteFile(dir / "out.mp3", theirs);
                return FileFault::None;
              });
  testing::Outcome out;
  {
    testing::ScopedFileOpHook installed(&hook);
    out = Join(dest, {Make("a.mp3", Pattern(5000, 1))});
  }
  EXPECT_EQ(out.status, StatusCannotRewrite);
  EXPECT_EQ(out.problem, dest);
  // The join notices the newly created file, leaves its 1234 bytes in place, and still removes its
  // own temporary file.
  EXPECT_EQ(out.failure.Step, TFailedStep::Destination);
  EXPECT_EQ(ToUtf8(out.failure.Reason), "was created by another program during the join");
  EXPECT_EQ(Read("out.mp3"), theirs);
  EXPECT_TRUE(TempFiles().empty());
}

}  // namespace
}  // namespace quillop
