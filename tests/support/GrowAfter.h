// Lowers, for its lifetime, the size past which a written file stream grows its
// buffers and writes them on a thread of its own, so that a test reaches that
// path with a few MiB instead of tens.
#pragma once

#include <cstdint>

#include "platform/Stream.h"

namespace quillop::testing {

class ScopedGrowAfter {
 public:
  explicit ScopedGrowAfter(int64_t bytes) : FOld(TFileStream::GrowAfter()) {
    TFileStream::SetGrowAfter(bytes);
  }
  ~ScopedGrowAfter() { TFileStream::SetGrowAfter(FOld); }
  ScopedGrowAfter(const ScopedGrowAfter&) = delete;
  ScopedGrowAfter& operator=(const ScopedGrowAfter&) = delete;

 private:
  int64_t FOld;
};

}  // namespace quillop::testing
