// Careful file operations over POSIX calls. Paths are UTF-8.
#include "platform/SafeFiles.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>

namespace quillop {

bool PathTaken(const String& path) {
  struct stat st;
  return ::lstat(ToNativePath(path).c_str(), &st) == 0;
}

bool ForceDirectories(const String& path) {
  std::error_code error;
  std::filesystem::create_directories(std::filesystem::path(ToNativePath(path)), error);
  return GetPathKind(path) == PathKind::Folder;
}

MoveResult MoveFileSafely(const String& from, const String& to, bool replace) {
  const std::string source = ToNativePath(from);
  const std::string target = ToNativePath(to);
  if (replace) {
    // rename() swaps the directory entry: a link at the target is replaced, not followed.
    return ::rename(source.c_str(), target.c_str()) == 0 ? MoveResult::Moved : MoveResult::Failed;
  }
#ifdef RENAME_NOREPLACE
  if (::renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0)
    return MoveResult::Moved;
  if (errno == EEXIST) return MoveResult::TargetExists;
  if (errno != EINVAL && errno != ENOSYS) return MoveResult::Failed;
#endif
  // A file system without the no-replace rename: a hard link fails on any
  // existing name, and never follows a link there.
  if (::link(source.c_str(), target.c_str()) == 0) {
    ::unlink(source.c_str());
    return MoveResult::Moved;
  }
  if (errno == EEXIST) return MoveResult::TargetExists;
  if (errno != EPERM && errno != ENOTSUP && errno != EOPNOTSUPP) return MoveResult::Failed;
  // No hard links either (FAT): the check and the rename are two steps, the best left.
  if (PathTaken(to)) return MoveResult::TargetExists;
  return ::rename(source.c_str(), target.c_str()) == 0 ? MoveResult::Moved : MoveResult::Failed;
}

bool IsLocalFileName(const String& name) {
  return !name.empty() && name != u"." && name != u".." && name.find(u'/') == String::npos &&
         name.find(u'\0') == String::npos;
}

String JoinPath(const String& folder, const String& name) {
  if (folder.empty()) return name;
  if (folder.back() == u'/') return folder + name;
  return folder + u'/' + name;
}

}  // namespace quillop
