// The command-line tool's pure pieces: option parsing, the names split gives
// entries, JSON and terminal escaping, and the progress line.
#include <gtest/gtest.h>

#include <array>

#include "cli/Args.h"
#include "cli/Names.h"
#include "cli/Output.h"
#include "platform/SafeFiles.h"

namespace quillop::cli {
namespace {

#ifdef _WIN32
constexpr bool OnWindows = true;
#else
constexpr bool OnWindows = false;
#endif

constexpr std::array<TOptionSpec, 3> Specs{
    {{'q', "quiet", false}, {'d', "dir", true}, {0, "force", false}}};

TParsedArgs Parse(std::vector<String> args) {
  TParsedArgs parsed;
  std::string error;
  EXPECT_TRUE(ParseArgs(args, Specs, parsed, error)) << error;
  return parsed;
}

TEST(ArgsTest, BundlesValuesAndOperandsInAnyOrder) {
  const std::vector<String> forms[] = {{u"-qd", u"out", u"f.mp3"},
                                       {u"-qdout", u"f.mp3"},
                                       {u"f.mp3", u"--dir=out", u"-q"},
                                       {u"--quiet", u"--dir", u"out", u"f.mp3"},
                                       {u"-d", u"x", u"-q", u"f.mp3", u"-d", u"out"}};
  for (const auto& form : forms) {
    const TParsedArgs parsed = Parse(form);
    EXPECT_TRUE(parsed.Has("quiet"));
    EXPECT_FALSE(parsed.Has("force"));
    ASSERT_NE(parsed.Value("dir"), nullptr);
    EXPECT_EQ(*parsed.Value("dir"), u"out");
    EXPECT_EQ(parsed.Operands, std::vector<String>{u"f.mp3"});
  }
  // After "--" and for "-" everything is an operand.
  EXPECT_EQ(Parse({u"-", u"--", u"-q", u"--force"}).Operands,
            (std::vector<String>{u"-", u"-q", u"--force"}));
}

TEST(ArgsTest, RefusesWhatItDoesNotKnow) {
  const std::pair<std::vector<String>, std::string> cases[] = {
      {{u"-x"}, "unknown option '-x'"},
      {{u"-qx"}, "unknown option '-x'"},
      {{u"--dirt"}, "unknown option '--dirt'"},
      {{u"-d"}, "option '-d' needs a value"},
      {{u"--dir"}, "option '--dir' needs a value"},
      {{u"--force=1"}, "option '--force' takes no value"},
  };
  for (const auto& [args, message] : cases) {
    TParsedArgs parsed;
    std::string error;
    EXPECT_FALSE(ParseArgs(args, Specs, parsed, error));
    EXPECT_EQ(error, message);
  }
}

TEST(NamesTest, LeafAndUsableName) {
  // Only the stored name's own separators count: a POSIX name keeps ':' and '\\'.
  const std::pair<String, String> leaves[] = {{u"/abs/a.mp3", u"a.mp3"},
                                              {u"/m/Disc 1: Intro.mp3", u"Disc 1: Intro.mp3"},
                                              {u"/m/AC\\DC - Song.mp3", u"AC\\DC - Song.mp3"},
                                              {u"/m/C:\\x.mp3", u"C:\\x.mp3"},
                                              {u"C:\\..\\x", u"x"},
                                              {u"C:/Music\\x.mp3", u"x.mp3"},
                                              {u"\\\\server\\share\\x.mp3", u"x.mp3"},
                                              {u"..\\x.mp3", u"x.mp3"},
                                              {u"C:x", u"x"},
                                              {u"x:dup.mp3", u"dup.mp3"},
                                              {u"ab:c.mp3", u"ab:c.mp3"},  // a drive is one letter
                                              {u"/", u""},
                                              {u"a/..", u".."},
                                              {u"plain", u"plain"}};
  for (const auto& [stored, leaf] : leaves) EXPECT_EQ(LeafName(stored), leaf);

  // Everywhere: what a terminal would act on, and names that are no file's.
  const std::pair<String, String> usable[] = {
      {u"", u"entry 7.mp3"},
      {u".", u"entry 7.mp3"},
      {u"..", u"entry 7.mp3"},
      {u"...", OnWindows ? u".._" : u"..."},
      {String(u"a\0b", 3), u"a_b"},
      {u"\x01\x1f\x7f\x80\x9f.mp3", u"_____.mp3"},
      {u"\x1b[31mred.mp3", u"_[31mred.mp3"},
      {u"caf\u00e9 \u00a0.mp3", u"caf\u00e9 \u00a0.mp3"},
      // Windows' reserved names and characters, and what it would drop.
      {u"con", OnWindows ? u"_con" : u"con"},
      {u"NUL.mp3", OnWindows ? u"_NUL.mp3" : u"NUL.mp3"},
      {u"Com1 .tar.gz", OnWindows ? u"_Com1 .tar.gz" : u"Com1 .tar.gz"},
      {u"LPT\u00b9", OnWindows ? u"_LPT\u00b9" : u"LPT\u00b9"},
      {u"console.mp3", u"console.mp3"},
      {u"a<b>c\"d|e?f*.mp3", OnWindows ? u"a_b_c_d_e_f_.mp3" : u"a<b>c\"d|e_f*.mp3"},
      {u"a.mp3.", OnWindows ? u"a.mp3_" : u"a.mp3."},
      {u"a ", OnWindows ? u"a_" : u"a "},
      {u"CON.", OnWindows ? u"CON_" : u"CON."},
      // What the index could not hold came back as '?': the same everywhere.
      {u"??? - \u00e9t\u00e9?.mp3", u"___ - \u00e9t\u00e9_.mp3"},
      {u"Disc 1: Intro.mp3", OnWindows ? u"Disc 1_ Intro.mp3" : u"Disc 1: Intro.mp3"},
      {u"AC\\DC.mp3", OnWindows ? u"AC_DC.mp3" : u"AC\\DC.mp3"},
  };
  for (const auto& [leaf, name] : usable) EXPECT_EQ(UsableName(leaf, 7), name) << ToUtf8(leaf);

  // Too long for one name (255 bytes of UTF-8 here, 255 UTF-16 units on Windows):
  // cut between whole characters, the extension kept.
  const auto repeat = [](const String& part, size_t times) {
    String out;
    for (size_t i = 0; i < times; ++i) out += part;
    return out;
  };
  const struct {
    String leaf, name;
  } longNames[] = {
      {repeat(u"n", 300) + u".mp3", repeat(u"n", 251) + u".mp3"},
      {repeat(u"\u00e9", 200) + u".mp3",
       OnWindows ? repeat(u"\u00e9", 200) + u".mp3" : repeat(u"\u00e9", 125) + u".mp3"},
      {repeat(u"\U0001F3B5", 130) + u".mp3", repeat(u"\U0001F3B5", OnWindows ? 125 : 62) + u".mp3"},
      {repeat(u"n", 300) + u"." + repeat(u"x", 20), repeat(u"n", 255)},  // no extension
      // Cut where Windows would drop a trailing space.
      {repeat(u"n", 254) + u" " + repeat(u"x", 10), repeat(u"n", 254) + (OnWindows ? u"_" : u" ")},
  };
  for (const auto& [leaf, name] : longNames) {
    EXPECT_EQ(UsableName(leaf, 7), name) << ToUtf8(leaf);
    EXPECT_LE(ToNativePath(name).size(), MaxLeafLength);
  }
  // A number to tell a repeat apart still fits.
  TNamePlanner planner;
  const String longest = repeat(u"n", 251) + u".mp3";
  EXPECT_EQ(planner.Claim(longest), longest);
  EXPECT_EQ(planner.Claim(longest), repeat(u"n", 247) + u" (2).mp3");
}

TEST(NamesTest, StoredNameKeepsNoRootDriveOrDotDotParts) {
  // What the user typed, less what tells where they keep it; split takes back the leaf.
  const std::pair<String, String> common[] = {
      {u"one.mp3", u"one.mp3"},        {u"/home/u/one.mp3", u"home/u/one.mp3"},
      {u"../x/one.mp3", u"x/one.mp3"}, {u"a/../../b/./one.mp3", u"b/one.mp3"},
      {u"./a//one.mp3", u"a/one.mp3"}, {u"//srv/one.mp3", u"srv/one.mp3"}};
  for (const auto& [typed, stored] : common) {
    String native = stored;  // on Windows joined by '\\'
    if (OnWindows)
      for (char16_t& c : native)
        if (c == u'/') c = u'\\';
    EXPECT_EQ(StoredName(typed), native);
    EXPECT_EQ(LeafName(StoredName(typed)), u"one.mp3");
  }
  // Only Windows paths have drives and '\\' separators; elsewhere they are name characters.
  const std::pair<String, String> windows[] = {
      {u"C:\\a\\b.mp3", OnWindows ? u"a\\b.mp3" : u"C:\\a\\b.mp3"},
      {u"C:b.mp3", OnWindows ? u"b.mp3" : u"C:b.mp3"},
      {u"..\\b.mp3", OnWindows ? u"b.mp3" : u"..\\b.mp3"},
      {u"\\\\srv\\share\\b.mp3", OnWindows ? u"srv\\share\\b.mp3" : u"\\\\srv\\share\\b.mp3"}};
  for (const auto& [typed, stored] : windows) EXPECT_EQ(StoredName(typed), stored);
}

TEST(NamesTest, PlannerNumbersRepeatsWithoutRegardToCase) {
  TNamePlanner planner;
  const std::pair<String, String> claims[] = {{u"a.mp3", u"a.mp3"},
                                              {u"A.MP3", u"A (2).MP3"},
                                              {u"a.mp3", u"a (3).mp3"},
                                              {u"a (2).mp3", u"a (2) (2).mp3"},
                                              {u".hidden", u".hidden"},
                                              {u".hidden", u".hidden (2)"},
                                              {u"x.tar.gz", u"x.tar.gz"},
                                              {u"x.tar.gz", u"x.tar (2).gz"},
                                              {u"\u00c9t\u00e9", u"\u00c9t\u00e9"},
                                              {u"\u00e9T\u00c9", u"\u00e9T\u00c9 (2)"}};
  for (const auto& [name, planned] : claims) EXPECT_EQ(planner.Claim(name), planned);
}

TEST(OutputTest, EscapesForJsonAndTerminal) {
  EXPECT_EQ(JsonString(u"a\"b\\c\x01\x1b\x85\u00e9"),
            "\"a\\\"b\\\\c\\u0001\\u001B\\u0085\xC3\xA9\"");
  EXPECT_EQ(Display(u"a\x1b[31m\x7f\u0090\u00e9\\"), "a\\x1B[31m\\x7F\\x90\xC3\xA9\\");
  // A lone surrogate: on POSIX the byte of a name that is no UTF-8 it stands for.
  const String lone = String(u"w") + char16_t(0xDCE9) + u"\U0001F3B5" + char16_t(0xD800);
  EXPECT_EQ(Display(lone),
            OnWindows ? "w\\uDCE9\xF0\x9F\x8E\xB5\\uD800" : "w\\xE9\xF0\x9F\x8E\xB5\\uD800");
  EXPECT_EQ(JsonString(lone), "\"w\\uDCE9\xF0\x9F\x8E\xB5\\uD800\"");
}

TEST(OutputTest, JoinFailureTellsTheStepAndTheSystemsReason) {
  const struct {
    uint32_t status;
    TFailure failure;
    const char* text;
    bool created = false;  // the destination did not exist before the join
  } cases[] = {
      {StatusUnexpected,
       {TFailedStep::Write, u"out.mp3", u"No space left on device"},
       "cannot write out.mp3: No space left on device"},
      {StatusUnexpected,
       {TFailedStep::Read, u"b.mp3", u"Input/output error"},
       "cannot read b.mp3: Input/output error"},
      {StatusUnexpected,
       {TFailedStep::Open, u"b.mp3", u"Permission denied"},
       "cannot open b.mp3: Permission denied"},
      {StatusCannotRewrite,
       {TFailedStep::Destination, u"out.mp3", u"is a symbolic link"},
       "cannot rewrite out.mp3: is a symbolic link"},
      {StatusCannotRewrite,
       {TFailedStep::Replace, u"out.mp3", u"Permission denied"},
       "cannot rewrite out.mp3: Permission denied"},
      // A reason without a step still beats a bare status; the engine's file wins.
      {StatusUnexpected,
       {TFailedStep::None, u"x.mp3", u"Stale file handle"},
       "unexpected error: x.mp3: Stale file handle"},
      // Nothing known beyond the status: as before, the problem file named.
      {StatusUnexpected, {}, "unexpected error: fallback.mp3"},
      {StatusCannotRewrite, {TFailedStep::Destination, u"", u""}, "cannot rewrite fallback.mp3"},
      // A file that was never there was not rewritten: it could not be made.
      {StatusCannotRewrite,
       {TFailedStep::Destination, u"ro/new.mp3", u"is in a read-only folder"},
       "cannot create ro/new.mp3: is in a read-only folder",
       true},
      // The tool's own words, in lower case, for the statuses the window words its way.
      {StatusBadCrc, {}, "bad CRC, the file may be damaged: fallback.mp3"},
      {StatusVersionTooNew, {}, "this version of Quillop is too old for this file: fallback.mp3"},
      // The reason is shown as safely as a name.
      {StatusUnexpected,
       {TFailedStep::Write, u"o.mp3", u"bad"},
       "cannot write o\\x1B.mp3: bad\\x07"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(JoinFailureText(c.status, c.failure, u"fallback.mp3", c.created), c.text);
}

TEST(OutputTest, ProgressLineFitsAndTellsRateAndTimeLeft) {
  EXPECT_EQ(FormatBytes(1023), "1023 B");
  EXPECT_EQ(FormatBytes(1536), "1.5 KiB");
  EXPECT_EQ(FormatBytes(200ull << 20), "200.0 MiB");
  EXPECT_EQ(FormatBytes(5ull << 30), "5.0 GiB");

  EXPECT_EQ(FormatCount(0), "0");
  EXPECT_EQ(FormatCount(999), "999");
  EXPECT_EQ(FormatCount(99052), "99,052");
  EXPECT_EQ(FormatCount(4294967295u), "4,294,967,295");
  EXPECT_EQ(ByteCount(1), "1 byte");
  EXPECT_EQ(ByteCount(114637), "114,637 bytes");
  EXPECT_EQ(Counted(1, "entry", "entries"), "1 entry");
  EXPECT_EQ(Counted(0, "entry", "entries"), "0 entries");

  EXPECT_EQ(FormatProgressLine("checking", "", 0, 0, 0.0, 100),
            "checking 100% [##############################] 0 B / 0 B          --/s     --:-- "
            "left");
  // Ever narrower: the bar shrinks and goes, then the rate, then the bytes, then the
  // label; the percentage and the time left stay longest. Two columns stay free.
  const std::string full = "   50.0 MiB / 200.0 MiB    25.0 MiB/s      0:06 left";
  const std::pair<int, std::string> widths[] = {
      {100, "joining   25% [#######-----------------------]" + full},
      {80, "joining   25% [##--------]" + full},
      {75, "joining   25% [#----]" + full},
      {74, "joining   25%" + full},
      {67, "joining   25%" + full},
      {66, "joining   25%   50.0 MiB / 200.0 MiB      0:06 left"},
      {53, "joining   25%   50.0 MiB / 200.0 MiB      0:06 left"},
      {52, "joining   25%      0:06 left"},
      {30, "joining   25%      0:06 left"},
      {29, "25%     0:06 left"},
      {19, "25%     0:06 left"},
      {18, "25%     0:06"},
      {14, "25%     0:06"},
      {13, "25%"},
      {2, ""},
  };
  for (const auto& [columns, line] : widths)
    EXPECT_EQ(FormatProgressLine("joining", "", 50 << 20, 200 << 20, 2.0, columns), line)
        << columns;
  // An hour and more.
  EXPECT_EQ(FormatProgressLine("writing", "", 1 << 20, 4000ull << 20, 1.0, 60),
            "writing    0%    1.0 MiB / 3.9 GiB   1:06:39 left");
  // All bytes through: the flush and rename that follow take no time to tell.
  EXPECT_EQ(FormatProgressLine("joining", "", 200 << 20, 200 << 20, 8.0, 80),
            "joining  100% [##########]  200.0 MiB / 200.0 MiB    25.0 MiB/s      finishing");
  // The item the phase works on comes last, cut to 22 bytes between whole
  // characters, and goes before the label does.
  const std::string item = "2 of 5: caf\xC3\xA9 \xC3\xA9t\xC3\xA9xy\xC3\xA9.mp3";
  const std::string shown = "  2 of 5: caf\xC3\xA9 \xC3\xA9t\xC3\xA9xy";
  const std::pair<int, std::string> items[] = {
      {100, "checking  25% [#-----]" + full + shown},
      {60, "checking  25%      0:06 left" + shown},
      {40, "checking  25%      0:06 left"},
  };
  for (const auto& [columns, line] : items)
    EXPECT_EQ(FormatProgressLine("checking", item, 50 << 20, 200 << 20, 2.0, columns), line)
        << columns;

  // Whatever the numbers, a phase's line keeps its length and its bar its place.
  for (const int columns : {100, 80, 60, 40}) {
    const std::string first = FormatProgressLine("joining", "", 0, 200 << 20, 0.0, columns);
    // At 10 MiB/s; below 0.2 seconds no rate is told yet.
    for (const uint64_t done : {1ull, 1023ull, 1048575ull, 3ull << 20, 50ull << 20, 199ull << 20}) {
      const std::string line = FormatProgressLine("joining", "", done, 200 << 20,
                                                  static_cast<double>(done) / (10 << 20), columns);
      EXPECT_EQ(line.size(), first.size()) << columns << " " << line;
      EXPECT_EQ(line.find(']'), first.find(']')) << columns << " " << line;
    }
  }
}

}  // namespace
}  // namespace quillop::cli
