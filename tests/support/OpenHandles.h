// The number of files the process holds open: descriptors of any kind on Linux,
// handles of files on disk on Windows. Compared before and after an operation, it shows a leak.
#pragma once

#include <cstdint>

#ifdef _WIN32
#include <windows.h>
// <windows.h> turns these names into macros; the platform layer's functions have them.
#undef DeleteFile
#undef ReplaceFile
#else
#include <filesystem>
#endif

namespace quillop::testing {

// Windows: handles of files on disk only. The threads' mutexes create handles of
// their own when first contended (MinGW's threads), which stay with long-lived
// objects and are no leak; and Wine's GetProcessHandleCount answers 0. So each
// handle number is asked in turn: numbers start at 4, and after 1024 free numbers
// in a row no more are in use.
inline int64_t OpenHandleCount() {
#ifdef _WIN32
  int64_t files = 0;
  DWORD flags;
  for (uintptr_t value = 4, free = 0; free < 1024; value += 4) {
    const auto handle = reinterpret_cast<HANDLE>(value);
    if (!::GetHandleInformation(handle, &flags)) {
      ++free;
      continue;
    }
    free = 0;
    if (::GetFileType(handle) == FILE_TYPE_DISK) ++files;
  }
  return files;
#else
  int64_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
    ++count;
  return count;
#endif
}

}  // namespace quillop::testing
