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

TEST(StringsTest, LoneSurrogatesBecomeReplacementCharacters) {
  EXPECT_EQ(ToUtf8(String(u"a") + char16_t(0xD800) + u"b"),
            "a\xEF\xBF\xBD"
            "b");
  EXPECT_EQ(ToUtf8(String(1, char16_t(0xDC00))), "\xEF\xBF\xBD");
  EXPECT_EQ(ToUtf8(String(1, char16_t(0xD83C))), "\xEF\xBF\xBD");
}

}  // namespace
}  // namespace quillop
