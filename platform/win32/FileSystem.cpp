// Whole-file operations over Win32 calls. Paths are wide strings.
#include "platform/FileSystem.h"

#include <windows.h>

#include <vector>

#include "platform/win32/SysCalls.h"

// <windows.h> turns these names into macros for its own functions; here they are ours.
#undef DeleteFile
#undef ReplaceFile

namespace quillop {

PathKind GetPathKind(const String& path) {
  // GetFileAttributesW reports a link's own attributes; opening follows it.
  const DWORD attributes = ::GetFileAttributesW(ToNativePath(path).c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return PathKind::Missing;
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) return PathKind::Folder;
  if (attributes & FILE_ATTRIBUTE_DEVICE) return PathKind::Other;
  return PathKind::File;
}

int64_t FreeSpace(const String& folder) {
  // The caller's share: a disk quota counts.
  ULARGE_INTEGER available;
  if (!::GetDiskFreeSpaceExW(folder.empty() ? L"." : ToNativePath(folder).c_str(), &available,
                             nullptr, nullptr))
    return -1;
  return static_cast<int64_t>(available.QuadPart);
}

bool DeleteFile(const String& path) { return os::Delete(ToNativePath(path)) != 0; }

// A rename within one volume is atomic; write-through makes the move durable in
// every case, so `durable` needs nothing more here.
bool ReplaceFile(const String& from, const String& to, bool /*durable*/) {
  return os::Move(ToNativePath(from), ToNativePath(to),
                  MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
}

bool SyncFolderOf(const String& /*path*/) { return true; }

bool CopyPermissions(const String& /*from*/, const String& /*to*/) { return true; }

String ExtractFilePath(const String& path) {
  const size_t separator = path.find_last_of(u"/\\:");
  return separator == String::npos ? String() : path.substr(0, separator + 1);
}

String ExpandFileName(const String& path) {
  if (path.empty()) return path;
  const std::wstring native = ToNativePath(path);
  std::vector<wchar_t> full(MAX_PATH);
  for (;;) {
    const DWORD length =
        ::GetFullPathNameW(native.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
    if (length == 0) return path;
    if (length < full.size()) return FromNativePath(std::wstring(full.data(), length));
    full.resize(length);
  }
}

TStringList ExpandFileNames(const TStringList& paths) {
  TStringList result;
  result.reserve(paths.size());
  for (const String& path : paths) result.push_back(ExpandFileName(path));
  return result;
}

}  // namespace quillop
