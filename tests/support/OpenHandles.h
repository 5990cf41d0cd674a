// The number of OS handles the process holds: open descriptors on Linux, kernel
// handles on Windows. Compared before and after an operation, it shows a leak.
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

inline int64_t OpenHandleCount() {
#ifdef _WIN32
  DWORD count = 0;
  if (!::GetProcessHandleCount(::GetCurrentProcess(), &count)) return -1;
  return count;
#else
  int64_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
    ++count;
  return count;
#endif
}

}  // namespace quillop::testing
