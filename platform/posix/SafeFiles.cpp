// Careful file operations over POSIX calls. Paths are UTF-8.
#include "platform/SafeFiles.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>

#include "platform/posix/SysCalls.h"

namespace quillop {

bool PathTaken(const String& path) {
  struct stat st;
  return ::lstat(ToNativePath(path).c_str(), &st) == 0;
}

LinkKind GetLinkKind(const String& path) {
  struct stat st;
  if (::lstat(ToNativePath(path).c_str(), &st) != 0) return LinkKind::Missing;
  if (S_ISLNK(st.st_mode)) return LinkKind::Link;
  if (S_ISREG(st.st_mode)) return LinkKind::File;
  if (S_ISDIR(st.st_mode)) return LinkKind::Folder;
  return LinkKind::Other;
}

bool IsWriteProtected(const String& path) {
  struct stat st;
  return ::stat(ToNativePath(path).c_str(), &st) == 0 &&
         (st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0;
}

bool IsHeldAgainstReplacing(const String& /*path*/) { return false; }

bool ForceDirectories(const String& path, std::string* reason) {
  std::error_code error;
  std::filesystem::create_directories(std::filesystem::path(ToNativePath(path)), error);
  if (GetPathKind(path) == PathKind::Folder) return true;
  if (reason != nullptr) *reason = error ? error.message() : "is not a folder";
  return false;
}

MoveResult MoveFileSafely(const String& from, const String& to, bool replace) {
  const std::string source = ToNativePath(from);
  const std::string target = ToNativePath(to);
  if (replace) {
    // rename() swaps the directory entry: a link at the target is replaced, not followed.
    return os::Rename(source, target) == 0 ? MoveResult::Moved : MoveResult::Failed;
  }
#ifdef RENAME_NOREPLACE
  if (os::RenameNoReplace(source, target) == 0) return MoveResult::Moved;
  if (errno == EEXIST) return MoveResult::TargetExists;
  if (errno != EINVAL && errno != ENOSYS) return MoveResult::Failed;
#endif
  // A file system without the no-replace rename: a hard link fails on any
  // existing name, and never follows a link there.
  if (os::Link(source, target) == 0) {
    if (os::Unlink(source) == 0) return MoveResult::Moved;
    // Both names lead to the file: no move took place unless the old one went.
    // The new name is this call's own (link() never replaces), so it goes instead.
    os::Unlink(target);
    return MoveResult::Failed;
  }
  if (errno == EEXIST) return MoveResult::TargetExists;
  // No hard links either (FAT; a FUSE file system, whose kernel may answer ENOSYS):
  // the check and the rename are two steps, the best left.
  if (errno != EPERM && errno != ENOTSUP && errno != EOPNOTSUPP && errno != ENOSYS)
    return MoveResult::Failed;
  if (PathTaken(to)) return MoveResult::TargetExists;
  return os::Rename(source, target) == 0 ? MoveResult::Moved : MoveResult::Failed;
}

String LocalFileName(const String& name) {
  String local = name;
  for (char16_t& c : local)
    if (c == u'/' || c == u'\0') c = u'_';
  return local;
}

bool SameFile(const String& a, const String& b) {
  struct stat first, second;
  return ::stat(ToNativePath(a).c_str(), &first) == 0 &&
         ::stat(ToNativePath(b).c_str(), &second) == 0 && first.st_dev == second.st_dev &&
         first.st_ino == second.st_ino;
}

String JoinPath(const String& folder, const String& name) {
  if (folder.empty()) return name;
  if (folder.back() == u'/') return folder + name;
  return folder + u'/' + name;
}

}  // namespace quillop
