#include "cli/Names.h"

#include <cstdio>

namespace quillop::cli {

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
