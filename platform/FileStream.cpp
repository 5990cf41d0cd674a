// TFileStream: one buffer per stream over TOsFile. The engine moves data in small
// chunks and reads each chunk back right after appending it; the buffer turns that
// into large system calls, and serves read-backs of bytes it still holds. A full
// buffer of a written stream is handed to a thread of its own, which writes it
// while the caller fills a second one; a copy from a file reads the source
// straight into the buffer, a buffer's room at a time.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/Errors.h"
#include "platform/OsFile.h"
#include "platform/Stream.h"

namespace quillop {

namespace {

// A written stream starts with a small buffer: few pages to touch for the first
// time (on virtual machines a first touch, a page fault, is expensive, and a small
// join would otherwise spend most of its time on them), and no second thread.
// Once it has written 32 MiB it has proven large: its buffers grow, and full ones
// are written by a thread of its own, in blocks large enough that the hand-over
// between the two threads costs little. Not sooner: for a join of a few MiB the
// two fresh 1 MiB buffers cost more than the overlap gains (250 sources of
// 64 KiB took 2.0 × cat growing after 2 MiB, 1.35 × staying small).
constexpr size_t kSmallBuffer = 64 * 1024;
constexpr size_t kLargeBuffer = 1 << 20;
std::atomic<int64_t> gGrowAfter{32 << 20};
// When a full buffer is written out, its last bytes stay in it, so that a
// read-back of the chunk just appended (the engine's chunks are 8 KiB) still
// needs no system call. No more: what stays is moved, and shortens the next write.
constexpr size_t kKeptTail = 8 * 1024;
// A read stream's buffer serves small reads (an index, byte by byte); larger
// reads go straight from the OS into the caller's memory.
constexpr size_t kMinReadBuffer = 4096;
constexpr size_t kMaxReadBuffer = 64 * 1024;

// Writes full buffers on a thread of its own while the caller fills the next one,
// so that copying into the OS's cache overlaps the caller's work. One block is in
// flight at a time; Wait() returns when it is written and rethrows its failure.
class TWriteBehind {
 public:
  explicit TWriteBehind(TOsFile& file) : FFile(file), FThread([this] { Loop(); }) {}
  ~TWriteBehind() {
    {
      std::lock_guard<std::mutex> lock(FLock);
      FStop = true;
    }
    FWork.notify_one();
    FThread.join();
  }
  TWriteBehind(const TWriteBehind&) = delete;
  TWriteBehind& operator=(const TWriteBehind&) = delete;

  // Returns the buffer of the finished block, if any, for reuse.
  std::unique_ptr<uint8_t[]> Wait() {
    std::unique_lock<std::mutex> lock(FLock);
    FIdle.wait(lock, [this] { return !FBusy; });
    if (FError) std::rethrow_exception(std::exchange(FError, nullptr));
    return std::move(FDone);
  }

  // Writes block[lo, hi) at offset; the caller has waited for the previous block.
  void Start(std::unique_ptr<uint8_t[]> block, size_t lo, size_t hi, int64_t offset) {
    {
      std::lock_guard<std::mutex> lock(FLock);
      FBlock = std::move(block), FLo = lo, FHi = hi, FOffset = offset;
      FBusy = true;
    }
    FWork.notify_one();
  }

 private:
  void Loop() {
    std::unique_lock<std::mutex> lock(FLock);
    for (;;) {
      FWork.wait(lock, [this] { return FStop || (FBusy && FBlock); });
      if (FBusy && FBlock) {
        std::unique_ptr<uint8_t[]> block = std::move(FBlock);
        lock.unlock();
        std::exception_ptr error;
        try {
          FFile.WriteAt(FOffset + static_cast<int64_t>(FLo), block.get() + FLo, FHi - FLo);
        } catch (...) {
          error = std::current_exception();
        }
        lock.lock();
        FError = error;
        FDone = std::move(block);
        FBusy = false;
        FIdle.notify_all();
        continue;
      }
      if (FStop) return;
    }
  }

  TOsFile& FFile;
  std::mutex FLock;
  std::condition_variable FWork, FIdle;
  std::unique_ptr<uint8_t[]> FBlock, FDone;
  size_t FLo = 0, FHi = 0;
  int64_t FOffset = 0;
  bool FBusy = false, FStop = false;
  std::exception_ptr FError;
  std::thread FThread;  // last: starts once everything above is ready
};

}  // namespace

// The buffer holds the file's bytes [FStart, FStart + FLength): read from the file
// or written by the caller; [FDirtyLo, FDirtyHi) of it has not reached the OS yet.
struct TFileStream::Impl {
  Impl(const NativePath& path, Mode mode)
      : File(path, mode), Writable(mode != Mode::OpenRead), OsSize(File.SizeAtOpen()) {
    Capacity = Writable ? kSmallBuffer
                        : static_cast<size_t>(std::clamp<int64_t>(
                              OsSize, kMinReadBuffer, static_cast<int64_t>(kMaxReadBuffer)));
  }

  TOsFile File;
  const bool Writable;
  const int64_t GrowAfter = gGrowAfter.load(std::memory_order_relaxed);
  int64_t OsSize;  // the file's size as far as the OS has been told
  size_t Capacity;
  std::unique_ptr<uint8_t[]> Buffer;  // allocated on first use
  int64_t FStart = 0;
  size_t FLength = 0;
  size_t FDirtyLo = 0, FDirtyHi = 0;
  int64_t Pos = 0;
  // Bytes that CopyFrom read from a source file straight into the buffer past
  // FLength: [AheadLo, AheadHi) hold that file's bytes from AheadPos on.
  const Impl* AheadSource = nullptr;
  uint64_t AheadSourceId = 0;
  int64_t AheadPos = 0;
  size_t AheadLo = 0, AheadHi = 0;
  const uint64_t Id = NextId();
  // Started with the first full buffer of a written stream; declared after File,
  // so that it stops before the file closes.
  std::unique_ptr<TWriteBehind> Writer;

  std::unique_ptr<uint8_t[]> Spare;  // the buffer that went to Writer last, back for reuse

  bool NoWriter = false;  // no thread could be started: write in the caller's thread

  void StartWriter() {
    try {
      Writer = std::make_unique<TWriteBehind>(File);
    } catch (const std::system_error&) {
      NoWriter = true;
    }
  }

  // Every direct use of File waits for the block in flight first.
  void Drain() {
    if (!Writer) return;
    if (auto done = Writer->Wait()) Spare = std::move(done);
  }

  static uint64_t NextId() {
    static std::atomic<uint64_t> next{1};
    return next.fetch_add(1, std::memory_order_relaxed);
  }
  void DropAhead() { AheadSource = nullptr; }

  int64_t Size() const { return std::max(OsSize, FStart + static_cast<int64_t>(FLength)); }
  bool Holds(int64_t position) const {
    return position >= FStart && position < FStart + static_cast<int64_t>(FLength);
  }

  void Allocate() {
    if (!Buffer) Buffer = std::make_unique_for_overwrite<uint8_t[]>(Capacity);
  }

  void MarkDirty(size_t lo, size_t hi) {
    if (lo >= hi) return;
    if (FDirtyLo == FDirtyHi) {
      FDirtyLo = lo, FDirtyHi = hi;
    } else {
      FDirtyLo = std::min(FDirtyLo, lo), FDirtyHi = std::max(FDirtyHi, hi);
    }
  }

  // Hands the unwritten bytes to the OS; the buffer keeps them, now clean.
  void Flush() {
    Drain();
    if (FDirtyLo == FDirtyHi) return;
    File.WriteAt(FStart + static_cast<int64_t>(FDirtyLo), Buffer.get() + FDirtyLo,
                 FDirtyHi - FDirtyLo);
    OsSize = std::max(OsSize, FStart + static_cast<int64_t>(FDirtyHi));
    FDirtyLo = FDirtyHi = 0;
  }

  // Makes room to write at Pos; returns the offset in the buffer and the room there.
  size_t PrepareWrite(size_t& room) {
    Allocate();
    const int64_t end = FStart + static_cast<int64_t>(FLength);
    if (FLength == 0 || Pos < FStart || Pos > end) {
      DropAhead();
      // Not contiguous with the held bytes: start a new run at Pos.
      Flush();
      FStart = Pos, FLength = 0;
    } else if (static_cast<size_t>(Pos - FStart) == Capacity) {
      DropAhead();
      const size_t keep = std::min(FLength, kKeptTail);
      if (FDirtyLo != FDirtyHi && !Writer && !NoWriter && Capacity == kLargeBuffer) StartWriter();
      if (Capacity < kLargeBuffer && FStart + static_cast<int64_t>(FLength) >= GrowAfter) {
        Flush();
        auto larger = std::make_unique_for_overwrite<uint8_t[]>(kLargeBuffer);
        std::memcpy(larger.get(), Buffer.get() + FLength - keep, keep);
        Buffer = std::move(larger);
        Capacity = kLargeBuffer;
      } else if (FDirtyLo == FDirtyHi || !Writer) {
        Flush();
        std::memmove(Buffer.get(), Buffer.get() + FLength - keep, keep);
      } else {
        // The full buffer goes to the writer thread; a second one takes its place.
        Drain();
        std::unique_ptr<uint8_t[]> next = std::move(Spare);
        if (!next) next = std::make_unique_for_overwrite<uint8_t[]>(Capacity);
        std::memcpy(next.get(), Buffer.get() + FLength - keep, keep);
        OsSize = std::max(OsSize, FStart + static_cast<int64_t>(FDirtyHi));
        Writer->Start(std::move(Buffer), FDirtyLo, FDirtyHi, FStart);
        Buffer = std::move(next);
        FDirtyLo = FDirtyHi = 0;
      }
      FStart += static_cast<int64_t>(FLength - keep);
      FLength = keep;
    }
    const auto offset = static_cast<size_t>(Pos - FStart);
    room = Capacity - offset;
    return offset;
  }

  void Write(const uint8_t* data, size_t count) {
    if (!Writable) throw EWriteError("write to a file opened for reading");
    DropAhead();
    if (count >= Capacity) {
      // Too big to gain from the buffer: write straight through.
      Flush();
      FLength = 0;
      File.WriteAt(Pos, data, count);
      Pos += static_cast<int64_t>(count);
      OsSize = std::max(OsSize, Pos);
      return;
    }
    while (count > 0) {
      size_t room;
      const size_t offset = PrepareWrite(room);
      const size_t n = std::min(count, room);
      std::memcpy(Buffer.get() + offset, data, n);
      MarkDirty(offset, offset + n);
      FLength = std::max(FLength, offset + n);
      Pos += static_cast<int64_t>(n);
      data += n, count -= n;
    }
  }

  size_t Read(uint8_t* data, size_t count) {
    size_t total = 0;
    while (count > 0) {
      const int64_t size = Size();
      if (Pos >= size) break;
      count = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(count), size - Pos));
      size_t n;
      if (Holds(Pos)) {
        const auto offset = static_cast<size_t>(Pos - FStart);
        n = std::min(count, FLength - offset);
        std::memcpy(data, Buffer.get() + offset, n);
      } else {
        Flush();  // the OS must see every byte before it is read from it
        if (count >= Capacity) {
          n = File.ReadAt(Pos, data, count);
        } else {
          Allocate();
          DropAhead();
          FLength = 0;
          FStart = Pos;
          FLength = File.ReadAt(Pos, Buffer.get(), Capacity);
          n = std::min(count, FLength);
          std::memcpy(data, Buffer.get(), n);
        }
        if (n == 0) break;  // the file shrank under us
      }
      Pos += static_cast<int64_t>(n);
      data += n, count -= n, total += n;
    }
    return total;
  }

  static Impl& Open(const std::unique_ptr<Impl>& impl) {
    if (!impl) throw EStreamError("file stream is closed");
    return *impl;
  }

  // Appends count bytes of a source file: reads as much of it as the buffer has
  // room for in one call, and takes the following chunks from there.
  void CopyFromFile(Impl& src, TStream& source, int64_t count) {
    if (!Writable) throw EWriteError("write to a file opened for reading");
    while (count > 0) {
      size_t room;
      const size_t offset = PrepareWrite(room);
      const bool ahead = AheadSource == &src && AheadSourceId == src.Id && AheadLo == offset &&
                         AheadPos == src.Pos && AheadHi > AheadLo;
      if (!ahead) {
        DropAhead();
        // Only when appending, and when the source holds nothing at its position.
        if (offset != FLength || src.Holds(src.Pos)) return CopyFrom(source, count);
        // No more than the source holds, as far as it is known: a read past its
        // end would cost one more call, to learn that nothing is left.
        const int64_t left = src.OsSize - src.Pos;
        const size_t want =
            left > 0 ? static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(room)))
                     : room;
        const size_t got = src.File.ReadAt(src.Pos, Buffer.get() + offset, want);
        if (got == 0) throw EReadError("stream read error", ShortReadReason);
        AheadSource = &src, AheadSourceId = src.Id;
        AheadPos = src.Pos, AheadLo = offset, AheadHi = offset + got;
      }
      const size_t take =
          static_cast<size_t>(std::min<int64_t>(count, static_cast<int64_t>(AheadHi - AheadLo)));
      MarkDirty(offset, offset + take);
      FLength = offset + take;
      Pos += static_cast<int64_t>(take);
      src.Pos += static_cast<int64_t>(take);
      AheadLo += take, AheadPos += static_cast<int64_t>(take);
      count -= static_cast<int64_t>(take);
    }
  }

  // Reads the source straight into the buffer.
  void CopyFrom(TStream& source, int64_t count) {
    if (!Writable) throw EWriteError("write to a file opened for reading");
    DropAhead();
    while (count > 0) {
      size_t room;
      const size_t offset = PrepareWrite(room);
      const size_t n = static_cast<size_t>(std::min<int64_t>(count, static_cast<int64_t>(room)));
      // Held bytes about to be overwritten count as written even if the read
      // fails halfway, so the buffer never disagrees with what it will write.
      MarkDirty(offset, std::min(offset + n, FLength));
      const size_t got = source.Read(Buffer.get() + offset, n);
      MarkDirty(offset, offset + got);
      FLength = std::max(FLength, offset + got);
      Pos += static_cast<int64_t>(got);
      if (got != n) throw EReadError("stream read error", ShortReadReason);
      count -= static_cast<int64_t>(n);
    }
  }
};

TFileStream::TFileStream(const String& path, Mode mode)
    : FImpl(std::make_unique<Impl>(ToNativePath(path), mode)), FFileName(path) {}

TFileStream::~TFileStream() {
  if (!FImpl) return;
  try {
    FImpl->Flush();
  } catch (...) {
    // The destructor cannot report; Close() is the way to learn of a failure.
  }
}

void TFileStream::SetGrowAfter(int64_t bytes) {
  gGrowAfter.store(bytes, std::memory_order_relaxed);
}
int64_t TFileStream::GrowAfter() { return gGrowAfter.load(std::memory_order_relaxed); }

int64_t TFileStream::Size() { return Impl::Open(FImpl).Size(); }
int64_t TFileStream::Position() { return Impl::Open(FImpl).Pos; }

int64_t TFileStream::Seek(int64_t offset, SeekOrigin origin) {
  Impl& impl = Impl::Open(FImpl);
  const int64_t base = origin == SeekOrigin::Begin     ? 0
                       : origin == SeekOrigin::Current ? impl.Pos
                                                       : impl.Size();
  if (offset < -base) throw EStreamError("seek before the start of a stream");
  impl.Pos = base + offset;
  return impl.Pos;
}

size_t TFileStream::Read(void* buffer, size_t count) {
  return Impl::Open(FImpl).Read(static_cast<uint8_t*>(buffer), count);
}

void TFileStream::Write(const void* buffer, size_t count) {
  Impl::Open(FImpl).Write(static_cast<const uint8_t*>(buffer), count);
}

void TFileStream::CopyFrom(TStream& source, int64_t count) {
  if (&source == this) return TStream::CopyFrom(source, count);
  Impl& impl = Impl::Open(FImpl);
  if (auto* file = dynamic_cast<TFileStream*>(&source);
      file && file->FImpl && !file->FImpl->Writable)
    return impl.CopyFromFile(*file->FImpl, source, count);
  impl.CopyFrom(source, count);
}

// Bytes the buffer holds are lent straight from it, whole pieces at a time: a
// read-back of the chunk just appended copies nothing.
bool TFileStream::ReadPieces(int64_t count, size_t piece, const TPieceTaker& take) {
  Impl& impl = Impl::Open(FImpl);
  piece = std::max<size_t>(piece, 1);
  while (count > 0 && impl.Holds(impl.Pos)) {
    const auto offset = static_cast<size_t>(impl.Pos - impl.FStart);
    size_t n =
        static_cast<size_t>(std::min<int64_t>(count, static_cast<int64_t>(impl.FLength - offset)));
    if (static_cast<int64_t>(n) < count) n -= n % piece;
    if (n == 0) break;
    impl.Pos += static_cast<int64_t>(n);
    count -= static_cast<int64_t>(n);
    if (!TakePieces(impl.Buffer.get() + offset, n, piece, take)) return false;
  }
  return TStream::ReadPieces(count, piece, take);
}

void TFileStream::Sync() {
  Impl& impl = Impl::Open(FImpl);
  impl.Flush();
  impl.File.Sync();
}

bool TFileStream::Unnamed() const { return FImpl && FImpl->File.Unnamed(); }
bool TFileStream::Lasting() const { return !FImpl || FImpl->File.Lasting(); }

MoveResult TFileStream::Keep(const String& path) {
  Sync();
  const MoveResult result = FImpl->File.Keep(ToNativePath(path));
  if (result == MoveResult::Moved) FFileName = path;
  return result;
}

TFileId TFileStream::Identity() { return Impl::Open(FImpl).File.Identity(); }

bool TFileStream::TakePermissionsOf(const String& from) {
  return Impl::Open(FImpl).File.TakePermissionsOf(ToNativePath(from));
}

void TFileStream::Close() {
  if (!FImpl) return;
  const std::unique_ptr<Impl> impl = std::move(FImpl);
  impl->Flush();  // on failure the handle still closes, with impl
  impl->File.Close();
}

// Two lanes at once (TFileStream::ReadPiecesInTwo).
namespace {

// Reads the file's bytes [offset, offset + count) block by block into a buffer of
// its own, with positioned reads that leave the stream alone, and hands them to
// `take` in pieces. Returns false when `take` does or `stop` is set.
bool ReadLane(TOsFile& file, int64_t offset, int64_t count, size_t piece,
              const TStream::TPieceTaker& take, const std::atomic<bool>& stop) {
  const size_t blockSize = PieceBlockSize(piece);
  const auto block = std::make_unique_for_overwrite<uint8_t[]>(
      static_cast<size_t>(std::min<int64_t>(count, static_cast<int64_t>(blockSize))));
  while (count > 0) {
    if (stop.load(std::memory_order_relaxed)) return false;
    const size_t n = static_cast<size_t>(std::min<int64_t>(count, static_cast<int64_t>(blockSize)));
    if (file.ReadAt(offset, block.get(), n) != n)
      throw EReadError("stream read error", ShortReadReason);
    if (!TakePieces(block.get(), n, piece, take)) return false;
    offset += static_cast<int64_t>(n);
    count -= static_cast<int64_t>(n);
  }
  return true;
}

// Lane 1 of ReadPiecesInTwo on a thread of its own. Destroying it stops the lane
// and waits for its thread, so no path out of the caller leaves the thread running.
class TSecondLane {
 public:
  TSecondLane(TOsFile& file, int64_t offset, int64_t count, size_t piece,
              const TStream::TLaneTaker& take)
      : FThread([this, &file, offset, count, piece, &take] {
          Run(file, offset, count, piece, take);
        }) {}
  ~TSecondLane() {
    Stop();
    if (FThread.joinable()) FThread.join();
  }
  TSecondLane(const TSecondLane&) = delete;
  TSecondLane& operator=(const TSecondLane&) = delete;

  // Set by a lane that fails or is stopped: lane 0 watches it too.
  const std::atomic<bool>& Stopping() const { return FStop; }
  void Stop() { FStop.store(true, std::memory_order_relaxed); }

  // True once the lane has ended, false after `timeout` if it has not.
  bool WaitFor(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(FLock);
    return FEndedSignal.wait_for(lock, timeout, [this] { return FEnded; });
  }

  // Waits for the thread and raises the lane's failure; true when it took everything.
  bool Finish() {
    FThread.join();
    if (FError) std::rethrow_exception(FError);
    return FWhole;
  }

 private:
  void Run(TOsFile& file, int64_t offset, int64_t count, size_t piece,
           const TStream::TLaneTaker& take) {
    bool whole = false;
    std::exception_ptr error;
    try {
      whole = ReadLane(
          file, offset, count, piece,
          [&take](const uint8_t* data, size_t n) { return take(1, data, n); }, FStop);
    } catch (...) {
      error = std::current_exception();
    }
    // A failed or refused lane ends the read: the other one need not go on.
    if (!whole) Stop();
    std::lock_guard<std::mutex> lock(FLock);
    FWhole = whole, FError = error, FEnded = true;
    FEndedSignal.notify_all();
  }

  std::atomic<bool> FStop{false};
  std::mutex FLock;
  std::condition_variable FEndedSignal;
  bool FEnded = false, FWhole = false;
  std::exception_ptr FError;
  std::thread FThread;  // last: starts once everything above is ready
};

}  // namespace

// Reading from the OS's cache is a copy bound to one core, and so is what the
// caller does with the bytes (a CRC): two lanes each read and take their half on
// a core of their own, each in a block that stays in that core's cache. Windows
// reads the file as a seek and a read on the one handle, which two threads cannot
// share: there the range is read as one lane.
bool TFileStream::ReadPiecesInTwo(int64_t count, size_t piece, const TLaneTaker& take,
                                  const std::function<bool()>& poll, int64_t split) {
  Impl& impl = Impl::Open(FImpl);
  piece = std::max<size_t>(piece, 1);
  const auto blockSize = static_cast<int64_t>(PieceBlockSize(piece));
  const int64_t first = count / 2 - count / 2 % blockSize;
#ifdef _WIN32
  const bool twoLanes = false;
#else
  const bool twoLanes = count >= split && first > 0;
#endif
  if (!twoLanes) return TStream::ReadPiecesInTwo(count, piece, take, poll, split);

  impl.Flush();  // the OS must see every byte before it is read from it
  const int64_t start = impl.Pos;
  std::unique_ptr<TSecondLane> second;
  try {
    second = std::make_unique<TSecondLane>(impl.File, start + first, count - first, piece, take);
  } catch (const std::system_error&) {
    // No thread to be had: one lane still reads everything.
    return TStream::ReadPiecesInTwo(count, piece, take, poll, split);
  }
  const bool whole = ReadLane(
      impl.File, start, first, piece,
      [&take](const uint8_t* data, size_t n) { return take(0, data, n); }, second->Stopping());
  if (!whole) {
    second->Stop();
    second->Finish();  // lane 1's failure, if that is what stopped lane 0
    return false;
  }
  while (!second->WaitFor(std::chrono::milliseconds(kPollIntervalMs))) {
    if (poll && !poll()) {
      second->Stop();
      second->Finish();
      return false;
    }
  }
  if (!second->Finish()) return false;
  impl.Pos = start + count;
  return !poll || poll();
}

}  // namespace quillop
