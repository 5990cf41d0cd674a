// Looking through a folder for files that nobody is writing any more, and one
// join at a time per destination. Any thread; none of these raises.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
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

// Holds one destination for one join at a time, across threads and processes of
// this machine: a join holds its destination from before it looks at it until
// its result has taken the destination's name, so that a second join onto the
// same file waits and then extends the first one's result instead of racing it.
// Joins into other files, of the same folder too, never meet. Advisory: only
// joins take it. Nothing is made in the destination's folder, which need not be
// readable (a drop box): the destination is known by its folder's identity, not
// its spelling, and its name with case folded (two spellings of one name on a
// case-blind file system meet; elsewhere two such names merely take turns).
// POSIX: an flock on a file in the user's own lock folder, /tmp/quillop-<uid>
// (where another user took that name, $XDG_RUNTIME_DIR/quillop instead),
// removed by its holder as it lets go; joins of other users and of other machines
// onto a network share are not held off. Windows: a mutex of the session,
// released by the thread that acquired it. Either way the system lets go of it
// when its holder dies.
// False when joins cannot be held apart (no private lock folder to be had, as
// when another user made /tmp/quillop-<uid> and there is no $XDG_RUNTIME_DIR),
// with the folder tried and why it would not do. Windows: always true.
bool CanHoldJoinsApart(String& folder, std::string& problem);

class TDestinationLock {
 public:
  enum class Result { Held, Stopped, Unavailable };
  // A wait longer than this is worth telling the user about.
  static constexpr std::chrono::milliseconds NoticeAfter{500};

  TDestinationLock() = default;
  ~TDestinationLock();
  TDestinationLock(const TDestinationLock&) = delete;
  TDestinationLock& operator=(const TDestinationLock&) = delete;

  // Waits until this object holds the destination `path`, asking keepWaiting()
  // every few milliseconds whether to go on (Stopped when it says no) and calling
  // waiting() once when the wait has lasted NoticeAfter. Unavailable, at once,
  // when there is no lock to be had: the folder cannot be reached (then no join
  // can write there either) or no lock can be made (LastErrorText() says why).
  Result Acquire(const String& path, const std::function<bool()>& keepWaiting,
                 const std::function<void()>& waiting);
  bool Held() const { return FHandle.Valid(); }

 private:
#ifdef _WIN32
  struct Traits {  // an owned mutex: released, then closed
    using Type = void*;
    static Type Invalid() { return nullptr; }
    static void Close(Type mutex);
  };
#else
  struct Traits {  // a descriptor of the lock file: closing it releases its lock
    using Type = int;
    static Type Invalid() { return -1; }
    static void Close(Type fd);
  };
  NativePath FLockFile;  // removed before the descriptor is closed
#endif
  TUniqueHandle<Traits> FHandle;
};

}  // namespace quillop
