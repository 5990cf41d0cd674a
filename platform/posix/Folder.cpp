// Folder listing and idle-file removal over POSIX calls. Paths are UTF-8.
#include "platform/Folder.h"

#include <dirent.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "platform/UniqueHandle.h"
#include "platform/posix/SysCalls.h"

namespace quillop {

namespace {

struct TDirTraits {
  using Type = DIR*;
  static Type Invalid() { return nullptr; }
  static void Close(Type dir) { ::closedir(dir); }
};

struct TFdTraits {
  using Type = int;
  static Type Invalid() { return -1; }
  static void Close(Type fd) { os::Close(fd, {}); }
};

}  // namespace

std::vector<String> ListFolder(const String& folder) {
  std::vector<String> names;
  const std::string native = folder.empty() ? std::string(".") : ToNativePath(folder);
  const TUniqueHandle<TDirTraits> dir(::opendir(native.c_str()));
  if (!dir) return names;
  while (const dirent* entry = ::readdir(dir.Get())) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(FromNativePath(name));
  }
  return names;
}

bool RemoveIdleFileIf(const String& path, size_t count,
                      const std::function<bool(const std::vector<uint8_t>&)>& abandoned) {
  const std::string native = ToNativePath(path);
  const TUniqueHandle<TFdTraits> fd(
      os::Open(native, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st;
  if (!fd || ::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  // A writer holds its lock until it closes the file: a taken lock means in use.
  if (::flock(fd.Get(), LOCK_EX | LOCK_NB) != 0) return false;
  std::vector<uint8_t> head(count);
  size_t got = 0;
  while (got < count) {
    const ssize_t n = os::Read(fd.Get(), head.data() + got, count - got, native);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  head.resize(got);
  // The name must still lead to the file that was examined.
  struct stat now;
  if (!abandoned(head) || ::lstat(native.c_str(), &now) != 0 || now.st_ino != st.st_ino ||
      now.st_dev != st.st_dev)
    return false;
  return os::Unlink(native) == 0;
}

void TFolderLock::Traits::Close(int fd) { os::Close(fd, {}); }

TFolderLock::~TFolderLock() = default;

TFolderLock::Result TFolderLock::Acquire(const String& folder,
                                         const std::function<bool()>& keepWaiting) {
  FHandle.Reset();
  const std::string native = folder.empty() ? std::string(".") : ToNativePath(folder);
  TUniqueHandle<Traits> fd(os::Open(native, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return Result::Failed;
  // Polled rather than blocking, so that a cancelled join stops waiting at once.
  auto pause = std::chrono::milliseconds(1);
  while (::flock(fd.Get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK && errno != EINTR) return Result::Failed;
    if (!keepWaiting()) return Result::Stopped;
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(20));
  }
  FHandle = std::move(fd);
  return Result::Held;
}

}  // namespace quillop
