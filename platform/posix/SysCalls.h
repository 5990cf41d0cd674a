// The POSIX file calls of the platform layer, each asking the file-operation seam
// first (platform/FileOps.h): a fault the hook asks for comes back as the call's
// own failure, -1 with errno set. Internal to platform/posix/; any thread.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/types.h>
#include <unistd.h>

#include <string>

#include "platform/FileOps.h"

namespace quillop::os {

inline int FaultErrno(FileFault fault) {
  switch (fault) {
    case FileFault::None:
      break;
    case FileFault::NoSpace:
      return ENOSPC;
    case FileFault::IO:
      return EIO;
    case FileFault::Access:
      return EACCES;
    case FileFault::Unsupported:
      return EINVAL;
  }
  return 0;
}

// True, with errno set, when the hook fails the operation.
inline bool Injected(FileOp op, const std::string& path) {
  const FileFault fault = CheckFileOp(op, path);
  if (fault == FileFault::None) return false;
  errno = FaultErrno(fault);
  return true;
}

// open(2), retried on EINTR; O_CREAT makes it a creation.
inline int Open(const std::string& path, int flags, mode_t mode = 0) {
  if (Injected((flags & O_CREAT) ? FileOp::Create : FileOp::Open, path)) return -1;
  int fd;
  do {
    fd = ::open(path.c_str(), flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

#ifdef O_TMPFILE
// A new file without a name in `folder` (O_TMPFILE), which goes with its last
// descriptor unless LinkUnnamed names it. The seam sees it as the creation of
// `path`, the name it would otherwise have: an injected Unsupported makes the
// caller fall back on that named file.
inline int OpenUnnamed(const std::string& folder, const std::string& path) {
  if (Injected(FileOp::Create, path)) return -1;
  int fd;
  do {
    fd = ::open(folder.c_str(), O_RDWR | O_TMPFILE | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  return fd;
}
#endif

// Gives the file of descriptor fd, made by OpenUnnamed, the name `to`; never over
// an existing name (EEXIST). Through /proc/self/fd, which needs no privilege;
// AT_EMPTY_PATH where /proc is not mounted.
inline int LinkUnnamed(int fd, const std::string& to) {
  if (Injected(FileOp::Rename, to)) return -1;
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, to.c_str(), AT_SYMLINK_FOLLOW) == 0) return 0;
  if (errno != ENOENT) return -1;
  return ::linkat(fd, "", AT_FDCWD, to.c_str(), AT_EMPTY_PATH);
}

inline ssize_t Read(int fd, void* buffer, size_t count, const std::string& path) {
  if (Injected(FileOp::Read, path)) return -1;
  return ::read(fd, buffer, count);
}

inline ssize_t Write(int fd, const void* buffer, size_t count, const std::string& path) {
  if (Injected(FileOp::Write, path)) return -1;
  return ::write(fd, buffer, count);
}

// At an explicit offset, leaving the descriptor's own position alone: one call
// where a seek and a read would be two.
inline ssize_t ReadAt(int fd, void* buffer, size_t count, off_t offset, const std::string& path) {
  if (Injected(FileOp::Read, path)) return -1;
  return ::pread(fd, buffer, count, offset);
}

inline ssize_t WriteAt(int fd, const void* buffer, size_t count, off_t offset,
                       const std::string& path) {
  if (Injected(FileOp::Write, path)) return -1;
  return ::pwrite(fd, buffer, count, offset);
}

inline int Fsync(int fd, const std::string& path) {
  if (Injected(FileOp::Sync, path)) return -1;
  return ::fsync(fd);
}

// The descriptor is released whatever the outcome, as close(2) itself does.
inline int Close(int fd, const std::string& path) {
  const bool injected = Injected(FileOp::Close, path);
  const int error = errno;
  const int result = ::close(fd);
  if (!injected) return result;
  errno = error;
  return -1;
}

// Forces a folder's entries to the disk.
inline bool SyncFolder(const std::string& path) {
  const int fd = Open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool synced = Fsync(fd, path) == 0;
  return Close(fd, path) == 0 && synced;
}

inline int Rename(const std::string& from, const std::string& to) {
  if (Injected(FileOp::Rename, to)) return -1;
  return ::rename(from.c_str(), to.c_str());
}

#ifdef RENAME_NOREPLACE
inline int RenameNoReplace(const std::string& from, const std::string& to) {
  if (Injected(FileOp::Rename, to)) return -1;
  return ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE);
}
#endif

// The first half of a move by hard link: it gives the file its new name. A file
// system without links answers EPERM, EOPNOTSUPP or (FUSE, before Linux 6.x)
// ENOSYS; an injected Unsupported is the last, the one most easily missed.
inline int Link(const std::string& from, const std::string& to) {
  if (Injected(FileOp::Rename, to)) {
    if (errno == EINVAL) errno = ENOSYS;
    return -1;
  }
  return ::link(from.c_str(), to.c_str());
}

inline int Unlink(const std::string& path) {
  if (Injected(FileOp::Delete, path)) return -1;
  return ::unlink(path.c_str());
}

}  // namespace quillop::os
