#include "engine/EntryNames.h"

#include <algorithm>
#include <string_view>
#include <vector>

#include "platform/SafeFiles.h"

namespace quillop {

namespace {

size_t NativeLength(const String& name) { return ToNativePath(name).size(); }

// A drive letter and ':' at the start.
bool HasDrive(const String& name) {
  return name.size() >= 2 && name[1] == u':' &&
         ((name[0] >= u'A' && name[0] <= u'Z') || (name[0] >= u'a' && name[0] <= u'z'));
}

// The extension a shortened name keeps: from the last '.' on, unless that is the
// first character or the part is too long to be one.
size_t ExtensionStart(const String& name) {
  const size_t dot = name.find_last_of(u'.');
  return dot == String::npos || dot == 0 || name.size() - dot > 16 ? name.size() : dot;
}

// stem + tail, the stem cut, between whole characters, until it fits.
String Fitted(String stem, const String& tail) {
  while (!stem.empty() && NativeLength(stem + tail) > MaxLeafLength) {
    stem.pop_back();
    if (!stem.empty() && stem.back() >= 0xD800 && stem.back() <= 0xDBFF) stem.pop_back();
  }
  return stem + tail;
}

}  // namespace

bool IsControl(char16_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

String LeafName(const String& stored) {
  const bool windowsPath =
      HasDrive(stored) || stored.starts_with(u'\\') ||
      (stored.find(u'\\') != String::npos && stored.find(u'/') == String::npos);
  const size_t separator = stored.find_last_of(windowsPath ? u"/\\" : u"/");
  if (separator != String::npos) return stored.substr(separator + 1);
  return windowsPath && HasDrive(stored) ? stored.substr(2) : stored;
}

String StoredName(const String& typed) {
#ifdef _WIN32
  constexpr std::u16string_view Separators = u"/\\";
  // "C:\a.mp3" and "C:a.mp3" alike lose their drive.
  const String path = HasDrive(typed) ? typed.substr(2) : typed;
#else
  constexpr std::u16string_view Separators = u"/";
  const String& path = typed;
#endif
  std::vector<String> parts;
  for (size_t start = 0; start <= path.size();) {
    const size_t end = std::min(path.find_first_of(Separators, start), path.size());
    const String part = path.substr(start, end - start);
    if (part == u"..")
      parts.clear();
    else if (!part.empty() && part != u".")
      parts.push_back(part);
    start = end + 1;
  }
  String stored;
  for (const String& part : parts)
    stored += (stored.empty() ? u"" : String(1, Separators.back())) + part;
  return stored;
}

String UsableName(const String& leaf, int position) {
  if (leaf.empty() || leaf == u"." || leaf == u"..")
    return FromUtf8("entry " + std::to_string(position) + ".mp3");
  // Control characters would reach a terminal in every listing of the folder; a
  // '?' is all the index kept of a character it could not hold.
  String name = leaf;
  for (char16_t& c : name)
    if (IsControl(c) || c == u'?') c = u'_';
  name = LocalFileName(name);
  if (NativeLength(name) <= MaxLeafLength) return name;
  const size_t extension = ExtensionStart(name);
  // Cut short, the name may end where Windows would drop a dot or a space.
  return LocalFileName(Fitted(name.substr(0, extension), name.substr(extension)));
}

String Fold(String name) {
  for (char16_t& c : name)
    if ((c >= u'A' && c <= u'Z') || (c >= 0xC0 && c <= 0xDE && c != 0xD7)) c += 0x20;
  return name;
}

String WithoutExtension(const String& name) {
  const size_t dot = name.find_last_of(u'.');
  return dot == String::npos || dot == 0 ? name : name.substr(0, dot);
}

String TNamePlanner::Claim(const String& name) {
  if (FUsed.insert(Fold(name)).second) return name;
  // " (k)" goes before the extension.
  const String stem = WithoutExtension(name);
  const String extension = name.substr(stem.size());
  for (int k = 2;; ++k) {
    const String candidate = Fitted(stem, u" (" + FromUtf8(std::to_string(k)) + u")" + extension);
    if (FUsed.insert(Fold(candidate)).second) return candidate;
  }
}

}  // namespace quillop
