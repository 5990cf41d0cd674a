// Careful file operations for writing files whose names come from elsewhere:
// what a path is without following a final link, a move that never overwrites
// (or that replaces a link rather than writing through it), folder creation and
// the test whether a name is acceptable to the local file system. Any thread;
// none of them raises.
#pragma once

#include <string>

#include "platform/FileSystem.h"
#include "platform/Stream.h"
#include "platform/Strings.h"

namespace quillop {

// True when anything at all has the name, a dangling link included.
bool PathTaken(const String& path);

enum class LinkKind { Missing, File, Folder, Link, Other };
// What the path itself names, a final link not followed: a symbolic link (on
// Windows any reparse point: symlink or junction) is a Link whatever it points to.
LinkKind GetLinkKind(const String& path);
// True when the file or folder is marked read-only. POSIX: it has no write
// permission bit at all; the mode decides, not access(2), so the answer does not
// depend on who asks (root may write anywhere). Windows: a file with
// FILE_ATTRIBUTE_READONLY; a folder never (Windows ignores that mark on folders).
bool IsWriteProtected(const String& path);
// Windows: true when another handle holds the file open without delete sharing,
// so it cannot be replaced now. POSIX: always false (an open file can be replaced).
bool IsHeldAgainstReplacing(const String& path);
// Creates the folder and any missing parents; true when it exists afterwards.
// Otherwise `reason`, when given, has the system's words for what failed.
bool ForceDirectories(const String& path, std::string* reason = nullptr);

// Renames `from` to `to` in one step. Without `replace` an existing `to` of any
// kind is left alone (TargetExists). With it, an existing file or link at `to`
// is replaced itself: a link is never followed.
MoveResult MoveFileSafely(const String& from, const String& to, bool replace);

// One path component made storable as a plain file in a folder: characters the
// local system cannot hold in a name become '_' (Windows: <>:"/\|?*, control
// characters and a trailing dot or space, which it would drop), and a reserved
// device name (Windows: CON, NUL, COM1, ...) gets a leading '_'. An empty name,
// "." and ".." are the caller's to avoid.
String LocalFileName(const String& name);
// True when both paths lead to one and the same file, links followed: the same
// device and inode (POSIX), volume serial number and file index (Windows). False
// when either cannot be reached.
bool SameFile(const String& a, const String& b);
// folder + the system's separator + name; name alone when folder is empty, and no
// second separator when folder ends with one.
String JoinPath(const String& folder, const String& name);

}  // namespace quillop
