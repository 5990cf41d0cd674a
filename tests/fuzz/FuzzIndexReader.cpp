// Fuzz target: the index reader (list) over arbitrary bytes, and the CRC check the
// check command runs after it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "engine/MP3WrapInfo.h"
#include "engine/Types.h"
#include "format/Wrap.h"
#include "platform/Stream.h"

using namespace quillop;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  TMemoryStream stream(std::vector<uint8_t>(data, data + size));
  TMP3WrapInfo info;
  info.ReadWrapInfo(stream);
  const uint32_t status = info.CompletedStatus();
  // A stream in memory cannot fail to read: every input ends with a verdict.
  if (status != StatusOk && status != StatusFileEmpty && status != StatusNotWrapped &&
      status != StatusVersionTooNew)
    std::abort();
  if (info.ValidFile() != (status == StatusOk || status == StatusVersionTooNew)) std::abort();
  if (status != StatusOk && info.FilesCount() != 0) std::abort();
  if (info.FilesCount() > MaxWrappedFiles) std::abort();
  if (status == StatusOk && info.HasCrc()) {
    const CrcCheck check = CheckStoredCrc(stream, info.StoredCrc(), info.CrcStart(), {});
    if (check != CrcCheck::Match) std::abort();  // fuzzing builds skip the comparison
  }
  return 0;
}
