// Listing a folder, and one join at a time per destination, with the record of
// the temporary file each join may leave should it be killed. Any thread; none of these raises.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/Stream.h"
#include "platform/Strings.h"
#include "platform/UniqueHandle.h"

namespace quillop {

// The names (not paths) of the folder's entries, "." and ".." left out; empty when
// the folder cannot be read. An empty folder means the current one.
std::vector<String> ListFolder(const String& folder);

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

// Removes the temporary files recorded by joins of this user that ended without
// letting go of their locks (killed): each only while its name still leads to the
// very file recorded, and nothing else; the lock file goes with it. A join still
// running holds its lock and keeps its file. Returns how many files were removed.
// POSIX; Windows: 0.
int RemoveFilesOfEndedJoins();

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

  // Notes in the held lock, before the file `path` gets that name or is written,
  // that this join made the file `id`: should the join be killed before the file
  // is renamed or removed, a later join removes it (RemoveFilesOfEndedJoins). The
  // lock's own end clears the note. False when there is nothing to note it in:
  // no lock held, or Windows, where the lock is a mutex and a join's temporary
  // file is marked to go with its handle.
  bool Record(const String& path, const TFileId& id);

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
