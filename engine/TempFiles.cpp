#include "engine/TempFiles.h"

#include <algorithm>
#include <vector>

#include "engine/MP3WrapThread.h"
#include "format/Wrap.h"
#include "platform/Folder.h"
#include "platform/SafeFiles.h"

namespace quillop {

namespace {

constexpr size_t TempNameLength = 16;

// The first bytes of a join's output up to the CRC field's end, before the CRC is filled in.
bool UnfinishedJoinOutput(const std::vector<uint8_t>& head) {
  if (head.size() < CrcStartOffset) return false;
  for (size_t i = 0; i < HeaderSize; ++i) {
    const bool patched = i == TrackTensOffset || i == TrackUnitsOffset || i == VersionMajorOffset ||
                         i == VersionMinorOffset;
    if (!patched && head[i] != HeaderTemplate[i]) return false;
  }
  return std::equal(WrapMarker.begin(), WrapMarker.end(), head.begin() + HeaderSize) &&
         std::all_of(head.begin() + CrcFieldOffset, head.begin() + CrcStartOffset,
                     [](uint8_t b) { return b == 0; });
}

}  // namespace

bool IsTempFileName(const String& name) {
  return name.size() == TempNameLength + 4 && name.ends_with(u".mp3") &&
         std::all_of(name.begin(), name.begin() + TempNameLength,
                     [](char16_t c) { return TempNameAlphabet.find(c) != String::npos; });
}

int RemoveAbandonedTempFiles(const String& folder) {
  int removed = 0;
  for (const String& name : ListFolder(folder)) {
    if (IsTempFileName(name) &&
        RemoveIdleFileIf(JoinPath(folder, name), CrcStartOffset, UnfinishedJoinOutput))
      ++removed;
  }
  return removed;
}

}  // namespace quillop
