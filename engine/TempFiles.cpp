#include "engine/TempFiles.h"

#include "platform/Errors.h"
#include "platform/FileSystem.h"
#include "platform/Random.h"

namespace quillop {

const std::u16string_view TempNameAlphabet =
    u"0123456789abcdefghijklmnopqrstuvwxzy01234567890ABCDEFJHIGKLMNOPQRSTUWVYZX-_$";

namespace {
constexpr int TempNameLength = 16;
// Names drawn before giving up on a folder where every one is taken.
constexpr int NameAttempts = 100;
}  // namespace

String MakeTempFileName(const String& folder, int count, std::u16string_view extension) {
  String name = folder;
  for (int k = 0; k < count; ++k) {
    char16_t c;
    do {
      c = TempNameAlphabet[static_cast<size_t>(Random(static_cast<int>(TempNameAlphabet.size())))];
    } while (k == 0 && c == u'-');
    name += c;
  }
  return name + String(extension);
}

TPendingFile::TPendingFile(const String& folder, std::u16string_view extension,
                           TDestinationLock* lock)
    : FFolder(folder), FExtension(extension), FLock(lock) {
  Create();
}

TPendingFile::~TPendingFile() {
  FStream.reset();  // an unseen file goes with its handle
  if (FNamed) DeleteFile(FTempName);
}

void TPendingFile::Create() {
  for (int attempt = 1;; ++attempt) {
    FTempName = MakeTempFileName(FFolder, TempNameLength, FExtension);
    try {
      FStream = std::make_unique<TFileStream>(FTempName, TFileStream::Mode::CreateUnseen);
      break;
    } catch (const EFileExists&) {
      // Somebody else's file: never ours to truncate or delete. Draw again.
      if (attempt == NameAttempts) throw;
    }
  }
  FNamed = !FStream->Unnamed();
  // A plain file after all: recorded before a byte goes in. (A kill in the instant
  // between its creation and the record leaves it empty and unrecorded.)
  if (FStream->Lasting()) RecordName();
}

void TPendingFile::RecordName() {
  if (FLock != nullptr) FLock->Record(FTempName, FStream->Identity());
}

MoveResult TPendingFile::PutInPlace(const String& target, bool replace) {
  TFileStream& stream = *FStream;
  if (!replace && stream.Unnamed()) {
    // Its final name at once, never over another file: no temporary name at all.
    const MoveResult result = stream.Keep(target);
    if (result == MoveResult::Moved) {
      FStream.reset();  // on the disk: nothing left to report
      SyncFolderOf(target);
    }
    return result;
  }
  MoveResult named = MoveResult::Failed;
  for (int attempt = 1; attempt <= NameAttempts; ++attempt) {
    // Named from here to the rename: recorded first.
    if (!stream.Lasting()) RecordName();
    named = stream.Keep(FTempName);
    if (named != MoveResult::TargetExists) break;
    FTempName = MakeTempFileName(FFolder, TempNameLength, FExtension);
  }
  if (named != MoveResult::Moved) return MoveResult::Failed;
  FNamed = true;
  FStream->Close();
  FStream.reset();
  // The folder is forced to the disk after the rename only: the instant a kill could
  // leave the named file stays short.
  const MoveResult result =
      replace ? (ReplaceFile(FTempName, target, true) ? MoveResult::Moved : MoveResult::Failed)
              : MoveFileSafely(FTempName, target, false);
  if (result == MoveResult::Moved) {
    FNamed = false;
    if (!replace) SyncFolderOf(target);
  }
  return result;
}

void ReplaceFileWith(const String& path, std::string_view bytes, std::u16string_view extension) {
  // Held for the record of the temporary file; one writer of the file at a time.
  TDestinationLock lock;
  lock.Acquire(path, [] { return true; }, {});
  TPendingFile file(ExtractFilePath(path), extension, &lock);
  file.Stream().WriteBuffer(bytes.data(), bytes.size());
  // No more open than what it replaces, where the system lets us.
  if (FileExists(path)) file.Stream().TakePermissionsOf(path);
  if (file.PutInPlace(path, true) != MoveResult::Moved)
    throw EWriteError("cannot replace " + ToUtf8(path), LastErrorText());
}

}  // namespace quillop
