#include "cli/Names.h"

#include <cstdio>

#include "platform/SafeFiles.h"

namespace quillop::cli {

namespace {

bool IsControl(char16_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

// ASCII and Latin-1 letters to lower case: stored names hold codes 0 to 255 only.
String Fold(String name) {
  for (char16_t& c : name)
    if ((c >= u'A' && c <= u'Z') || (c >= 0xC0 && c <= 0xDE && c != 0xD7)) c += 0x20;
  return name;
}

}  // namespace

String LeafName(const String& stored) {
  const size_t separator = stored.find_last_of(u"/\\:");
  return separator == String::npos ? stored : stored.substr(separator + 1);
}

String UsableName(const String& leaf, int position) {
  if (leaf.empty() || leaf == u"." || leaf == u"..")
    return FromUtf8("entry " + std::to_string(position) + ".mp3");
  // Control characters would reach a terminal in every listing of the folder.
  String name = leaf;
  for (char16_t& c : name)
    if (IsControl(c)) c = u'_';
  return LocalFileName(name);
}

String TNamePlanner::Claim(const String& name) {
  if (FUsed.insert(Fold(name)).second) return name;
  // " (k)" goes before the extension; a leading dot (".hidden") is no extension.
  const size_t dot = name.find_last_of(u'.');
  const bool hasExtension = dot != String::npos && dot > 0;
  const String stem = hasExtension ? name.substr(0, dot) : name;
  const String extension = hasExtension ? name.substr(dot) : String();
  for (int k = 2;; ++k) {
    const String candidate = stem + u" (" + FromUtf8(std::to_string(k)) + u")" + extension;
    if (FUsed.insert(Fold(candidate)).second) return candidate;
  }
}

std::string JsonString(const String& text) {
  String escaped = u"\"";
  for (size_t i = 0; i < text.size(); ++i) {
    const char16_t c = text[i];
    if (SurrogatePairAt(text, i)) {
      escaped += text.substr(i++, 2);
    } else if (c == u'"' || c == u'\\') {
      escaped += u'\\';
      escaped += c;
    } else if (IsControl(c) || (c >= 0xD800 && c <= 0xDFFF)) {
      // A lone surrogate (on POSIX a byte of a name that is no UTF-8) has no UTF-8
      // form; escaped, a reader gets it back as it is (Python: "\udce9").
      char code[8];
      std::snprintf(code, sizeof code, "\\u%04X", static_cast<unsigned>(c));
      escaped += FromUtf8(code);
    } else {
      escaped += c;
    }
  }
  escaped += u'"';
  return ToUtf8(escaped);
}

}  // namespace quillop::cli
