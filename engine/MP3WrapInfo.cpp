#include "engine/MP3WrapInfo.h"

#include <exception>

#include "engine/Types.h"
#include "format/Wrap.h"
#include "platform/Stream.h"

namespace quillop {

void TMP3WrapInfo::GetWrapInfo() {
  FValidFile = false;
  FCompletedStatus = StatusUnexpected;
  FStreamSize = 0;
  try {
    TFileStream stream(FFileName, TFileStream::Mode::OpenRead);
    ReadWrapInfo(stream);
  } catch (const std::exception&) {
    // The file could not be opened: the status stays StatusUnexpected.
  }
}

void TMP3WrapInfo::ReadWrapInfo(TStream& stream) {
  FValidFile = false;
  FCompletedStatus = StatusUnexpected;
  try {
    // Built aside and swapped in, so that a read error keeps the earlier list.
    std::vector<TMP3FileRecord> records;
    uint32_t status = StatusOk;
    FCrcFlag = 0;
    FStoredCrc = 0;
    FCrcStart = 0;
    FIndexCheck = {};

    FStreamSize = stream.Size();
    if (FStreamSize == 0) {
      status = StatusFileEmpty;
    } else if (GetID3v2TagSize(stream, 0), !FindWrapMarker(stream)) {
      status = StatusNotWrapped;
    } else {
      FValidFile = true;
      const int64_t indexStart = stream.Position() - static_cast<int64_t>(WrapMarker.size());
      stream.Seek(2, SeekOrigin::Current);  // version characters
      const uint16_t flag = ReadByteValue(stream);
      if (flag > MaxCrcFlag) {
        status = StatusVersionTooNew;
      } else {
        const int count = ReadByteValue(stream);
        FCrcFlag = static_cast<uint8_t>(flag);
        if (flag != 0) {
          FStoredCrc = ReadBigEndian32(stream);
          FCrcStart = stream.Position();
        }
        uint32_t previous = ReadBigEndian32(stream);
        // Names end at their zero byte, or at the end of a truncated file, where
        // ReadByteValue gives 0: the loop always ends. Of a name longer than any
        // path (a damaged or forged index) only the first MaxNameLength characters
        // are kept, so that memory follows the index and not the file's size.
        for (int i = 1; i <= count; ++i) {
          String name;
          for (uint16_t c; (c = ReadByteValue(stream)) != 0;)
            if (name.size() < MaxNameLength) name += static_cast<char16_t>(c);
          const uint32_t next = ReadBigEndian32(stream);
          records.emplace_back(name, next - previous, indexStart + previous);
          previous = next;
        }
        FIndexCheck = CheckIndex(stream, indexStart);
      }
    }
    FObjectList = std::move(records);
    FCompletedStatus = status;
  } catch (const std::exception&) {
    // The file could not be read: the status stays StatusUnexpected.
  }
}

}  // namespace quillop
