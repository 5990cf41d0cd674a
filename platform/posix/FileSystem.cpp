// Whole-file operations over POSIX calls. Paths are UTF-8.
#include "platform/FileSystem.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/posix/SysCalls.h"

namespace quillop {

PathKind GetPathKind(const String& path) {
  struct stat st;
  if (::stat(ToNativePath(path).c_str(), &st) != 0) return PathKind::Missing;
  if (S_ISREG(st.st_mode)) return PathKind::File;
  if (S_ISDIR(st.st_mode)) return PathKind::Folder;
  return PathKind::Other;
}

int64_t FreeSpace(const String& folder) {
  struct statvfs fs;
  if (::statvfs(folder.empty() ? "." : ToNativePath(folder).c_str(), &fs) != 0) return -1;
  // f_bavail, not f_bfree: the blocks kept for root are not this user's to fill.
  return static_cast<int64_t>(fs.f_bavail) * static_cast<int64_t>(fs.f_frsize);
}

bool DeleteFile(const String& path) { return os::Unlink(ToNativePath(path)) == 0; }

bool ReplaceFile(const String& from, const String& to, bool durable) {
  const std::string source = ToNativePath(from);
  const std::string target = ToNativePath(to);
  // The caller has forced the new contents to the disk (TFileStream::Sync) before this.
  if (os::Rename(source, target) != 0) return false;
  if (durable) {
    // The rename is done and cannot be undone; a failed folder sync only loses durability.
    SyncFolderOf(to);
  }
  return true;
}

bool SyncFolderOf(const String& path) {
  const std::string folder = ToNativePath(ExtractFilePath(path));
  return os::SyncFolder(folder.empty() ? "." : folder);
}

bool CopyPermissions(const String& from, const String& to) {
  struct stat source;
  if (::stat(ToNativePath(from).c_str(), &source) != 0) return false;
  const int fd = ::open(ToNativePath(to).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat target;
  bool ok = ::fstat(fd, &target) == 0;
  // Only a privileged process may give a file away; a failure leaves it the caller's.
  if (ok && (target.st_uid != source.st_uid || target.st_gid != source.st_gid))
    (void)::fchown(fd, source.st_uid, source.st_gid);
  ok = ok && ::fchmod(fd, source.st_mode & 0777) == 0;
  ::close(fd);
  return ok;
}

String ExtractFilePath(const String& path) {
  const size_t slash = path.find_last_of(u'/');
  return slash == String::npos ? String() : path.substr(0, slash + 1);
}

namespace {

// The current folder; empty when the OS cannot tell it.
std::string CurrentFolder() {
  std::vector<char> cwd(4096);
  while (::getcwd(cwd.data(), cwd.size()) == nullptr) {
    if (errno != ERANGE) return {};
    cwd.resize(cwd.size() * 2);
  }
  return cwd.data();
}

// Lexical: "." and empty components go, ".." takes the previous one away; a
// trailing separator stays, because it marks a folder. `cwd` is asked for only
// when the path is relative.
template <typename GetCwd>
String Expand(const String& path, GetCwd&& getCwd) {
  if (path.empty()) return path;
  std::string full = ToNativePath(path);
  if (full[0] != '/') {
    const std::string& cwd = getCwd();
    if (cwd.empty()) return path;
    full = cwd + "/" + full;
  }
  // Built in place: one string, no list of components (a join expands each source).
  std::string result;
  result.reserve(full.size());
  for (size_t start = 1; start <= full.size();) {
    size_t end = full.find('/', start);
    if (end == std::string::npos) end = full.size();
    const std::string_view part(full.data() + start, end - start);
    if (part == "..") {
      result.resize(result.empty() ? 0 : result.rfind('/'));
    } else if (!part.empty() && part != ".") {
      result += '/';
      result += part;
    }
    start = end + 1;
  }
  const bool folder = full.back() == '/' || full.ends_with("/.") || full.ends_with("/..");
  if (result.empty() || folder) result += "/";
  return FromNativePath(result);
}

}  // namespace

String ExpandFileName(const String& path) {
  std::string cwd;
  return Expand(path, [&]() -> const std::string& { return cwd = CurrentFolder(); });
}

TStringList ExpandFileNames(const TStringList& paths) {
  std::optional<std::string> cwd;
  TStringList result;
  result.reserve(paths.size());
  for (const String& path : paths)
    result.push_back(Expand(path, [&]() -> const std::string& {
      if (!cwd) cwd = CurrentFolder();
      return *cwd;
    }));
  return result;
}

}  // namespace quillop
