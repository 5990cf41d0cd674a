// Seekable byte streams: the interface the format helpers and the engine read and
// write through, an in-memory stream for tests, and the file stream over an OS
// handle. A stream belongs to one thread at a time.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "platform/Strings.h"

namespace quillop {

enum class SeekOrigin { Begin, Current, End };

class TStream {
 public:
  virtual ~TStream() = default;
  TStream() = default;
  TStream(const TStream&) = delete;
  TStream& operator=(const TStream&) = delete;

  virtual int64_t Size() = 0;
  virtual int64_t Position() = 0;
  // Returns the new position; a position before the start raises EStreamError.
  virtual int64_t Seek(int64_t offset, SeekOrigin origin) = 0;
  // Reads up to count bytes; fewer only at the end of the stream. Raises EReadError on failure.
  virtual size_t Read(void* buffer, size_t count) = 0;
  // Writes all count bytes at the position or raises EWriteError.
  virtual void Write(const void* buffer, size_t count) = 0;

  // Reads exactly count bytes or raises EReadError.
  void ReadBuffer(void* buffer, size_t count);
  void WriteBuffer(const void* buffer, size_t count) { Write(buffer, count); }
  // Appends count bytes read from source's position at this stream's position.
  // Raises EReadError when source has fewer.
  virtual void CopyFrom(TStream& source, int64_t count);

  // Reads the next count bytes in order and hands them to `take` in pieces of
  // `piece` bytes (the last one may be shorter), lent only for the call. Returns
  // false as soon as `take` does, true once all are taken. Raises EReadError when
  // the stream holds fewer bytes; pieces before the missing ones may have been
  // taken by then. The position is left unspecified. A memory stream lends its
  // own bytes, a file stream those its buffer holds; otherwise a few pieces at a
  // time are read into a block that stays in the CPU's cache.
  using TPieceTaker = std::function<bool(const uint8_t* data, size_t count)>;
  virtual bool ReadPieces(int64_t count, size_t piece, const TPieceTaker& take);

  // As ReadPieces, but a file's range of `split` bytes or more is read as two
  // halves at once, each on its own core. Lane 0, the first half, is handed over in
  // order on the calling thread; lane 1, the rest, in order on a second thread at
  // the same time, so whatever lane 1's `take` touches must be its own or atomic.
  // Once lane 0 is taken and lane 1 still runs, `poll` is called on the calling
  // thread about every kPollIntervalMs, and once more when lane 1 has ended. `take`
  // or `poll` returning false stops both lanes and returns false. A failure of
  // either lane is raised on the calling thread once the second thread has ended.
  // Shorter ranges, and streams that are no file, go to lane 0 whole, with no second
  // thread and no `poll`. The position is left unspecified.
  using TLaneTaker = std::function<bool(int lane, const uint8_t* data, size_t count)>;
  static constexpr int64_t kTwoLaneMinimum = 8 << 20;
  static constexpr int kPollIntervalMs = 50;
  virtual bool ReadPiecesInTwo(int64_t count, size_t piece, const TLaneTaker& take,
                               const std::function<bool()>& poll, int64_t split = kTwoLaneMinimum);
};

// Hands count bytes of data to `take` in pieces of `piece` bytes, the last one
// perhaps shorter; false as soon as `take` returns false.
bool TakePieces(const uint8_t* data, size_t count, size_t piece, const TStream::TPieceTaker& take);

// The block that pieces are read in: whole pieces, about as much as a plain copy
// reads at a time (128 KiB), small enough to stay in the CPU's cache.
inline size_t PieceBlockSize(size_t piece) {
  return piece * std::max<size_t>(1, 128 * 1024 / piece);
}

class TMemoryStream final : public TStream {
 public:
  TMemoryStream() = default;
  explicit TMemoryStream(std::vector<uint8_t> bytes) : FData(std::move(bytes)) {}

  int64_t Size() override { return static_cast<int64_t>(FData.size()); }
  int64_t Position() override { return FPosition; }
  int64_t Seek(int64_t offset, SeekOrigin origin) override;
  size_t Read(void* buffer, size_t count) override;
  void Write(const void* buffer, size_t count) override;
  bool ReadPieces(int64_t count, size_t piece, const TPieceTaker& take) override;

  const std::vector<uint8_t>& Bytes() const { return FData; }

 private:
  std::vector<uint8_t> FData;
  int64_t FPosition = 0;
};

// Which file a name leads to, for proof that a file is the one a join made.
struct TFileId {
  uint64_t Volume = 0, Index = 0;
  bool operator==(const TFileId&) const = default;
};

enum class MoveResult { Moved, TargetExists, Failed };

class TFileStream final : public TStream {
 public:
  enum class Mode {
    OpenRead,      // an existing regular file, read only; raises EFOpenError for any other
                   // name (a pipe is refused without waiting for a writer)
    CreateNew,     // a new file, read and write; never truncates: raises EFileExists
                   // when the name is taken, EFCreateError otherwise
    CreateUnseen,  // as CreateNew, but the file is gone should the process die before
                   // Keep: Linux makes it without a name in the path's folder
                   // (O_TMPFILE), Windows marks it delete-on-close. Where the system
                   // refuses either, or QUILLOP_NAMED_TEMPORARIES is set in the
                   // environment, it is an ordinary new file at the path
  };
  TFileStream(const String& path, Mode mode);
  // Closes without reporting errors; call Close() to learn whether buffered bytes reached the OS.
  ~TFileStream() override;

  int64_t Size() override;
  int64_t Position() override;
  int64_t Seek(int64_t offset, SeekOrigin origin) override;
  size_t Read(void* buffer, size_t count) override;
  void Write(const void* buffer, size_t count) override;
  void CopyFrom(TStream& source, int64_t count) override;
  bool ReadPieces(int64_t count, size_t piece, const TPieceTaker& take) override;
  bool ReadPiecesInTwo(int64_t count, size_t piece, const TLaneTaker& take,
                       const std::function<bool()>& poll, int64_t split = kTwoLaneMinimum) override;

  // Hands everything written so far to the OS and forces it to the disk.
  void Sync();
  // True while a CreateUnseen file has no name at all (Linux, O_TMPFILE).
  bool Unnamed() const;
  // True when the file would outlive this process were it killed now.
  bool Lasting() const;
  // Forces everything written to the disk, then makes the file lasting under
  // `path`. An unnamed file is linked to it, never over an existing name
  // (TargetExists); any other file must
  // already have that name (a delete-on-close mark is cleared). Raises EWriteError
  // when the bytes cannot be forced to the disk.
  MoveResult Keep(const String& path);
  // The file's identity on its volume (device and inode, volume serial and index).
  TFileId Identity();
  // Gives the file the permission bits, owner and group of the file `from`, as
  // CopyPermissions does (platform/FileSystem.h); by handle, so an unnamed file too.
  bool TakePermissionsOf(const String& from);
  // Hands everything written to the OS and releases the handle; raises EWriteError.
  void Close();
  const String& FileName() const { return FFileName; }

  // A written stream moves to large buffers, which a thread of its own writes,
  // once it has written this many bytes (32 MiB by default). Tests lower it to
  // reach that path with small files; streams opened afterwards take it.
  static void SetGrowAfter(int64_t bytes);
  static int64_t GrowAfter();

 private:
  struct Impl;
  std::unique_ptr<Impl> FImpl;
  String FFileName;
};

}  // namespace quillop
