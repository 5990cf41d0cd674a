// Careful file operations over Win32 calls. Paths are wide strings.
#include "platform/SafeFiles.h"

#include <windows.h>

#include <array>
#include <filesystem>
#include <string_view>
#include <system_error>

#include "platform/Errors.h"
#include "platform/UniqueHandle.h"
#include "platform/win32/Handles.h"
#include "platform/win32/SysCalls.h"

namespace quillop {

bool PathTaken(const String& path) {
  return ::GetFileAttributesW(ToNativePath(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

LinkKind GetLinkKind(const String& path) {
  // The attributes are the name's own: a reparse point is not followed.
  const DWORD attributes = ::GetFileAttributesW(ToNativePath(path).c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return LinkKind::Missing;
  if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) return LinkKind::Link;
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) return LinkKind::Folder;
  if (attributes & FILE_ATTRIBUTE_DEVICE) return LinkKind::Other;
  return LinkKind::File;
}

bool IsWriteProtected(const String& path) {
  const DWORD attributes = ::GetFileAttributesW(ToNativePath(path).c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY) &&
         (attributes & FILE_ATTRIBUTE_READONLY);
}

bool IsHeldAgainstReplacing(const String& path) {
  // Asking for delete access while sharing everything fails exactly when some
  // other handle refused to share deletion: a rename onto the name would fail too.
  const TUniqueHandle<TPlainFileTraits> handle(::CreateFileW(
      ToNativePath(path).c_str(), DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
      nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  return !handle && ::GetLastError() == ERROR_SHARING_VIOLATION;
}

bool ForceDirectories(const String& path, std::string* reason) {
  std::error_code error;
  std::filesystem::create_directories(std::filesystem::path(ToNativePath(path)), error);
  if (GetPathKind(path) == PathKind::Folder) return true;
  // A Win32 code in the system's own words, in UTF-8 whatever the code page.
  if (reason != nullptr)
    *reason = !error                                       ? std::string("is not a folder")
              : error.category() == std::system_category() ? ErrorText(error.value())
                                                           : error.message();
  return false;
}

MoveResult MoveFileSafely(const String& from, const String& to, bool replace) {
  // MoveFileExW acts on the names themselves: a link at the target is replaced, not followed.
  if (os::Move(ToNativePath(from), ToNativePath(to), replace ? MOVEFILE_REPLACE_EXISTING : 0))
    return MoveResult::Moved;
  const DWORD error = ::GetLastError();
  if (!replace && (error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS))
    return MoveResult::TargetExists;
  return MoveResult::Failed;
}

namespace {

// Names that open a device in any folder, with or without an extension; the
// superscript digits ¹ ² ³ count as digits here, and stored names can hold them.
bool IsDeviceName(const String& name) {
  static constexpr std::array<std::u16string_view, 32> Devices = {
      u"CON",  u"PRN",       u"AUX",       u"NUL",       u"CONIN$",    u"CONOUT$", u"COM0",
      u"COM1", u"COM2",      u"COM3",      u"COM4",      u"COM5",      u"COM6",    u"COM7",
      u"COM8", u"COM9",      u"COM\u00b9", u"COM\u00b2", u"COM\u00b3", u"LPT0",    u"LPT1",
      u"LPT2", u"LPT3",      u"LPT4",      u"LPT5",      u"LPT6",      u"LPT7",    u"LPT8",
      u"LPT9", u"LPT\u00b9", u"LPT\u00b2", u"LPT\u00b3"};
  String stem = name.substr(0, name.find(u'.'));
  while (!stem.empty() && stem.back() == u' ') stem.pop_back();
  for (char16_t& c : stem)
    if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - u'a' + u'A');
  for (const auto device : Devices)
    if (stem == device) return true;
  return false;
}

}  // namespace

String LocalFileName(const String& name) {
  String local = name;
  for (char16_t& c : local)
    if (c < 0x20 || String(u"<>:\"/\\|?*").find(c) != String::npos) c = u'_';
  // Windows drops trailing dots and spaces, so the file would get another name.
  if (!local.empty() && (local.back() == u'.' || local.back() == u' ')) local.back() = u'_';
  if (IsDeviceName(local)) local.insert(local.begin(), u'_');
  return local;
}

bool SameFile(const String& a, const String& b) {
  // Opened for no access at all, sharing everything: this disturbs no other user.
  const auto identify = [](const String& path, BY_HANDLE_FILE_INFORMATION& info) {
    const TUniqueHandle<TPlainFileTraits> handle(::CreateFileW(
        ToNativePath(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
        nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    return handle && ::GetFileInformationByHandle(handle.Get(), &info) != 0;
  };
  BY_HANDLE_FILE_INFORMATION first, second;
  return identify(a, first) && identify(b, second) &&
         first.dwVolumeSerialNumber == second.dwVolumeSerialNumber &&
         first.nFileIndexHigh == second.nFileIndexHigh &&
         first.nFileIndexLow == second.nFileIndexLow;
}

String JoinPath(const String& folder, const String& name) {
  if (folder.empty()) return name;
  const char16_t last = folder.back();
  if (last == u'\\' || last == u'/' || last == u':') return folder + name;
  return folder + u'\\' + name;
}

}  // namespace quillop
