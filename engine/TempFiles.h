// The files that joins, the CUE sheet and split write beside their destination:
// unseen while they are written (nothing is left should the process be killed,
// where the system allows it), and put in place only whole. Any thread.
#pragma once

#include <memory>
#include <string_view>

#include "platform/Folder.h"
#include "platform/SafeFiles.h"
#include "platform/Stream.h"
#include "platform/Strings.h"

namespace quillop {

// Some characters occur more than once; each position is equally likely.
extern const std::u16string_view TempNameAlphabet;
// folder, then count characters drawn from TempNameAlphabet, then the extension.
// The first is never '-', so that no tool reads the name as an option.
String MakeTempFileName(const String& folder, int count, std::u16string_view extension = u".mp3");

// A new file in a folder that takes its final name only once it is whole and on
// the disk. While it is written it is unseen (TFileStream::Mode::CreateUnseen):
// Linux gives it no name, Windows removes it with its handle. Where the system
// makes it an ordinary file under its temporary name, the destination's lock
// records that name first, so that a later join removes the file should this
// process be killed. Its end removes the temporary file unless it was put in place.
class TPendingFile {
 public:
  // Creates the file in `folder` (ending with its separator, or empty for the
  // current one); its temporary name is MakeTempFileName(folder, 16, extension). A
  // name that is taken is never reused: another is drawn. `lock`, when given and
  // held, holds the destination and keeps the record. Raises EFCreateError when no
  // file can be made.
  TPendingFile(const String& folder, std::u16string_view extension, TDestinationLock* lock);
  ~TPendingFile();
  TPendingFile(const TPendingFile&) = delete;
  TPendingFile& operator=(const TPendingFile&) = delete;

  TFileStream& Stream() { return *FStream; }
  // Forces the file to the disk and gives it the name `target`: never over an
  // existing file (TargetExists) unless `replace`, when an existing file or link
  // there is replaced in one step and the folder forced to the disk. On Failed,
  // LastErrorText() says why. Raises EWriteError when the bytes cannot be forced
  // to the disk. Afterwards the stream is closed.
  MoveResult PutInPlace(const String& target, bool replace);

 private:
  // Draws a temporary name and makes the unseen file for it.
  void Create();
  // Records the temporary name before the file has it.
  void RecordName();

  String FFolder;
  std::u16string_view FExtension;
  TDestinationLock* FLock;
  String FTempName;  // the name the file has or would have
  std::unique_ptr<TFileStream> FStream;
  bool FNamed = false;  // a file of ours is under FTempName
};

// Puts `bytes` in the place of the file `path`, or makes it, as a join puts its result
// there: written into a TPendingFile beside it (named with `extension`), forced to the
// disk and renamed over it, so that `path` holds the old bytes or the new ones, whole.
// Holds `path`'s destination lock meanwhile. Raises EStreamError, with the system's
// reason, after removing the temporary file.
void ReplaceFileWith(const String& path, std::string_view bytes, std::u16string_view extension);

}  // namespace quillop
