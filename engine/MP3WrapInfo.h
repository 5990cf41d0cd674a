// The index reader: lists a wrapped file's entries with their names, sizes and
// places, without reading the audio or checking the CRC, and tells whether the
// index adds up: the one judgement of it that every caller uses. One thread at a time.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "format/Wrap.h"
#include "platform/Stream.h"
#include "platform/Strings.h"

namespace quillop {

class TMP3FileRecord {
 public:
  TMP3FileRecord() = default;
  // By reference and copied: GCC 12 warns falsely (-Wmaybe-uninitialized) on moving a
  // short string into the member once this is inlined into a vector's emplace_back.
  TMP3FileRecord(const String& FName, uint32_t FSize, int64_t FOffset = 0)
      : FileName(FName), FileSize(FSize), FileOffset(FOffset) {}

  String FileName;         // one character per stored byte
  uint32_t FileSize = 0;   // split point j+1 minus split point j
  int64_t FileOffset = 0;  // where the entry's first byte lies in the wrapped file
};

// True when all of the entry's bytes lie within a file of fileSize bytes.
inline bool LiesInFile(const TMP3FileRecord& entry, int64_t fileSize) {
  return entry.FileOffset >= 0 && entry.FileOffset <= fileSize &&
         static_cast<int64_t>(entry.FileSize) <= fileSize - entry.FileOffset;
}

// The entry's bytes that a file of fileSize bytes holds: all of them, or what is left
// of a file cut short.
inline int64_t HeldBytes(const TMP3FileRecord& entry, int64_t fileSize) {
  const int64_t left = fileSize - entry.FileOffset;
  return left <= 0 ? 0 : std::min<int64_t>(left, entry.FileSize);
}

class TMP3WrapInfo {
 public:
  TMP3WrapInfo() = default;

  const String& FileName() const { return FFileName; }
  void SetFileName(const String& name) { FFileName = name; }
  bool ValidFile() const { return FValidFile; }
  uint32_t CompletedStatus() const { return FCompletedStatus; }
  int FilesCount() const { return static_cast<int>(FObjectList.size()); }
  const TMP3FileRecord& Files(int index) const { return FObjectList.at(index); }

  // The size of the file the last read opened (0 when it opened none): what an
  // entry's place is checked against, without opening the file again.
  int64_t StreamSize() const { return FStreamSize; }

  // What the index says of its CRC, valid after a StatusOk read.
  bool HasCrc() const { return FCrcFlag != 0; }
  uint32_t StoredCrc() const { return FStoredCrc; }
  int64_t CrcStart() const { return FCrcStart; }  // first byte the CRC covers
  // Whether the index adds up within the file, valid after a StatusOk read. A file
  // whose index does not is damaged or cut short whatever its CRC says; it still
  // lists, so that what is left of it can be seen and rescued.
  const TIndexCheck& IndexCheck() const { return FIndexCheck; }

  // Reads FileName's index and replaces the list. When the file cannot be opened
  // or read, CompletedStatus is StatusUnexpected and the earlier list stays.
  void GetWrapInfo();
  // The same from a stream that is already open: FileName is not used.
  void ReadWrapInfo(TStream& stream);

 private:
  String FFileName;
  bool FValidFile = false;
  std::vector<TMP3FileRecord> FObjectList;
  uint32_t FCompletedStatus = 0xFFFFFFFF;
  uint8_t FCrcFlag = 0;
  uint32_t FStoredCrc = 0;
  int64_t FCrcStart = 0;
  int64_t FStreamSize = 0;
  TIndexCheck FIndexCheck;
};

}  // namespace quillop
