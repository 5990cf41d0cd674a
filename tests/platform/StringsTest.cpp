#include <gtest/gtest.h>

#include "platform/Strings.h"

namespace quillop {
namespace {

TEST(StringsTest, RoundTripsNonAsciiAndAstralCharacters) {
  const String text = u"M\u00fcsik \u266a \U0001F3B5.mp3";
  const std::string utf8 = "M\xC3\xBCsik \xE2\x99\xAA \xF0\x9F\x8E\xB5.mp3";
  EXPECT_EQ(ToUtf8(text), utf8);
  EXPECT_EQ(FromUtf8(utf8), text);
  EXPECT_EQ(FromNativePath(ToNativePath(text)), text);
}

TEST(StringsTest, InvalidUtf8BecomesReplacementCharacters) {
  struct Case {
    std::string in;
    String out;
  };
  const Case cases[] = {
      {"a\x80z", u"a\uFFFDz"},                            // stray continuation byte
      {"a\xC3", u"a\uFFFD"},                              // cut short at the end
      {"\xC3(", u"\uFFFD("},                              // lead byte without continuation
      {"\xC0\xAF", u"\uFFFD\uFFFD"},                      // overlong form
      {"\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},            // encoded surrogate
      {"\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},  // above U+10FFFF
      {"\xE2\x99", u"\uFFFD"},                            // three-byte form cut short
      {"\xFF", u"\uFFFD"},
  };
  for (const auto& c : cases) EXPECT_EQ(FromUtf8(c.in), c.out) << c.in;
}

// Bytes that are no UTF-8, as a POSIX name may hold them, survive the way to a
// String and back: each becomes U+DC00 + the byte, Python's "surrogateescape".
TEST(StringsTest, EscapedFormKeepsEveryByte) {
  const std::pair<std::string, String> cases[] = {
      {"w\xE9.mp3", String(u"w") + char16_t(0xDCE9) + u".mp3"},
      {"\xC3(", String(1, char16_t(0xDCC3)) + u"("},
      {"\xE2\x99", String{char16_t(0xDCE2), char16_t(0xDC99)}},
      {"\xED\xB3\xA9", String{char16_t(0xDCED), char16_t(0xDCB3), char16_t(0xDCA9)}},
      {"caf\xC3\xA9 \xF0\x9F\x8E\xB5\xFF", u"caf\u00e9 \U0001F3B5" + String(1, char16_t(0xDCFF))},
  };
  for (const auto& [bytes, text] : cases) {
    EXPECT_EQ(FromUtf8Escaped(bytes), text) << bytes;
    EXPECT_EQ(ToUtf8Escaped(text), bytes) << bytes;
#ifndef _WIN32
    EXPECT_EQ(FromNativePath(bytes), text) << bytes;
    EXPECT_EQ(ToNativePath(text), bytes) << bytes;
#endif
  }
  // Messages still show a stray surrogate as U+FFFD.
  EXPECT_EQ(ToUtf8(FromUtf8Escaped("w\xE9")), "w\xEF\xBF\xBD");
}

TEST(StringsTest, LoneSurrogatesBecomeReplacementCharacters) {
  EXPECT_EQ(ToUtf8(String(u"a") + char16_t(0xD800) + u"b"),
            "a\xEF\xBF\xBD"
            "b");
  EXPECT_EQ(ToUtf8(String(1, char16_t(0xDC00))), "\xEF\xBF\xBD");
  EXPECT_EQ(ToUtf8(String(1, char16_t(0xD83C))), "\xEF\xBF\xBD");
}

}  // namespace
}  // namespace quillop
