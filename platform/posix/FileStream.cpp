// TOsFile over POSIX descriptors.
#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/Errors.h"
#include "platform/OsFile.h"
#include "platform/posix/SysCalls.h"

namespace quillop {

void TOsFileTraits::Close(int fd) { os::Close(fd, {}); }

bool UnseenFilesAllowed() {
  static const bool allowed = std::getenv("QUILLOP_NAMED_TEMPORARIES") == nullptr;
  return allowed;
}

namespace {

// The folder part of a path, "." for a bare name.
std::string FolderOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// A file system without unnamed files answers one of these (tmpfs, ext4, xfs and
// btrfs have them; others, and kernels before 3.11, do not).
bool Unoffered(int error) {
  return error == EOPNOTSUPP || error == EISDIR || error == EINVAL || error == ENOSYS;
}

}  // namespace

TOsFile::TOsFile(const NativePath& path, TFileStream::Mode mode) : FPath(path) {
#ifdef O_TMPFILE
  if (mode == TFileStream::Mode::CreateUnseen && UnseenFilesAllowed()) {
    const int fd = os::OpenUnnamed(FolderOf(path), path);
    if (fd >= 0) {
      FHandle.Reset(fd);
      FSizeAtOpen = 0;
      FUnnamed = true;
      return;
    }
    // Anything but a refusal of the kind is the folder's: the named file would fail too.
    if (!Unoffered(errno)) throw EFCreateError("cannot create file", ErrorText(errno));
  }
#endif
  if (mode != TFileStream::Mode::OpenRead) {
    const int fd = os::Open(path, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
      const int error = errno;
      if (error == EEXIST) throw EFileExists("cannot create file", ErrorText(error));
      throw EFCreateError("cannot create file", ErrorText(error));
    }
    FHandle.Reset(fd);
    FSizeAtOpen = 0;  // made by this call
  } else {
    // O_NONBLOCK: a named pipe opens at once instead of waiting for a writer, and is
    // then refused below; it changes nothing for a regular file. So a caller need not
    // look the name up beforehand to keep from hanging.
    const int fd = os::Open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) throw EFOpenError("cannot open file", ErrorText(errno));
    FHandle.Reset(fd);
    // A folder, pipe or device opens for reading but is no file to read.
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
      throw EFOpenError("cannot open file", "not a regular file");
    FSizeAtOpen = static_cast<int64_t>(st.st_size);
  }
}

TOsFile::~TOsFile() {
  if (FHandle) os::Close(FHandle.Release(), FPath);
}

int64_t TOsFile::Size() {
  struct stat st;
  if (::fstat(FHandle.Get(), &st) != 0)
    throw EStreamError("cannot get file size", ErrorText(errno));
  return static_cast<int64_t>(st.st_size);
}

size_t TOsFile::ReadAt(int64_t offset, void* buffer, size_t count) {
  auto* p = static_cast<char*>(buffer);
  size_t done = 0;
  while (done < count) {
    const ssize_t n = os::ReadAt(FHandle.Get(), p + done, count - done,
                                 static_cast<off_t>(offset + static_cast<int64_t>(done)), FPath);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw EReadError("read failed", ErrorText(errno));
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return done;
}

void TOsFile::WriteAt(int64_t offset, const void* buffer, size_t count) {
  const auto* p = static_cast<const char*>(buffer);
  size_t done = 0;
  while (done < count) {
    const ssize_t n = os::WriteAt(FHandle.Get(), p + done, count - done,
                                  static_cast<off_t>(offset + static_cast<int64_t>(done)), FPath);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw EWriteError("write failed", ErrorText(errno));
    }
    if (n == 0) throw EWriteError("write failed: no progress");
    done += static_cast<size_t>(n);
  }
}

void TOsFile::Sync() {
  if (os::Fsync(FHandle.Get(), FPath) != 0) throw EWriteError("fsync failed", ErrorText(errno));
}

MoveResult TOsFile::Keep(const NativePath& path) {
  if (!FUnnamed) return path == FPath ? MoveResult::Moved : MoveResult::Failed;
  // linkat never replaces: a name taken meanwhile is left alone.
  if (os::LinkUnnamed(FHandle.Get(), path) != 0)
    return errno == EEXIST ? MoveResult::TargetExists : MoveResult::Failed;
  FUnnamed = false;
  FPath = path;
  return MoveResult::Moved;
}

TFileId TOsFile::Identity() {
  struct stat st;
  if (::fstat(FHandle.Get(), &st) != 0) return {};
  return {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

bool TOsFile::TakePermissionsOf(const NativePath& from) {
  struct stat source, target;
  if (::stat(from.c_str(), &source) != 0 || ::fstat(FHandle.Get(), &target) != 0) return false;
  // Only a privileged process may give a file away; a failure leaves it the caller's.
  if (target.st_uid != source.st_uid || target.st_gid != source.st_gid)
    (void)::fchown(FHandle.Get(), source.st_uid, source.st_gid);
  return ::fchmod(FHandle.Get(), source.st_mode & 0777) == 0;
}

void TOsFile::Close() {
  if (!FHandle) return;
  // close() is not retried on EINTR: the descriptor is gone either way.
  if (os::Close(FHandle.Release(), FPath) != 0 && errno != EINTR)
    throw EWriteError("close failed", ErrorText(errno));
}

}  // namespace quillop
