#include "engine/TempFiles.h"

#include <algorithm>
#include <vector>

#include "format/Wrap.h"
#include "platform/Errors.h"
#include "platform/Folder.h"
#include "platform/Random.h"
#include "platform/SafeFiles.h"

namespace quillop {

const std::u16string_view TempNameAlphabet =
    u"0123456789abcdefghijklmnopqrstuvwxzy01234567890ABCDEFJHIGKLMNOPQRSTUWVYZX-_$";

namespace {

constexpr int TempNameLength = 16;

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

String MakeTempFileName(const String& folder, int count, std::u16string_view extension) {
  String name = folder;
  for (int k = 0; k < count; ++k)
    name +=
        TempNameAlphabet[static_cast<size_t>(Random(static_cast<int>(TempNameAlphabet.size())))];
  return name + String(extension);
}

bool IsTempFileName(const String& name) {
  return name.size() == static_cast<size_t>(TempNameLength) + 4 && name.ends_with(u".mp3") &&
         std::all_of(name.begin(), name.begin() + TempNameLength,
                     [](char16_t c) { return TempNameAlphabet.find(c) != String::npos; });
}

std::unique_ptr<TFileStream> CreateTempFile(const String& folder, String& name,
                                            std::u16string_view extension) {
  constexpr int attempts = 100;
  for (int attempt = 1;; ++attempt) {
    String candidate = MakeTempFileName(folder, TempNameLength, extension);
    try {
      auto file = std::make_unique<TFileStream>(candidate, TFileStream::Mode::CreateNew);
      name = std::move(candidate);
      return file;
    } catch (const EFileExists&) {
      // Somebody else's file: never ours to truncate or delete. Draw again.
      if (attempt == attempts) throw;
    }
  }
}

void ReplaceFileWith(const String& path, std::string_view bytes, std::u16string_view extension) {
  String temp;
  std::unique_ptr<TFileStream> file = CreateTempFile(ExtractFilePath(path), temp, extension);
  try {
    file->WriteBuffer(bytes.data(), bytes.size());
    file->Sync();
    file->Close();
  } catch (const EStreamError&) {
    file.reset();
    DeleteFile(temp);
    throw;
  }
  file.reset();
  // No more open than what it replaces, where the system lets us.
  if (FileExists(path)) CopyPermissions(path, temp);
  if (ReplaceFile(temp, path, true)) return;
  const std::string reason = LastErrorText();
  DeleteFile(temp);
  throw EWriteError("cannot replace " + ToUtf8(path), reason);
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
