/*
 * Tests the file helpers against real files in a temporary folder. FileExists and DeleteFile act
 * only on regular files. ReplaceFile moves a file onto a name, replacing any file there, with and
 * without its durable flag, and on failure leaves both as they were. ExtractFilePath and
 * ExpandFileName(s) work on path strings, using the platform's separators.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/FileSystem.h"
#include "support/TempDir.h"

namespace quillop {
namespace {

using testing::Pattern;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

TEST(FileSystemTest, FileExistsOnlyForRegularFiles) {
  TempDir dir;
  WriteFile(dir / "file", {1});
  std::filesystem::create_directory(dir / "folder");
  EXPECT_TRUE(FileExists(dir.str("file")));
  EXPECT_FALSE(FileExists(dir.str("folder")));
  EXPECT_FALSE(FileExists(dir.str("missing")));
  // An empty path is neither a file nor an error.
  EXPECT_FALSE(FileExists(u""));
}

TEST(FileSystemTest, DeleteFile) {
  TempDir dir;
  WriteFile(dir / "file", {1});
  std::filesystem::create_directory(dir / "folder");
  EXPECT_TRUE(DeleteFile(dir.str("file")));
  EXPECT_FALSE(std::filesystem::exists(dir / "file"));
  // A second delete of a file that is gone reports false. A folder is refused and left in place.
  EXPECT_FALSE(DeleteFile(dir.str("file")));
  EXPECT_FALSE(DeleteFile(dir.str("folder")));
  EXPECT_TRUE(std::filesystem::is_directory(dir / "folder"));
}

TEST(FileSystemTest, ReplaceFileTakesThePlaceOfAnExistingFile) {
  // Each pass uses a fresh TempDir, so both flag values meet the same starting files.
  for (const bool durable : {false, true}) {
    TempDir dir;
    // The name holds non-ASCII characters. The String form and the UTF-8 filesystem path must name
    // the same file.
    const String name = dir.str("") + u"M\u00fcsik \u266a.mp3";
    const auto path = dir.path() / std::filesystem::path(u8"M\u00fcsik \u266a.mp3");
    WriteFile(dir / "new", Pattern(300, 1));
    WriteFile(path, Pattern(500, 2));
    // The 300-byte file takes the place of the 500-byte one and its old name is gone, so this is a
    // move, not a copy.
    EXPECT_TRUE(ReplaceFile(dir.str("new"), name, durable));
    EXPECT_EQ(ReadFile(path), Pattern(300, 1));
    EXPECT_FALSE(std::filesystem::exists(dir / "new"));
    // And onto a name that is free.
    EXPECT_TRUE(ReplaceFile(name, dir.str("other"), durable));
    EXPECT_EQ(ReadFile(dir / "other"), Pattern(300, 1));
    EXPECT_FALSE(std::filesystem::exists(path));
  }
}

TEST(FileSystemTest, FailedReplaceLeavesBothAsTheyWere) {
  TempDir dir;
  WriteFile(dir / "new", Pattern(300, 1));
  std::filesystem::create_directory(dir / "folder");
  WriteFile(dir / "folder" / "inside", Pattern(10, 2));
  WriteFile(dir / "old", Pattern(500, 3));
  for (const bool durable : {false, true}) {
    // A folder as the target, spelled plain or with a trailing separator, is refused, and neither
    // side changes.
    EXPECT_FALSE(ReplaceFile(dir.str("new"), dir.str("folder"), durable));
    EXPECT_FALSE(ReplaceFile(dir.str("new"), dir.str("") + u"folder/", durable));
    EXPECT_EQ(ReadFile(dir / "new"), Pattern(300, 1));
    EXPECT_EQ(ReadFile(dir / "folder" / "inside"), Pattern(10, 2));

    // A missing source, or a target in a missing folder, also fails without touching either file.
    EXPECT_FALSE(ReplaceFile(dir.str("missing"), dir.str("old"), durable));
    EXPECT_EQ(ReadFile(dir / "old"), Pattern(500, 3));
    EXPECT_FALSE(ReplaceFile(dir.str("new"), dir.str("missing/old"), durable));
    EXPECT_EQ(ReadFile(dir / "new"), Pattern(300, 1));
  }
  // After both passes no stray or temporary entry remains beside the three made here.
  EXPECT_EQ(dir.Entries(), (std::vector<std::string>{"folder", "new", "old"}));
}

TEST(FileSystemTest, ExtractFilePath) {
  struct Case {
    String path, folder;
  };
  // The folder is everything up to and including the last separator, and it is empty when there is
  // none. On Windows, backslash, slash and a drive colon all count as separators.
  const Case cases[] = {
      {u"/music/a.mp3", u"/music/"},
      {u"/music/", u"/music/"},
      {u"/a.mp3", u"/"},
      {u"a.mp3", u""},
      {u"", u""},
      {u"rel/sub/x", u"rel/sub/"},
#ifdef _WIN32
      {u"C:\\Music\\a.mp3", u"C:\\Music\\"},
      {u"C:a.mp3", u"C:"},
      {u"C:\\a/b\\c.mp3", u"C:\\a/b\\"},
      {u"\\\\server\\share\\x.mp3", u"\\\\server\\share\\"},
#else
      {u"dir\\a.mp3", u""},  // a backslash is part of a POSIX name
#endif
  };
  for (const auto& c : cases) EXPECT_EQ(ExtractFilePath(c.path), c.folder) << ToUtf8(c.path);
}

TEST(FileSystemTest, ExpandFileName) {
  TempDir dir;
  const auto oldCurrent = std::filesystem::current_path();
  std::filesystem::create_directory(dir / "sub");
  // Relative paths expand against the current folder, so the test moves into sub and puts the old
  // folder back at the end.
  std::filesystem::current_path(dir / "sub");
  const String base = TempDir::ToString(std::filesystem::current_path());
#ifdef _WIN32
  const String sep = u"\\";
#else
  const String sep = u"/";
#endif
  struct Case {
    String path, expanded;
  };
  // "../x.mp3" climbs from sub to the temp folder, which ExtractFilePath(base) gives with its
  // trailing separator. A trailing separator on the input is kept.
  std::vector<Case> cases = {
      {u"x.mp3", base + sep + u"x.mp3"},
      {u"./a/../x.mp3", base + sep + u"x.mp3"},
      {u"../x.mp3", ExtractFilePath(base) + u"x.mp3"},
      {u"a" + sep, base + sep + u"a" + sep},
      {base + sep + u"y.mp3", base + sep + u"y.mp3"},
  };
#ifndef _WIN32
  // Doubled slashes and "." collapse, and ".." drops the segment before it: /a//b/./c/../d gives
  // /a/b/d.
  cases.push_back({u"/a//b/./c/../d", u"/a/b/d"});
  // At the root, ".." stays at "/".
  cases.push_back({u"/../..", u"/"});
  // A trailing ".." leaves a trailing separator: /a/b/.. gives /a/.
  cases.push_back({u"/a/b/..", u"/a/"});
#endif
  TStringList paths;
  for (const Case& c : cases) {
    EXPECT_EQ(ExpandFileName(c.path), c.expanded) << ToUtf8(c.path);
    paths.push_back(c.path);
  }
  // The list form, which asks for the current folder once, gives the same.
  const TStringList expanded = ExpandFileNames(paths);
  // The list form must give one result for each input, in input order.
  ASSERT_EQ(expanded.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i)
    EXPECT_EQ(expanded[i], cases[i].expanded) << ToUtf8(cases[i].path);
  std::filesystem::current_path(oldCurrent);
}

}  // namespace
}  // namespace quillop
