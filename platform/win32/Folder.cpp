// Folder listing and idle-file removal over Win32 calls.
#include "platform/Folder.h"

#include <windows.h>

#include <cstdio>

#include "platform/UniqueHandle.h"
#include "platform/win32/SysCalls.h"

namespace quillop {

namespace {

struct TFindTraits {
  using Type = HANDLE;
  static Type Invalid() { return INVALID_HANDLE_VALUE; }
  static void Close(Type handle) { ::FindClose(handle); }
};

struct TFileTraits {
  using Type = HANDLE;
  static Type Invalid() { return INVALID_HANDLE_VALUE; }
  static void Close(Type handle) { os::Close(handle, {}); }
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

bool RemoveIdleFileIf(const String& path, size_t count,
                      const std::function<bool(const std::vector<uint8_t>&)>& abandoned) {
  const std::wstring native = ToNativePath(path);
  // Sharing only reading: a writer still holding the file makes this open fail,
  // and while this handle is open no writer can start.
  const TUniqueHandle<TFileTraits> file(os::Open(native, GENERIC_READ | DELETE, FILE_SHARE_READ,
                                                 OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT));
  if (!file) return false;
  BY_HANDLE_FILE_INFORMATION info;
  if (!::GetFileInformationByHandle(file.Get(), &info) ||
      (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0)
    return false;
  std::vector<uint8_t> head(count);
  size_t got = 0;
  while (got < count) {
    DWORD n = 0;
    if (!os::Read(file.Get(), head.data() + got, static_cast<DWORD>(count - got), &n, native) ||
        n == 0)
      break;
    got += n;
  }
  head.resize(got);
  if (!abandoned(head)) return false;
  if (CheckFileOp(FileOp::Delete, native) != FileFault::None) return false;
  FILE_DISPOSITION_INFO disposition{TRUE};
  return ::SetFileInformationByHandle(file.Get(), FileDispositionInfo, &disposition,
                                      sizeof disposition) != 0;
}

void TFolderLock::Traits::Close(void* mutex) {
  ::ReleaseMutex(mutex);
  ::CloseHandle(mutex);
}

TFolderLock::~TFolderLock() = default;

TFolderLock::Result TFolderLock::Acquire(const String& folder,
                                         const std::function<bool()>& keepWaiting) {
  FHandle.Reset();
  const std::wstring native = folder.empty() ? std::wstring(L".") : ToNativePath(folder);
  BY_HANDLE_FILE_INFORMATION info;
  {
    TUniqueHandle<TFileTraits> dir(os::Open(native, 0,
                                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                            OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS));
    if (!dir || !::GetFileInformationByHandle(dir.Get(), &info)) return Result::Failed;
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
      ::SetLastError(ERROR_DIRECTORY);
      return Result::Failed;
    }
    // Only its identity was needed; closed by name, as every close of an opened file is.
    os::Close(dir.Release(), native);
  }
  // The folder's identity, not its spelling, names the mutex.
  wchar_t name[80];
  std::swprintf(name, sizeof name / sizeof name[0], L"Local\\Quillop.join.%08lx.%08lx%08lx",
                static_cast<unsigned long>(info.dwVolumeSerialNumber),
                static_cast<unsigned long>(info.nFileIndexHigh),
                static_cast<unsigned long>(info.nFileIndexLow));
  struct TMutexTraits {
    using Type = HANDLE;
    static Type Invalid() { return nullptr; }
    static void Close(Type mutex) { ::CloseHandle(mutex); }
  };
  TUniqueHandle<TMutexTraits> mutex(::CreateMutexW(nullptr, FALSE, name));
  if (!mutex) return Result::Failed;
  // Polled rather than blocking, so that a cancelled join stops waiting at once.
  for (;;) {
    const DWORD waited = ::WaitForSingleObject(mutex.Get(), 20);
    // Abandoned: its holder died; the mutex is ours now.
    if (waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED) break;
    if (waited != WAIT_TIMEOUT) return Result::Failed;
    if (!keepWaiting()) return Result::Stopped;
  }
  FHandle.Reset(mutex.Release());
  return Result::Held;
}

}  // namespace quillop
