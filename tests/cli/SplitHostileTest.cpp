// split run in-process against names a wrapped file may carry and an output
// folder that already holds files: on Windows (and under Wine) the reserved
// device names and names Windows would change are written under a changed name,
// and names that differ only by case never overwrite each other; everywhere,
// nothing outside the folder changes, nothing is overwritten without --force and
// the file being split is not replaced even with it.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "cli/Cli.h"
#include "support/TempDir.h"
#include "support/WrapFixture.h"

namespace quillop::cli {
namespace {

namespace fs = std::filesystem;
using quillop::testing::Pattern;
using quillop::testing::TempDir;

#ifdef _WIN32
constexpr bool OnWindows = true;
#else
constexpr bool OnWindows = false;
#endif

String Latin1(const std::string& bytes) {
  String out;
  for (const char c : bytes) out += static_cast<char16_t>(static_cast<unsigned char>(c));
  return out;
}

// Name and contents of every file in a folder (names as the system gives them),
// a link's target for a link, its subfolders left out.
std::map<String, std::vector<uint8_t>> Files(const fs::path& folder) {
  std::map<String, std::vector<uint8_t>> out;
  for (const auto& e : fs::directory_iterator(folder)) {
    const String name = TempDir::ToString(e.path().filename());
    if (e.is_symlink()) {
      const std::string target = "link to " + fs::read_symlink(e.path()).string();
      out[name] = std::vector<uint8_t>(target.begin(), target.end());
    } else if (!e.is_directory()) {
      out[name] = quillop::testing::ReadFile(e.path());
    }
  }
  return out;
}

struct Row {
  std::string stored;     // the name in the index, Latin-1 bytes
  const char* windows;    // the file it becomes on Windows (Latin-1); nullptr: none
  const char* elsewhere;  // the same on other systems (UTF-8)
};

// Too long for one name anywhere (a longer one of 200 accented letters, which only
// Windows takes, is in the unit table: under Wine the names land on a POSIX file
// system).
const std::string LongN = std::string(300, 'n') + ".mp3";
const std::string LongNx = std::string(300, 'n') + "x.mp3";
const std::string LongNShort = std::string(251, 'n') + ".mp3";
const std::string LongNShort2 = std::string(247, 'n') + " (2).mp3";

// Reserved device names, with and without extension and in any case, and names
// that Windows would store under another name, are files like any other elsewhere.
const std::vector<Row> Rows = {
    {"CON", "_CON", "CON"},
    {"nul.mp3", "_nul.mp3", "nul.mp3"},
    {"COM1.mp3", "_COM1.mp3", "COM1.mp3"},
    {"aux", "_aux", "aux"},
    {"LPT1.txt", "_LPT1.txt", "LPT1.txt"},
    {"con.mp3", "_con.mp3", "con.mp3"},
    {"Con .mp3", "_Con .mp3", "Con .mp3"},
    {"prn.tar.gz", "_prn.tar.gz", "prn.tar.gz"},
    {"COM\xB9.mp3", "_COM\xB9.mp3", "COM\xC2\xB9.mp3"},  // COM and a superscript one
    {"x:\\..\\CONOUT$", "_CONOUT$", "CONOUT$"},
    {"conin$.mp3", "_conin$.mp3", "conin$.mp3"},
    {"trail.", "trail_", "trail."},
    {"trail ", "trail_ (2)", "trail "},
    {"_con", "_con (2)", "_con"},                        // a changed name already took it
    {"a<b>\"|?*.mp3", "a_b_____.mp3", "a<b>\"|_*.mp3"},  // '?': a character the index lost
    {"tab\t.mp3", "tab_.mp3", "tab_.mp3"},
    {"..", "entry 17.mp3", "entry 17.mp3"},
    {"a.mp3", "a.mp3", "a.mp3"},
    {"A.MP3", "A (2).MP3", "A (2).MP3"},
    {"case.mp3", nullptr, "case.mp3"},  // the folder holds "Case.mp3"
    {"exists.mp3", nullptr, nullptr},   // the folder holds it
    {"sub.mp3", nullptr, nullptr},      // the folder holds a folder of that name
    // The folder holds links of these names, where there are links.
    {"dangling.mp3", "dangling.mp3", nullptr},
    {"linkdir.mp3", "linkdir.mp3", nullptr},
    {"..\\outside.mp3", "outside.mp3", "outside.mp3"},
    {"C:\\Windows\\win.ini", "win.ini", "win.ini"},
    // A POSIX path's ':' and '\\' are part of the name, a Windows path's separate.
    {"/home/u/Disc 1: Intro.mp3", "Disc 1_ Intro.mp3", "Disc 1: Intro.mp3"},
    {"/home/u/Disc 2: Intro.mp3", "Disc 2_ Intro.mp3", "Disc 2: Intro.mp3"},
    {"/home/u/AC\\DC - Song.mp3", "AC_DC - Song.mp3", "AC\\DC - Song.mp3"},
    {"D:\\Music\\Disc 1\\Intro.mp3", "Intro.mp3", "Intro.mp3"},
    {"\\\\server\\share\\unc.mp3", "unc.mp3", "unc.mp3"},
    {"/m/caf\xE9 ?? \xA9.mp3", "caf\xE9 __ \xA9.mp3", "caf\xC3\xA9 __ \xC2\xA9.mp3"},
    // Too long for one name: cut, keeping ".mp3".
    {LongN.c_str(), LongNShort.c_str(), LongNShort.c_str()},
    {LongNx.c_str(), LongNShort2.c_str(), LongNShort2.c_str()},  // cut to the same name
};

class SplitHostileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::vector<quillop::testing::Entry> entries;
    for (size_t i = 0; i < Rows.size(); ++i)
      entries.push_back({Rows[i].stored, Pattern(100 + i, static_cast<uint32_t>(i))});
    quillop::testing::WriteFile(work / "hostile.mp3",
                                quillop::testing::ExpectedWrappedFile(entries));
    quillop::testing::WriteFile(work / "outside.mp3", Pattern(50, 1000));
    fs::create_directory(work / "out");
    quillop::testing::WriteFile(work / "out" / "exists.mp3", Pattern(60, 1001));
    quillop::testing::WriteFile(work / "out" / "Case.mp3", Pattern(70, 1002));
    fs::create_directory(work / "out" / "sub.mp3");
    fs::create_directory(work / "elsewhere");
    quillop::testing::WriteFile(work / "elsewhere" / "keep.mp3", Pattern(80, 1003));
#ifndef _WIN32
    fs::create_symlink(work / "nowhere.mp3", work / "out" / "dangling.mp3");
    fs::create_directory_symlink(work / "elsewhere", work / "out" / "linkdir.mp3");
#endif
  }

  int Split(bool force) {
    std::vector<String> args = {u"split", u"-q", u"-d", work.str("out")};
    if (force) args.push_back(u"--force");
    args.push_back(work.str("hostile.mp3"));
    return cli::Run(args);
  }

  // The written file that row i must give, or an empty string.
  static String Target(size_t i) {
    const char* name = OnWindows ? Rows[i].windows : Rows[i].elsewhere;
    if (name == nullptr) return {};
    return OnWindows ? Latin1(name) : FromUtf8(name);
  }

  // The written file that row i must give with --force: a file or link of the
  // same name is replaced, a folder is not.
  static String ForcedTarget(size_t i) {
    const String name = Latin1(Rows[i].stored);
    for (const char16_t* taken : {u"exists.mp3", u"case.mp3", u"dangling.mp3", u"linkdir.mp3"})
      if (name == taken) return name;
    return Target(i);
  }

  // The scratch folder outside "out" is exactly as it was.
  void ExpectOutsideUntouched(const std::map<String, std::vector<uint8_t>>& before) {
    EXPECT_EQ(Files(work.path()), before);
    EXPECT_EQ(Files(work / "elsewhere"),
              (std::map<String, std::vector<uint8_t>>{{u"keep.mp3", Pattern(80, 1003)}}));
    EXPECT_FALSE(fs::exists(work / "nowhere.mp3"));
  }

  TempDir work;
};

TEST_F(SplitHostileTest, WithoutForceNothingIsOverwrittenAndNothingLeavesTheFolder) {
  const auto outside = Files(work.path());
  const auto existing = Files(work / "out");

  EXPECT_EQ(Split(false), ExitFailed);
  ExpectOutsideUntouched(outside);

  std::map<String, std::vector<uint8_t>> expected = existing;
  for (size_t i = 0; i < Rows.size(); ++i) {
    const String target = Target(i);
    if (!target.empty()) {
      ASSERT_EQ(expected.count(target), 0u) << ToUtf8(target);
      expected[target] = Pattern(100 + i, static_cast<uint32_t>(i));
    }
  }
  EXPECT_EQ(Files(work / "out"), expected) << "the folder holds exactly the old files and "
                                              "the entries that could be written";
}

TEST_F(SplitHostileTest, ForceReplacesOnlyFilesOfTheSameName) {
  const auto outside = Files(work.path());

  EXPECT_EQ(Split(true), ExitFailed);  // the folder "sub.mp3" still fails the run
  ExpectOutsideUntouched(outside);
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(work / "out" / "sub.mp3")));

  const auto files = Files(work / "out");
  for (size_t i = 0; i < Rows.size(); ++i) {
    SCOPED_TRACE(Rows[i].stored);
    const String target = ForcedTarget(i);
    if (target.empty()) continue;
    // A case-insensitive system keeps one of the two spellings of "case.mp3".
    auto found = files.find(target);
    if (found == files.end() && target == u"case.mp3") found = files.find(u"Case.mp3");
    ASSERT_NE(found, files.end());
    EXPECT_EQ(found->second, Pattern(100 + i, static_cast<uint32_t>(i)));
  }
  if (OnWindows) {
    EXPECT_EQ(files.count(u"Case.mp3") + files.count(u"case.mp3"), 1u);
  } else {
    EXPECT_EQ(files.at(u"Case.mp3"), Pattern(70, 1002)) << "another name on this system";
  }
}

// The file being split, under its own name and under a second one (a hard link),
// sits in the folder that the entries go to: --force replaces neither.
TEST(SplitSelfTest, ForceNeverReplacesTheFileBeingSplit) {
  TempDir work;
  const std::vector<quillop::testing::Entry> entries = {
      {"self.mp3", Pattern(10, 1)}, {"alias.mp3", Pattern(20, 2)}, {"other.mp3", Pattern(30, 3)}};
  const std::vector<uint8_t> wrapped = quillop::testing::ExpectedWrappedFile(entries);
  quillop::testing::WriteFile(work / "self.mp3", wrapped);
  fs::create_hard_link(work / "self.mp3", work / "alias.mp3");

  EXPECT_EQ(cli::Run({u"split", u"-q", u"--force", u"-d", work.str(""), work.str("self.mp3")}),
            ExitFailed);
  EXPECT_EQ(Files(work.path()),
            (std::map<String, std::vector<uint8_t>>{
                {u"self.mp3", wrapped}, {u"alias.mp3", wrapped}, {u"other.mp3", Pattern(30, 3)}}));
}

}  // namespace
}  // namespace quillop::cli
