/*
 * Converts between UTF-16 in memory, UTF-8 and the native path form. Encode walks UTF-16 units,
 * joins surrogate pairs found by SurrogatePairAt and writes each code point with AppendUtf8.
 * Decode checks UTF-8 byte by byte and writes code points with AppendUtf16. With escapeBytes, each
 * byte of an ill-formed part maps to U+DC00 plus the byte and back, so any bytes survive a round
 * trip; without it, such input becomes U+FFFD. The public wrappers only pick the flag.
 */
#include "platform/Strings.h"

#include <cstdint>

namespace quillop {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Example: U+00E9 takes the two-byte branch: 0xC0|(0xE9>>6) = 0xC3, then 0x80|(0xE9&0x3F) = 0xA9.
void AppendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// Example: U+1F600 less 0x10000 is 0xF600, giving 0xD800+0x3D = 0xD83D and 0xDC00+0x200 = 0xDE00.
void AppendUtf16(String& out, char32_t c) {
  if (c < 0x10000) {
    out += static_cast<char16_t>(c);
  } else {
    c -= 0x10000;
    out += static_cast<char16_t>(0xD800 + (c >> 10));
    out += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
  }
}

bool IsContinuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// escapeBytes: a lone U+DC80..U+DCFF is the byte it stands for (see FromUtf8Escaped).
std::string Encode(const String& text, bool escapeBytes) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char16_t u = text[i];
    if (SurrogatePairAt(text, i)) {
      // Example: D83D DE00 gives 0x10000 + (0x3D<<10) + 0x200 = 0x1F600; i then skips the low
      // half.
      AppendUtf8(out, 0x10000 + ((char32_t(u) - 0xD800) << 10) + (char32_t(text[i + 1]) - 0xDC00));
      ++i;
    } else if (escapeBytes && u >= 0xDC80 && u <= 0xDCFF) {
      // Checked only after the pair test, so just a lone low surrogate counts: U+DCE9 becomes the
      // single byte 0xE9.
      out += static_cast<char>(u - 0xDC00);
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      AppendUtf8(out, kReplacement);  // a lone surrogate
    } else {
      AppendUtf8(out, u);
    }
  }
  return out;
}

// Decodes well-formed sequences only (no overlong forms, no surrogates, nothing
// above U+10FFFF); each maximal ill-formed part becomes one U+FFFD, or with
// escapeBytes each of its bytes one lone surrogate.
String Decode(const std::string& text, bool escapeBytes) {
  String out;
  out.reserve(text.size());
  const size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    const auto b0 = static_cast<unsigned char>(text[i]);
    if (b0 < 0x80) {
      out += static_cast<char16_t>(b0);
      ++i;
      continue;
    }
    int length = 0;
    char32_t c = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    // 0xC0 and 0xC1 could only start overlong forms, and 0xF5 and above lie past U+10FFFF; they,
    // like stray continuation bytes, fall to the single-byte case.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
      length = 2, c = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      length = 3, c = b0 & 0x0F;
      // A second byte below 0xA0 after 0xE0 would be overlong; above 0x9F after 0xED would encode
      // a surrogate.
      if (b0 == 0xE0) lo = 0xA0;
      if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      length = 4, c = b0 & 0x07;
      if (b0 == 0xF0) lo = 0x90;
      if (b0 == 0xF4) hi = 0x8F;
    } else {
      out += escapeBytes ? static_cast<char16_t>(0xDC00 + b0) : char16_t(kReplacement);
      ++i;
      continue;
    }
    size_t j = i + 1;
    bool ok = true;
    for (int k = 1; k < length; ++k, ++j) {
      if (j >= n) {
        ok = false;
        break;
      }
      const auto b = static_cast<unsigned char>(text[j]);
      const bool inRange = k == 1 ? (b >= lo && b <= hi) : IsContinuation(b);
      if (!inRange) {
        ok = false;
        break;
      }
      c = (c << 6) | (b & 0x3F);
    }
    if (ok) {
      AppendUtf16(out, c);
    } else if (escapeBytes) {
      // j stops at the byte that broke the sequence, so that byte is not consumed here and starts
      // the next round: for E2 28 only E2 is escaped or replaced, then 28 decodes as '('.
      for (; i < j; ++i) out += static_cast<char16_t>(0xDC00 + static_cast<unsigned char>(text[i]));
    } else {
      out += kReplacement;
    }
    i = j;
  }
  return out;
}

}  // namespace

bool SurrogatePairAt(const String& text, size_t i) {
  // The size check comes before text[i + 1] is read; text[i] itself needs i < size.
  return text[i] >= 0xD800 && text[i] <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
         text[i + 1] <= 0xDFFF;
}

std::string ToUtf8(const String& text) { return Encode(text, false); }
String FromUtf8(const std::string& text) { return Decode(text, false); }
std::string ToUtf8Escaped(const String& text) { return Encode(text, true); }
String FromUtf8Escaped(const std::string& text) { return Decode(text, true); }

#ifdef _WIN32
// The Win32 conversions below copy unit for unit, which holds only while wchar_t is 16 bits wide.
static_assert(sizeof(wchar_t) == sizeof(char16_t));

std::wstring ToWide(const String& text) { return std::wstring(text.begin(), text.end()); }
String FromWide(const std::wstring& text) { return String(text.begin(), text.end()); }

NativePath ToNativePath(const String& path) { return ToWide(path); }
String FromNativePath(const NativePath& path) { return FromWide(path); }
#else
NativePath ToNativePath(const String& path) { return ToUtf8Escaped(path); }
String FromNativePath(const NativePath& path) { return FromUtf8Escaped(path); }
#endif

}  // namespace quillop
