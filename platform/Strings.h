// Text as the engine sees it: UTF-16 in memory. Only the platform layer turns it
// into the operating system's own form (UTF-8 on POSIX, wide strings on Win32).
// Pure functions; any thread.
#pragma once

#include <string>
#include <vector>

namespace quillop {

using String = std::u16string;
// The caller's ordered list of paths; the worker keeps a reference to it.
using TStringList = std::vector<String>;

// UTF-8 <-> UTF-16. Invalid input becomes U+FFFD rather than failing: paths the
// user picked must always be representable in messages.
std::string ToUtf8(const String& text);
String FromUtf8(const std::string& text);
// The same, losslessly for any bytes: each byte of an ill-formed part becomes the
// lone surrogate U+DC80..U+DCFF (U+DC00 + the byte) and back. POSIX names are
// bytes in no promised encoding; this way a name that is no UTF-8 still reaches
// the file system as the bytes the user gave.
std::string ToUtf8Escaped(const String& text);
String FromUtf8Escaped(const std::string& text);
// True when text[i] and text[i + 1] are a high and a low surrogate: one character.
bool SurrogatePairAt(const String& text, size_t i);

#ifdef _WIN32
std::wstring ToWide(const String& text);
String FromWide(const std::wstring& text);
#endif

// The path as the operating system's file APIs take it; on POSIX the escaped UTF-8
// above, so that a name read from the system or the command line comes back whole.
#ifdef _WIN32
using NativePath = std::wstring;
#else
using NativePath = std::string;
#endif
NativePath ToNativePath(const String& path);
String FromNativePath(const NativePath& path);

}  // namespace quillop
