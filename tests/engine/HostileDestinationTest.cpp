// Destinations a join must not take: each is refused before anything is written,
// with the destination named, and the folder around it stays exactly as it was.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "EngineFixture.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/stat.h>
#endif

namespace quillop {
namespace {

namespace fs = std::filesystem;
using testing::Pattern;

// Everything under a folder as it is, links not followed: kind, link target,
// size and CRC of the contents, write permission.
std::map<std::string, std::string> Snapshot(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    const fs::path& p = it->path();
    const std::string key = fs::relative(p, root).generic_string();
    const auto status = fs::symlink_status(p);
    const bool writable = (status.permissions() & fs::perms::owner_write) != fs::perms::none;
    if (fs::is_symlink(status)) {
      out[key] = "link to " + fs::read_symlink(p).string();
    } else if (fs::is_directory(status)) {
      out[key] = std::string("folder") + (writable ? "" : " read-only");
    } else if (fs::is_regular_file(status)) {
      const auto bytes = testing::ReadFile(p);
      out[key] = std::string("file") + (writable ? "" : " read-only") + ", " +
                 std::to_string(bytes.size()) + " bytes, CRC " +
                 std::to_string(testing::OracleCrc32(bytes.data(), bytes.size()));
    } else {
      out[key] = "other";
    }
  }
  return out;
}

class HostileDestinationTest : public testing::EngineTest {
 protected:
  // A wrapped file of one entry, made by the engine itself.
  void MakeWrapped(const std::string& name) {
    const TStringList sources = {Make("old-entry.mp3", Pattern(3000, 7))};
    ASSERT_EQ(Join(Path(name), sources).status, StatusOk);
  }
  static void SetWritable(const fs::path& p, bool writable) {
    fs::permissions(p, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                    writable ? fs::perm_options::add : fs::perm_options::remove);
  }
};

TEST_F(HostileDestinationTest, RefusedUpFrontAndNothingChanges) {
  struct Case {
    const char* what;
    std::string dest;    // relative to the scratch folder
    const char* reason;  // what the join says made it unfit
    std::function<void()> plant;
    std::function<void()> unplant;  // undoes what would keep the folder from being removed
    bool posixOnly = false;
  };
  const fs::path root = dir.path();
  std::vector<Case> cases = {
      {"a folder",
       "folder.mp3",
       "is a folder",
       [&] {
         fs::create_directory(root / "folder.mp3");
         MakeWrapped("folder.mp3/inside.mp3");
       },
       {}},
      {"a read-only wrapped file", "ro.mp3", "is read-only",
       [&] {
         MakeWrapped("ro.mp3");
         SetWritable(root / "ro.mp3", false);
       },
       [&] { SetWritable(root / "ro.mp3", true); }},
      {"a link to a wrapped file",
       "link.mp3",
       "is a symbolic link",
       [&] {
         MakeWrapped("target.mp3");
         fs::create_symlink(root / "target.mp3", root / "link.mp3");
       },
       {},
       true},
      {"a link to another file",
       "link.mp3",
       "is a symbolic link",
       [&] {
         Make("other.txt", Pattern(500, 3));
         fs::create_symlink(root / "other.txt", root / "link.mp3");
       },
       {},
       true},
      {"a dangling link",
       "link.mp3",
       "is a symbolic link",
       [&] { fs::create_symlink(root / "nowhere.mp3", root / "link.mp3"); },
       {},
       true},
      {"a link to a folder",
       "link.mp3",
       "is a symbolic link",
       [&] {
         fs::create_directory(root / "sub");
         fs::create_directory_symlink(root / "sub", root / "link.mp3");
       },
       {},
       true},
      {"a wrapped file in a read-only folder", "ro/old.mp3", "is in a read-only folder",
       [&] {
         fs::create_directory(root / "ro");
         MakeWrapped("ro/old.mp3");
         SetWritable(root / "ro", false);
       },
       [&] { SetWritable(root / "ro", true); }, true},
      {"a new file in a read-only folder", "ro/new.mp3", "is in a read-only folder",
       [&] {
         fs::create_directory(root / "ro");
         SetWritable(root / "ro", false);
       },
       [&] { SetWritable(root / "ro", true); }, true},
#ifndef _WIN32
      {"a named pipe",
       "fifo.mp3",
       "is not a regular file",
       [&] { ASSERT_EQ(::mkfifo((root / "fifo.mp3").c_str(), 0644), 0); },
       {},
       true},
#endif
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
#ifdef _WIN32
    if (c.posixOnly) continue;  // no symbolic links or read-only folders for a plain user
#endif
    for (const auto& e : fs::directory_iterator(root)) fs::remove_all(e.path());
    const TStringList sources = {Make("new-entry.mp3", Pattern(20000, 1))};
    c.plant();
    const auto before = Snapshot(root);

    const String dest = Path(c.dest);
    const auto out = Join(dest, sources);
    EXPECT_EQ(out.status, StatusCannotRewrite);
    EXPECT_EQ(out.problem, dest);
    EXPECT_EQ(out.failure.Step, TFailedStep::Destination);
    EXPECT_EQ(out.failure.File, dest);
    EXPECT_EQ(ToUtf8(out.failure.Reason), c.reason);
    EXPECT_EQ(out.events.size(), 1u) << "nothing was read or copied: only the completion";
    EXPECT_EQ(Snapshot(root), before);
    EXPECT_TRUE(TempFiles().empty());
    if (c.unplant) c.unplant();
  }
}

#ifdef _WIN32
// One more handle on the destination, one that refuses to share deletion, keeps
// the name from being replaced.
TEST_F(HostileDestinationTest, AFileHeldOpenWithoutDeleteSharingIsRefused) {
  MakeWrapped("held.mp3");
  const auto before = Snapshot(dir.path());
  const String dest = Path("held.mp3");
  const TStringList sources = {Path("old-entry.mp3")};
  for (const DWORD share :
       {DWORD{0}, DWORD{FILE_SHARE_READ}, DWORD{FILE_SHARE_READ | FILE_SHARE_WRITE}}) {
    SCOPED_TRACE(share);
    const HANDLE held = ::CreateFileW(ToNativePath(dest).c_str(), GENERIC_READ, share, nullptr,
                                      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    const auto out = Join(dest, sources);
    ::CloseHandle(held);
    EXPECT_EQ(out.status, StatusCannotRewrite);
    EXPECT_EQ(out.problem, dest);
    EXPECT_EQ(out.failure.Step, TFailedStep::Destination);
    EXPECT_EQ(ToUtf8(out.failure.Reason), "is held open by another program");
    EXPECT_EQ(out.events.size(), 1u) << "refused before anything was read";
    EXPECT_EQ(Snapshot(dir.path()), before);
    EXPECT_TRUE(TempFiles().empty());
  }
  // Shared for deletion too, the handle passes the early check. Whether the
  // rename may then replace a file that is still open depends on the Windows
  // version; either the join completes or it fails there and leaves nothing.
  const HANDLE shared = ::CreateFileW(ToNativePath(dest).c_str(), GENERIC_READ,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(shared, INVALID_HANDLE_VALUE);
  const auto out = Join(dest, sources);
  ::CloseHandle(shared);
  EXPECT_GT(out.events.size(), 1u) << "the early check let it through";
  if (out.status == StatusOk) {
    EXPECT_EQ(Read("held.mp3"),
              testing::ExpectedWrappedFile({{Stored("old-entry.mp3"), Pattern(3000, 7)},
                                            {Stored("old-entry.mp3"), Pattern(3000, 7)}}));
  } else {
    EXPECT_EQ(out.status, StatusCannotRewrite);
    EXPECT_EQ(out.problem, dest);
    EXPECT_EQ(Snapshot(dir.path()), before);
  }
  std::printf("a destination open with delete sharing: %s\n",
              out.status == StatusOk ? "replaced" : "refused at the rename");
  EXPECT_TRUE(TempFiles().empty());
}
#endif

}  // namespace
}  // namespace quillop
