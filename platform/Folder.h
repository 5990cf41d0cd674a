// Looking through a folder for files that nobody is writing any more, and one
// writer at a time per folder. Any thread; none of these raises.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "platform/Strings.h"
#include "platform/UniqueHandle.h"

namespace quillop {

// The names (not paths) of the folder's entries, "." and ".." left out; empty when
// the folder cannot be read. An empty folder means the current one.
std::vector<String> ListFolder(const String& folder);

// Removes the regular file at `path` when `abandoned` says so of its first `count`
// bytes (fewer in a shorter file), and only while no process has it open for
// writing through TFileStream: such a writer holds the file against this (an
// exclusive lock on POSIX, its sharing mode on Windows) until it closes it. Links
// are never followed. True when the file was removed.
bool RemoveIdleFileIf(const String& path, size_t count,
                      const std::function<bool(const std::vector<uint8_t>& head)>& abandoned);

// Holds a folder for one writer at a time, across threads and processes: a join
// holds its destination's folder from before it looks at the destination until
// its result has taken the destination's name, so that a second join onto the
// same file extends the first one's result instead of racing it. Advisory: only
// joins take it. The system releases it when its holder dies (a lock on the
// folder on POSIX; on Windows a mutex named after the folder's identity, so that
// every spelling of the folder meets the same one). Windows: released by the
// thread that acquired it.
class TFolderLock {
 public:
  enum class Result { Held, Stopped, Failed };
  TFolderLock() = default;
  ~TFolderLock();
  TFolderLock(const TFolderLock&) = delete;
  TFolderLock& operator=(const TFolderLock&) = delete;

  // Waits until this object holds `folder` (empty: the current folder), asking
  // keepWaiting() every few milliseconds whether to go on: Stopped when it says
  // no. Failed when the folder cannot be opened; LastErrorText() then says why.
  Result Acquire(const String& folder, const std::function<bool()>& keepWaiting);
  bool Held() const { return FHandle.Valid(); }

 private:
#ifdef _WIN32
  struct Traits {  // an owned mutex: released, then closed
    using Type = void*;
    static Type Invalid() { return nullptr; }
    static void Close(Type mutex);
  };
#else
  struct Traits {  // a descriptor of the folder: closing it releases its lock
    using Type = int;
    static Type Invalid() { return -1; }
    static void Close(Type fd);
  };
#endif
  TUniqueHandle<Traits> FHandle;
};

}  // namespace quillop
