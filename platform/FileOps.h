// The file-operation seam: every open, create, read, write, flush to disk, close,
// rename and delete that the platform layer makes on behalf of the engine and
// the tool asks the installed hook first. A hook that answers with a fault makes
// the back end fail that call exactly as if the operating system had (ENOSPC,
// EIO, EACCES on POSIX; ERROR_DISK_FULL, ERROR_IO_DEVICE, ERROR_ACCESS_DENIED on
// Windows; see FileFault), through the same error path; a failed close still releases its
// handle. Without a hook an operation costs one atomic load. Any thread: the
// hook is called on the thread making the call (the worker, a stream's writer
// thread, the tool's main thread) and must be thread-safe itself.
#pragma once

#include <atomic>

#include "platform/Strings.h"

namespace quillop {

enum class FileOp { Open, Create, Read, Write, Sync, Close, Rename, Delete };
// Unsupported: the file system does not offer the call (EINVAL, but ENOSYS from
// link(); ERROR_NOT_SUPPORTED), which sends a back end down its fallback path.
enum class FileFault { None, NoSpace, IO, Access, Unsupported };

const char* FileOpName(FileOp op);

class IFileOpHook {
 public:
  virtual ~IFileOpHook() = default;
  // Called before each operation. `path` names the file (for Sync and Close of a
  // folder, the folder; for Rename, the target name); it is empty for a handle
  // whose name the layer does not know.
  virtual FileFault Before(FileOp op, const NativePath& path) = 0;
};

// Installs `hook` for the whole process (nullptr removes it) and returns the one
// it replaces. Change it only while no file operation is in progress.
IFileOpHook* SetFileOpHook(IFileOpHook* hook);

namespace detail {
extern std::atomic<IFileOpHook*> FileOpHook;
}

// What the back ends call before each operation.
inline FileFault CheckFileOp(FileOp op, const NativePath& path) {
  IFileOpHook* const hook = detail::FileOpHook.load(std::memory_order_acquire);
  return hook ? hook->Before(op, path) : FileFault::None;
}

}  // namespace quillop
