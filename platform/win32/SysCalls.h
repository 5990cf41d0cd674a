// The Win32 file calls of the platform layer, each asking the file-operation seam
// first (platform/FileOps.h): a fault the hook asks for comes back as the call's
// own failure, with GetLastError() set. Internal to platform/win32/; any thread.
#pragma once

#include <windows.h>

#include <string>

#include "platform/FileOps.h"

namespace quillop::os {

inline DWORD FaultError(FileFault fault) {
  switch (fault) {
    case FileFault::None:
      break;
    case FileFault::NoSpace:
      return ERROR_DISK_FULL;
    case FileFault::IO:
      return ERROR_IO_DEVICE;
    case FileFault::Access:
      return ERROR_ACCESS_DENIED;
    case FileFault::Unsupported:
      return ERROR_NOT_SUPPORTED;
  }
  return ERROR_SUCCESS;
}

// True, with the last error set, when the hook fails the operation.
inline bool Injected(FileOp op, const std::wstring& path) {
  const FileFault fault = CheckFileOp(op, path);
  if (fault == FileFault::None) return false;
  ::SetLastError(FaultError(fault));
  return true;
}

// CreateFileW; CREATE_NEW makes it a creation.
inline HANDLE Open(const std::wstring& path, DWORD access, DWORD share, DWORD disposition,
                   DWORD flags) {
  if (Injected(disposition == CREATE_NEW ? FileOp::Create : FileOp::Open, path))
    return INVALID_HANDLE_VALUE;
  return ::CreateFileW(path.c_str(), access, share, nullptr, disposition, flags, nullptr);
}

inline BOOL Read(HANDLE handle, void* buffer, DWORD count, DWORD* got, const std::wstring& path) {
  if (Injected(FileOp::Read, path)) return FALSE;
  return ::ReadFile(handle, buffer, count, got, nullptr);
}

inline BOOL Write(HANDLE handle, const void* buffer, DWORD count, DWORD* put,
                  const std::wstring& path) {
  if (Injected(FileOp::Write, path)) return FALSE;
  return ::WriteFile(handle, buffer, count, put, nullptr);
}

inline BOOL Flush(HANDLE handle, const std::wstring& path) {
  if (Injected(FileOp::Sync, path)) return FALSE;
  return ::FlushFileBuffers(handle);
}

// The handle is released whatever the outcome.
inline BOOL Close(HANDLE handle, const std::wstring& path) {
  const bool injected = Injected(FileOp::Close, path);
  const DWORD error = ::GetLastError();
  const BOOL closed = ::CloseHandle(handle);
  if (!injected) return closed;
  ::SetLastError(error);
  return FALSE;
}

inline BOOL Move(const std::wstring& from, const std::wstring& to, DWORD flags) {
  if (Injected(FileOp::Rename, to)) return FALSE;
  return ::MoveFileExW(from.c_str(), to.c_str(), flags);
}

// Sets or clears the file's delete-on-close mark through its handle (opened with
// DELETE access). The seam sees clearing it, the step that makes the file last,
// as a rename; setting it is part of the creation the seam saw.
inline bool MarkForDeletion(HANDLE handle, bool mark, const std::wstring& path) {
  if (!mark && Injected(FileOp::Rename, path)) return false;
  // Its one member is named DeleteFile, which <windows.h> may have made a macro.
  FILE_DISPOSITION_INFO disposition{static_cast<BOOLEAN>(mark ? TRUE : FALSE)};
  return ::SetFileInformationByHandle(handle, FileDispositionInfo, &disposition,
                                      sizeof disposition) != 0;
}

inline BOOL Delete(const std::wstring& path) {
  if (Injected(FileOp::Delete, path)) return FALSE;
  return ::DeleteFileW(path.c_str());
}

}  // namespace quillop::os
