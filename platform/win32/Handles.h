// Owners of plain kernel handles, closed with CloseHandle outside the
// file-operation seam (unlike TOsFile's): handles whose closing decides nothing,
// such as a folder opened for its identity, a mutex or a thread. Internal to
// platform/win32/.
#pragma once

#include <windows.h>

#include "platform/UniqueHandle.h"

namespace quillop {

// Handles that CreateFileW reports failure for with INVALID_HANDLE_VALUE.
struct TPlainFileTraits {
  using Type = HANDLE;
  static Type Invalid() { return INVALID_HANDLE_VALUE; }
  static void Close(Type handle) { ::CloseHandle(handle); }
};

// Handles that are null on failure (CreateMutexW, _beginthreadex).
struct TPlainHandleTraits {
  using Type = HANDLE;
  static Type Invalid() { return nullptr; }
  static void Close(Type handle) { ::CloseHandle(handle); }
};

}  // namespace quillop
