// Everything about the temporary files that joins (and split) write beside their
// destination: their names, their exclusive creation, and the clearing away of
// those a killed join left behind, which a killed process cannot remove itself.
// Any thread.
#pragma once

#include <memory>
#include <string_view>

#include "platform/Stream.h"
#include "platform/Strings.h"

namespace quillop {

// Some characters occur more than once; each position is equally likely.
extern const std::u16string_view TempNameAlphabet;
// folder, then count characters drawn from TempNameAlphabet, then the extension.
String MakeTempFileName(const String& folder, int count, std::u16string_view extension = u".mp3");
// True for a name MakeTempFileName(folder, 16) could have given, without the folder.
bool IsTempFileName(const String& name);

// Creates a new, empty file named by MakeTempFileName(folder, 16), open for reading
// and writing. A name that is taken is never reused: another is drawn. Sets name
// only once the file exists; raises EFCreateError when no file can be made.
std::unique_ptr<TFileStream> CreateTempFile(const String& folder, String& name,
                                            std::u16string_view extension = u".mp3");

// Puts `bytes` in the place of the file `path`, or makes it, as a join puts its result
// there: written into a temporary file beside it (named with `extension`), forced to the
// disk and renamed over it, so that `path` holds the old bytes or the new ones, whole.
// Raises EStreamError, with
// the system's reason, after removing the temporary file.
void ReplaceFileWith(const String& path, std::string_view bytes, std::u16string_view extension);

// Removes the temporary files in `folder` that a join left behind when it was
// killed: a temporary name, a wrapped file's header and index start, and a CRC
// field still empty (a join fills it only at its very end), and not held by a
// running join. Returns how many were removed.
int RemoveAbandonedTempFiles(const String& folder);

}  // namespace quillop
