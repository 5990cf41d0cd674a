// A file-operation hook for tests: fails the Nth operation (counting only the
// chosen kinds) with a chosen fault, once or from then on, counts every
// operation and keeps a log of them in order. Thread-safe: the worker and a
// stream's writer thread call it at once.
#pragma once

#include <cstdint>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "platform/FileOps.h"

namespace quillop::testing {

inline std::vector<FileOp> AllFileOps() {
  return {FileOp::Open, FileOp::Create, FileOp::Read,   FileOp::Write,
          FileOp::Sync, FileOp::Close,  FileOp::Rename, FileOp::Delete};
}

class FaultInjector final : public IFileOpHook {
 public:
  enum class Mode { Once, FromThenOn };
  struct Record {
    FileOp op;
    NativePath path;
    bool failed;
  };

  // failAt: the 1-based number of the counted operation that fails first; 0 fails none.
  FaultInjector(int64_t failAt, FileFault fault, Mode mode,
                const std::vector<FileOp>& kinds = AllFileOps())
      : FFailAt(failAt), FFault(fault), FMode(mode) {
    for (const FileOp op : kinds) FKinds |= Bit(op);
  }

  FileFault Before(FileOp op, const NativePath& path) override {
    std::lock_guard<std::mutex> lock(FLock);
    bool fail = false;
    if (FKinds & Bit(op)) {
      ++FCounted;
      fail = FFailAt > 0 && (FMode == Mode::Once ? FCounted == FFailAt : FCounted >= FFailAt);
    }
    FLog.push_back({op, path, fail});
    return fail ? FFault : FileFault::None;
  }

  // Operations of the chosen kinds seen so far.
  int64_t Counted() const {
    std::lock_guard<std::mutex> lock(FLock);
    return FCounted;
  }
  std::vector<Record> Log() const {
    std::lock_guard<std::mutex> lock(FLock);
    return FLog;
  }

 private:
  static unsigned Bit(FileOp op) { return 1u << static_cast<unsigned>(op); }

  const int64_t FFailAt;
  const FileFault FFault;
  const Mode FMode;
  unsigned FKinds = 0;
  mutable std::mutex FLock;
  int64_t FCounted = 0;
  std::vector<Record> FLog;
};

// Installs a hook for the life of the object, then puts the previous one back.
class ScopedFileOpHook {
 public:
  explicit ScopedFileOpHook(IFileOpHook* hook) : FPrevious(SetFileOpHook(hook)) {}
  ~ScopedFileOpHook() { SetFileOpHook(FPrevious); }
  ScopedFileOpHook(const ScopedFileOpHook&) = delete;
  ScopedFileOpHook& operator=(const ScopedFileOpHook&) = delete;

 private:
  IFileOpHook* FPrevious;
};

inline const char* FaultName(FileFault fault) {
  switch (fault) {
    case FileFault::None:
      return "none";
    case FileFault::NoSpace:
      return "no space";
    case FileFault::IO:
      return "I/O error";
    case FileFault::Access:
      return "access denied";
    case FileFault::Unsupported:
      return "not supported";
  }
  return "?";
}

}  // namespace quillop::testing

namespace quillop {
// GoogleTest names a fault by this in its messages.
inline void PrintTo(FileFault fault, std::ostream* os) { *os << testing::FaultName(fault); }
}  // namespace quillop
