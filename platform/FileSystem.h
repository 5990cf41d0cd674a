// File-system operations on whole files. Any thread. None of them raises.
#pragma once

#include <cstdint>

#include "platform/Strings.h"

#ifdef _WIN32
// <windows.h> turns these names into macros for its own functions; here they are ours.
#undef DeleteFile
#undef ReplaceFile
#endif

namespace quillop {

enum class PathKind { Missing, File, Folder, Other };

// What the path names, following links (a link to a file is a file).
PathKind GetPathKind(const String& path);
// True for an existing regular file; a folder is not a file.
inline bool FileExists(const String& path) { return GetPathKind(path) == PathKind::File; }
// Removes a file; false when it could not be removed.
bool DeleteFile(const String& path);
// Puts `from` in place of `to` in one atomic step: at every instant `to` names
// either its old file or the complete new one. When `durable`, the change of the
// folder is forced to the disk before returning (POSIX). False on failure, in
// which case both files are as they were.
bool ReplaceFile(const String& from, const String& to, bool durable);
// Forces the entries of the folder holding `path` to the disk, so that a name
// given there survives a power cut (POSIX; Windows: nothing to do). False when
// the folder could not be forced.
bool SyncFolderOf(const String& path);
// Gives the file `to` the access rights of the file `from`, so that a replacement is
// no more open than what it replaces: its permission bits and, where the process
// may, its owner and group (POSIX). Windows files take their rights from their
// folder, which a replacement shares. False when the rights could not be given.
bool CopyPermissions(const String& from, const String& to);
// The bytes this user may still write on the file system that holds the folder
// (an empty folder is the current one); -1 when the system cannot tell.
int64_t FreeSpace(const String& folder);
// The folder part of a path, up to and including its last separator ('/' and,
// on Windows, '\\' and a drive's ':'); empty when there is none.
String ExtractFilePath(const String& path);
// The path made absolute against the current folder, without resolving links.
String ExpandFileName(const String& path);
// The same for each of paths, asking the OS for the current folder once.
TStringList ExpandFileNames(const TStringList& paths);

}  // namespace quillop
