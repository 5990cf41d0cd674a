// TOsFile over POSIX descriptors.
#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "platform/Errors.h"
#include "platform/OsFile.h"
#include "platform/posix/SysCalls.h"

namespace quillop {

void TOsFileTraits::Close(int fd) { os::Close(fd, {}); }

TOsFile::TOsFile(const NativePath& path, TFileStream::Mode mode) : FPath(path) {
  if (mode == TFileStream::Mode::CreateNew) {
    const int fd = os::Open(path, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
      const int error = errno;
      if (error == EEXIST) throw EFileExists("cannot create file", ErrorText(error));
      throw EFCreateError("cannot create file", ErrorText(error));
    }
    FHandle.Reset(fd);
    FSizeAtOpen = 0;  // made by this call
    // Held until the file is closed, so that nobody clearing away files that a killed
    // process left behind takes this one while it is being written (platform/Folder.h).
    // A clearer holds its own lock only for a moment: waiting for it is short.
    while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
    }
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

void TOsFile::Close() {
  if (!FHandle) return;
  // close() is not retried on EINTR: the descriptor is gone either way.
  if (os::Close(FHandle.Release(), FPath) != 0 && errno != EINTR)
    throw EWriteError("close failed", ErrorText(errno));
}

}  // namespace quillop
