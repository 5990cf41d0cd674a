// The names of a wrapped file's entries: the one the tool records for a source,
// and the file names that a split gives the entries. Stored names come from
// whoever made the file, so only their last component is used, what
// could leave the folder, confuse a terminal or not be stored is replaced, and
// repeated names are told apart. Pure; any thread.
#pragma once

#include <set>
#include <string>

#include "platform/Strings.h"

namespace quillop {

// The longest name one folder entry may have: 255 bytes of UTF-8 on POSIX file
// systems, 255 UTF-16 units on Windows ones.
inline constexpr size_t MaxLeafLength = 255;

// C0 and C1 control characters and DEL: what would drive a terminal.
bool IsControl(char16_t c);

// What follows the stored name's own last separator. A name that begins with a
// drive ("C:") or a '\', or holds a '\' and no '/', is a Windows path: '\' and
// the drive separate there too. Any other name was stored on a POSIX system, where
// only '/' separates and a ':' or '\' is part of the name
// ("/music/Disc 1: Intro.mp3", "/music/AC\DC.mp3").
String LeafName(const String& stored);
// The name the index records for a source typed as `typed`, as tar records it: the
// path without its root, drive, "." parts, and everything up to and including its
// last ".." part ("/home/u/one.mp3" -> "home/u/one.mp3", "../x/one.mp3" ->
// "x/one.mp3", "C:\a\b.mp3" -> "a\b.mp3"). On Windows its parts are joined
// by '\', which LeafName takes for a Windows path; elsewhere by '/'.
String StoredName(const String& typed);
// The name an entry is written under: the leaf with control characters, the '?'
// that stands for a character the index could not hold, and what the local
// system cannot hold in a name replaced by '_' (see LocalFileName); shortened to
// MaxLeafLength keeping its extension. An empty leaf, "." or ".." becomes
// "entry N.mp3" for the entry at 1-based `position`.
String UsableName(const String& leaf, int position);

// ASCII and Latin-1 letters to lower case (stored names hold codes 0 to 255 only), to
// compare names as case-insensitive file systems do.
String Fold(String name);

// The name without its extension, the part from its last '.' on; a leading dot
// (".hidden") starts no extension.
String WithoutExtension(const String& name);

// Gives each name of one folder a distinct form, compared without regard to
// case so that the result also holds on case-insensitive file systems: the first
// "a.mp3" stays, the next ones become "a (2).mp3", "a (3).mp3", ..., shortened
// where needed to stay within MaxLeafLength.
class TNamePlanner {
 public:
  String Claim(const String& name);

 private:
  std::set<String> FUsed;  // folded names
};

}  // namespace quillop
