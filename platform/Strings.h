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

#ifdef _WIN32
std::wstring ToWide(const String& text);
String FromWide(const std::wstring& text);
#endif

// The path as the operating system's file APIs take it.
#ifdef _WIN32
using NativePath = std::wstring;
#else
using NativePath = std::string;
#endif
NativePath ToNativePath(const String& path);
String FromNativePath(const NativePath& path);

}  // namespace quillop
