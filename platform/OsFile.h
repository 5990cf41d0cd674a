// The operating system's file underneath TFileStream: unbuffered I/O at explicit
// offsets on one owned handle. Platform layer only; one thread at a time. Every
// call that reaches the OS goes through the file-operation seam (FileOps.h).
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/Stream.h"
#include "platform/UniqueHandle.h"

namespace quillop {

#ifdef _WIN32
struct TOsFileTraits {
  using Type = void*;                                            // HANDLE
  static Type Invalid() { return reinterpret_cast<void*>(-1); }  // INVALID_HANDLE_VALUE
  static void Close(Type handle);
};
#else
struct TOsFileTraits {
  using Type = int;
  static Type Invalid() { return -1; }
  static void Close(Type fd);
};
#endif

class TOsFile {
 public:
  // Raises EFOpenError, EFCreateError or EFileExists as the mode's contract says.
  TOsFile(const NativePath& path, TFileStream::Mode mode);
  // Closes without reporting errors; Close() reports them.
  ~TOsFile();
  TOsFile(const TOsFile&) = delete;
  TOsFile& operator=(const TOsFile&) = delete;

  // The file's size as the OS knows it.
  int64_t Size();
  // Its size when it was opened, as far as the opening learnt it (no further call).
  int64_t SizeAtOpen() { return FSizeAtOpen >= 0 ? FSizeAtOpen : Size(); }
  // Reads up to count bytes at offset; fewer only at the end of the file. Raises EReadError.
  size_t ReadAt(int64_t offset, void* buffer, size_t count);
  // Writes all count bytes at offset or raises EWriteError.
  void WriteAt(int64_t offset, const void* buffer, size_t count);
  // Forces written data to the disk; raises EWriteError.
  void Sync();
  // Releases the handle; raises EWriteError when the OS reports a failure.
  void Close();
  bool IsOpen() const { return FHandle.Valid(); }
  // TFileStream::Unnamed, Lasting, Keep (after Sync), Identity and TakePermissionsOf.
  bool Unnamed() const { return FUnnamed; }
  bool Lasting() const { return !FUnnamed && !FMarked; }
  MoveResult Keep(const NativePath& path);
  TFileId Identity();
  bool TakePermissionsOf(const NativePath& from);

 private:
  NativePath FPath;  // for the file-operation seam
  TUniqueHandle<TOsFileTraits> FHandle;
  int64_t FSizeAtOpen = -1;
  bool FUnnamed = false;  // Linux: made with O_TMPFILE, not linked yet
  bool FMarked = false;   // Windows: delete-on-close
};

// False when QUILLOP_NAMED_TEMPORARIES is set: CreateUnseen then makes a plain
// named file, as where the system cannot do otherwise (a test switch).
bool UnseenFilesAllowed();

}  // namespace quillop
