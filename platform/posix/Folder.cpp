// Folder listing, idle-file removal and the destination lock over POSIX calls.
// Paths are UTF-8.
#include "platform/Folder.h"

#include <dirent.h>
#include <limits.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "platform/Errors.h"
#include "platform/FileSystem.h"
#include "platform/UniqueHandle.h"
#include "platform/posix/SysCalls.h"

namespace quillop {

namespace {

struct TDirTraits {
  using Type = DIR*;
  static Type Invalid() { return nullptr; }
  static void Close(Type dir) { ::closedir(dir); }
};

// A lock file's descriptor, like the lock's own, is outside the file-operation seam.
struct TLockFdTraits {
  using Type = int;
  static Type Invalid() { return -1; }
  static void Close(Type fd) { ::close(fd); }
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

namespace {

// The destination's name, case folded (ASCII and Latin-1), hashed (FNV-1a): a
// clash of two names only makes their joins take turns.
uint64_t FoldedNameHash(const String& name) {
  uint64_t hash = 0xcbf29ce484222325u;
  for (char16_t c : name) {
    if ((c >= u'a' && c <= u'z') || (c >= 0xE0 && c <= 0xFE && c != 0xF7))
      c = static_cast<char16_t>(c - 0x20);
    hash = (hash ^ c) * 0x100000001b3u;
  }
  return hash;
}

// Why `path` is no private folder of this user's (owned by it, no link, open to
// nobody else); empty when it is one. Made first when `make` says so.
std::string PrivateFolderProblem(const std::string& path, uid_t uid, bool make = true) {
  if (make && ::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return ErrorText(errno);
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return ErrorText(errno);
  if (!S_ISDIR(st.st_mode)) return "is not a folder";
  if (st.st_uid != uid) return "belongs to another user";
  if ((st.st_mode & 077) != 0) return "is open to other users";
  return {};
}

// This user's lock folder, the same for each of its processes whatever their
// environment: /tmp/quillop-<uid>, which a session and cron (with and without
// XDG_RUNTIME_DIR) both reach. Only where another user holds that name does a
// join fall back on $XDG_RUNTIME_DIR/quillop, which the system makes private.
// Empty, with the folder tried first and why it would not do, when neither is
// to be had.
std::string LockFolder(std::string* tried = nullptr, std::string* problem = nullptr) {
  const uid_t uid = ::geteuid();
  const std::string shared = "/tmp/quillop-" + std::to_string(uid);
  const std::string why = PrivateFolderProblem(shared, uid);
  if (why.empty()) return shared;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && runtime[0] == '/' &&
      PrivateFolderProblem(runtime, uid, false).empty()) {
    const std::string own = std::string(runtime) + "/quillop";
    if (PrivateFolderProblem(own, uid).empty()) return own;
  }
  if (tried != nullptr) *tried = shared;
  if (problem != nullptr)
    *problem = why + ", and there is no private $XDG_RUNTIME_DIR to use instead";
  return {};
}

bool SameInode(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The record a join keeps in its lock file: "<device> <inode> <path>\n".
std::string RecordText(const std::string& path, const TFileId& id) {
  return std::to_string(id.Volume) + " " + std::to_string(id.Index) + " " + path + "\n";
}

// Removes the file the lock file's record names, when a join that held the lock
// before made it and the name still leads to it, then empties the record. Only
// with the lock held, and only for a join that is gone.
bool RemoveRecordedFile(int fd) {
  std::string text(PATH_MAX + 64, '\0');
  const ssize_t got = ::pread(fd, text.data(), text.size(), 0);
  if (got <= 0) return false;
  text.resize(static_cast<size_t>(got));
  bool removed = false;
  unsigned long long device = 0, inode = 0;
  int start = 0;
  if (text.back() == '\n' &&
      std::sscanf(text.c_str(), "%llu %llu %n", &device, &inode, &start) == 2 && start > 0) {
    const std::string path = text.substr(static_cast<size_t>(start), text.size() - start - 1);
    struct stat st;
    // A file of that name that is not the one made (a user's, since) stays.
    if (!path.empty() && path[0] == '/' && ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        st.st_dev == device && st.st_ino == inode)
      removed = os::Unlink(path) == 0;
  }
  (void)::ftruncate(fd, 0);
  return removed;
}

}  // namespace

int RemoveFilesOfEndedJoins() {
  const std::string locks = LockFolder();
  if (locks.empty()) return 0;
  int removed = 0;
  for (const String& entry : ListFolder(FromNativePath(locks))) {
    const std::string name = ToNativePath(entry);
    if (!name.ends_with(".lock")) continue;
    const std::string file = locks + "/" + name;
    const TUniqueHandle<TLockFdTraits> fd(::open(file.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC));
    struct stat held, named;
    // A lock held is a join still running: its file is its own to keep or remove.
    if (!fd || ::flock(fd.Get(), LOCK_EX | LOCK_NB) != 0 || ::fstat(fd.Get(), &held) != 0 ||
        held.st_size == 0 || ::stat(file.c_str(), &named) != 0 || !SameInode(held, named))
      continue;
    removed += RemoveRecordedFile(fd.Get());
    // Still held: a waiter that gets the lock sees the name gone and starts over.
    ::unlink(file.c_str());
  }
  return removed;
}

bool TDestinationLock::Record(const String& path, const TFileId& id) {
  if (!FHandle) return false;
  const std::string text = RecordText(ToNativePath(ExpandFileName(path)), id);
  // On the disk before the file is: a power cut must not leave a file without its record.
  return ::ftruncate(FHandle.Get(), 0) == 0 &&
         ::pwrite(FHandle.Get(), text.data(), text.size(), 0) ==
             static_cast<ssize_t>(text.size()) &&
         ::fdatasync(FHandle.Get()) == 0;
}

bool CanHoldJoinsApart(String& folder, std::string& problem) {
  std::string tried;
  if (!LockFolder(&tried, &problem).empty()) return true;
  folder = FromNativePath(tried);
  return false;
}

void TDestinationLock::Traits::Close(int fd) { ::close(fd); }

TDestinationLock::~TDestinationLock() {
  // While still held: a waiter that gets the removed file's lock sees the name
  // gone and starts over on a new file.
  if (FHandle) ::unlink(FLockFile.c_str());
}

TDestinationLock::Result TDestinationLock::Acquire(const String& path,
                                                   const std::function<bool()>& keepWaiting,
                                                   const std::function<void()>& waiting) {
  if (FHandle) ::unlink(FLockFile.c_str());
  FHandle.Reset();
  const String folder = ExtractFilePath(path);
  struct stat dir;
  // Only search permission is needed here, not the right to read the folder.
  if (::stat(folder.empty() ? "." : ToNativePath(folder).c_str(), &dir) != 0)
    return Result::Unavailable;
  const std::string locks = LockFolder();
  if (locks.empty()) {
    errno = EACCES;  // no folder of ours: another user's, or open to others
    return Result::Unavailable;
  }
  char name[64];
  std::snprintf(name, sizeof name, "/%jx-%jx-%016jx.lock", static_cast<uintmax_t>(dir.st_dev),
                static_cast<uintmax_t>(dir.st_ino),
                static_cast<uintmax_t>(FoldedNameHash(path.substr(folder.size()))));
  const std::string file = locks + name;

  const auto start = std::chrono::steady_clock::now();
  bool told = false;
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    TUniqueHandle<Traits> fd(::open(file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) return Result::Unavailable;
    // Polled rather than blocking, so that a cancelled join stops waiting at once.
    while (::flock(fd.Get(), LOCK_EX | LOCK_NB) != 0) {
      if (errno != EWOULDBLOCK && errno != EINTR) return Result::Unavailable;
      if (!keepWaiting()) return Result::Stopped;
      if (!told && std::chrono::steady_clock::now() - start >= NoticeAfter) {
        told = true;
        if (waiting) waiting();
      }
      std::this_thread::sleep_for(pause);
      pause = std::min(pause * 2, std::chrono::milliseconds(20));
    }
    // The lock holds only while the name still leads to the locked file.
    struct stat held, named;
    if (::fstat(fd.Get(), &held) == 0 && ::stat(file.c_str(), &named) == 0 &&
        SameInode(held, named)) {
      // A join onto this destination that was killed may have left its file.
      if (held.st_size != 0) RemoveRecordedFile(fd.Get());
      FHandle = std::move(fd);
      FLockFile = file;
      return Result::Held;
    }
  }
}

}  // namespace quillop
