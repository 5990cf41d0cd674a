/*
 * Holds the process-wide hook pointer that CheckFileOp loads, swaps it atomically in
 * SetFileOpHook, and gives each FileOp a short lowercase name.
 */
#include "platform/FileOps.h"

namespace quillop {

namespace detail {
std::atomic<IFileOpHook*> FileOpHook{nullptr};
}

IFileOpHook* SetFileOpHook(IFileOpHook* hook) {
  // The release half publishes the new hook to CheckFileOp's acquire load; the acquire half lets
  // the caller use the returned old hook.
  return detail::FileOpHook.exchange(hook, std::memory_order_acq_rel);
}

const char* FileOpName(FileOp op) {
  switch (op) {
    case FileOp::Open:
      return "open";
    case FileOp::Create:
      return "create";
    case FileOp::Read:
      return "read";
    case FileOp::Write:
      return "write";
    case FileOp::Sync:
      return "sync";
    case FileOp::Close:
      return "close";
    case FileOp::Rename:
      return "rename";
    case FileOp::Delete:
      return "delete";
  }
  // Reached only for a value outside the enumerators, such as a cast integer.
  return "?";
}

}  // namespace quillop
