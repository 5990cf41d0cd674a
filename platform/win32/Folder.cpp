// Folder listing, idle-file removal and the destination lock over Win32 calls.
#include "platform/Folder.h"

#include <windows.h>

#include <cstdint>
#include <cstdio>

#include "platform/FileSystem.h"
#include "platform/OsFile.h"
#include "platform/UniqueHandle.h"
#include "platform/win32/Handles.h"
#include "platform/win32/SysCalls.h"

namespace quillop {

namespace {

struct TFindTraits {
  using Type = HANDLE;
  static Type Invalid() { return INVALID_HANDLE_VALUE; }
  static void Close(Type handle) { ::FindClose(handle); }
};

}  // namespace

std::vector<String> ListFolder(const String& folder) {
  std::vector<String> names;
  std::wstring pattern = folder.empty() ? std::wstring(L".") : ToNativePath(folder);
  if (pattern.back() != L'\\' && pattern.back() != L'/' && pattern.back() != L':') pattern += L'\\';
  pattern += L'*';
  WIN32_FIND_DATAW data;
  const TUniqueHandle<TFindTraits> find(::FindFirstFileW(pattern.c_str(), &data));
  if (!find) return names;
  do {
    const std::wstring name = data.cFileName;
    if (name != L"." && name != L"..") names.push_back(FromNativePath(name));
  } while (::FindNextFileW(find.Get(), &data));
  return names;
}

int RemoveFilesOfEndedJoins() { return 0; }

bool TDestinationLock::Record(const String& /*path*/, const TFileId& /*id*/) { return false; }

namespace {

// The destination's name, case folded as the file system compares names, hashed
// (FNV-1a): a clash of two names only makes their joins take turns.
uint64_t FoldedNameHash(const String& name) {
  std::wstring folded = ToNativePath(name);
  if (!folded.empty())
    ::LCMapStringW(LOCALE_INVARIANT, LCMAP_UPPERCASE, folded.data(),
                   static_cast<int>(folded.size()), folded.data(), static_cast<int>(folded.size()));
  uint64_t hash = 0xcbf29ce484222325u;
  for (const wchar_t c : folded) hash = (hash ^ static_cast<uint16_t>(c)) * 0x100000001b3u;
  return hash;
}

}  // namespace

// A session's mutexes are the session's alone.
bool CanHoldJoinsApart(String& /*folder*/, std::string& /*problem*/) { return true; }

void TDestinationLock::Traits::Close(void* mutex) {
  ::ReleaseMutex(mutex);
  ::CloseHandle(mutex);
}

TDestinationLock::~TDestinationLock() = default;

TDestinationLock::Result TDestinationLock::Acquire(const String& path,
                                                   const std::function<bool()>& keepWaiting,
                                                   const std::function<void()>& waiting) {
  FHandle.Reset();
  const String folder = ExtractFilePath(path);
  const std::wstring native = folder.empty() ? std::wstring(L".") : ToNativePath(folder);
  BY_HANDLE_FILE_INFORMATION info;
  {
    // No access asked: the folder's identity needs no right to read it. Opened and
    // closed beside the file-operation seam: the lock decides no outcome of the join.
    const TUniqueHandle<TPlainFileTraits> dir(
        ::CreateFileW(native.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!dir || !::GetFileInformationByHandle(dir.Get(), &info)) return Result::Unavailable;
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
      ::SetLastError(ERROR_DIRECTORY);
      return Result::Unavailable;
    }
  }
  // The folder's identity, not its spelling, and the folded name name the mutex.
  const uint64_t hash = FoldedNameHash(path.substr(folder.size()));
  wchar_t name[96];
  std::swprintf(name, sizeof name / sizeof name[0],
                L"Local\\Quillop.join.%08lx.%08lx%08lx.%08lx%08lx",
                static_cast<unsigned long>(info.dwVolumeSerialNumber),
                static_cast<unsigned long>(info.nFileIndexHigh),
                static_cast<unsigned long>(info.nFileIndexLow),
                static_cast<unsigned long>(hash >> 32), static_cast<unsigned long>(hash));
  TUniqueHandle<TPlainHandleTraits> mutex(::CreateMutexW(nullptr, FALSE, name));
  if (!mutex) return Result::Unavailable;
  // Polled rather than blocking, so that a cancelled join stops waiting at once.
  const ULONGLONG start = ::GetTickCount64();
  bool told = false;
  for (;;) {
    const DWORD waited = ::WaitForSingleObject(mutex.Get(), 20);
    // Abandoned: its holder died; the mutex is ours now.
    if (waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED) break;
    if (waited != WAIT_TIMEOUT) return Result::Unavailable;
    if (!keepWaiting()) return Result::Stopped;
    if (!told && ::GetTickCount64() - start >= static_cast<ULONGLONG>(NoticeAfter.count())) {
      told = true;
      if (waiting) waiting();
    }
  }
  FHandle.Reset(mutex.Release());
  return Result::Held;
}

}  // namespace quillop
