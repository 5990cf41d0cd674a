// A power cut at every point of a new join, an extension and the CUE sheet's
// replacement, simulated in the file-operation seam: before each operation the
// folder as the disk may hold it after a cut is rebuilt from what was forced to
// the disk so far (file bytes by fsync, names by the folder's fsync, each name
// taken as the disk last saw it or as it stands now), and judged. The destination
// and the sheet must be the old file or the new one whole; any other new name
// must be a temporary file recorded for removal by a later join.
#ifndef _WIN32
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "engine/MP3WrapThread.h"
#include "engine/TempFiles.h"
#include "support/FaultInjector.h"
#include "support/TempDir.h"
#include "support/WrapFixture.h"

namespace quillop::testing {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;
using Listing = std::map<std::string, ino_t>;  // name -> inode

std::optional<Bytes> Contents(const fs::path& path) {
  std::error_code error;
  if (!fs::is_regular_file(path, error)) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

Listing List(const fs::path& folder) {
  Listing names;
  for (const auto& e : fs::directory_iterator(folder)) {
    struct stat st;
    if (e.is_regular_file() && ::stat(e.path().c_str(), &st) == 0)
      names[e.path().filename().string()] = st.st_ino;
  }
  return names;
}

// The paths the destination locks of this user record (platform/Folder.h).
std::set<std::string> RecordedPaths() {
  std::set<std::string> paths;
  const fs::path locks = "/tmp/quillop-" + std::to_string(::geteuid());
  std::error_code error;
  for (const auto& e : fs::directory_iterator(locks, error)) {
    const auto text = Contents(e.path());
    if (!text || text->empty()) continue;
    const std::string line(text->begin(), text->end());
    const size_t space = line.find(' ', line.find(' ') + 1);
    if (space != std::string::npos) paths.insert(line.substr(space + 1, line.size() - space - 2));
  }
  return paths;
}

// What a power cut before each operation may leave, judged as it happens.
class PowerCut final : public IFileOpHook {
 public:
  struct Expected {
    std::string name;
    std::optional<Bytes> old;  // none: no file before
    Bytes now;
  };

  PowerCut(const fs::path& folder, std::vector<Expected> expected, bool named)
      : FFolder(folder), FExpected(std::move(expected)), FNamed(named) {
    FDiskNames = List(folder);
    for (const auto& [name, inode] : FDiskNames) FDiskBytes[inode] = *Contents(folder / name);
    FBefore = FDiskNames;
  }

  FileFault Before(FileOp op, const NativePath& path) override {
    std::lock_guard<std::mutex> lock(FLock);
    Settle();
    Judge();
    FLast = op;
    FLastPath = path;
    // The named fallback, as where the file system has no unnamed files: the
    // unnamed file is refused, the named one that follows is made.
    if (!FNamed || op != FileOp::Create || path == FRefused) return FileFault::None;
    FRefused = path;
    return FileFault::Unsupported;
  }

  // The state after the last operation, once the run has ended.
  void End() {
    std::lock_guard<std::mutex> lock(FLock);
    Settle();
    Judge();
  }
  int Cuts() const { return FCuts; }
  std::vector<std::string> Failures() const { return FFailures; }

 private:
  // What the last operation forced to the disk, now that it has happened.
  void Settle() {
    std::error_code error;
    if (FLast == FileOp::Sync && fs::is_directory(FLastPath, error)) {
      if (fs::equivalent(FLastPath, FFolder, error)) FDiskNames = List(FFolder);
    } else if (FLast == FileOp::Sync) {
      struct stat st;
      if (::stat(FLastPath.c_str(), &st) == 0)
        FDiskBytes[st.st_ino] = *Contents(FLastPath);
      else
        FSyncedUnnamed = true;  // a file without a name, forced to the disk
    }
    // A file without a name that was forced to the disk, now linked: its bytes.
    if (FLast == FileOp::Rename && std::exchange(FSyncedUnnamed, false))
      for (const auto& [name, inode] : List(FFolder))
        if (!FDiskBytes.contains(inode) && !FNeverSynced.contains(inode))
          FDiskBytes[inode] = *Contents(FFolder / name);
    FLast.reset();
  }

  // Each name as the disk last saw it, then as it stands now: both may survive a cut.
  void Judge() {
    ++FCuts;
    const Listing now = List(FFolder);
    const std::set<std::string> recorded = RecordedPaths();
    for (const Listing* names : {static_cast<const Listing*>(&FDiskNames), &now}) {
      for (const auto& [name, inode] : *names) {
        // Unsynced bytes may be lost or torn: only what reached the disk counts, and
        // only while it is all the file holds.
        std::optional<Bytes> bytes;
        if (auto disk = FDiskBytes.find(inode); disk != FDiskBytes.end()) {
          // The name may lead to another file by now; the one it led to is unchanged.
          const auto same = now.find(name);
          const auto current =
              same != now.end() && same->second == inode ? Contents(FFolder / name) : std::nullopt;
          if (!current || *current == disk->second) bytes = disk->second;
        } else if (names == &now) {
          FNeverSynced.insert(inode);
        }
        Check(name, bytes, recorded);
      }
      for (const Expected& e : FExpected)
        if (!names->contains(e.name) && e.old)
          Fail("cut " + std::to_string(FCuts) + ": " + e.name + " is gone");
    }
  }

  void Check(const std::string& name, const std::optional<Bytes>& bytes,
             const std::set<std::string>& recorded) {
    const std::string at = "cut " + std::to_string(FCuts) + ": " + name;
    for (const Expected& e : FExpected) {
      if (e.name != name) continue;
      if (!bytes || (*bytes != e.now && (!e.old || *bytes != *e.old)))
        Fail(at + " is neither the old file nor the new one");
      return;
    }
    if (auto before = FBefore.find(name); before != FBefore.end()) {
      if (!bytes || *bytes != FDiskBytes.at(before->second))
        Fail(at + ": a file of the user's changed");
      return;
    }
    if (!recorded.contains((FFolder / name).string())) Fail(at + " is left and not recorded");
  }

  void Fail(const std::string& what) {
    if (FFailures.size() < 20) FFailures.push_back(what);
  }

  const fs::path FFolder;
  const std::vector<Expected> FExpected;
  const bool FNamed;
  std::mutex FLock;
  Listing FBefore;                    // the folder before the run
  Listing FDiskNames;                 // the names as the disk holds them
  std::map<ino_t, Bytes> FDiskBytes;  // each file's bytes as the disk holds them
  std::set<ino_t> FNeverSynced;       // files seen with a name before they were forced
  std::optional<FileOp> FLast;
  std::string FLastPath;
  std::string FRefused;
  bool FSyncedUnnamed = false;
  int FCuts = 0;
  std::vector<std::string> FFailures;
};

class PowerCutTest : public ::testing::TestWithParam<bool> {
 protected:
  String Path(const std::string& name) const { return dir.str(name); }
  uint32_t Join(const std::string& dest, const TStringList& sources) {
    TMP3WrapperThread worker(true);
    worker.Wrap(Path(dest), sources);
    worker.Start();
    worker.WaitFor();
    return worker.CompletedStatus();
  }
  // Runs `write` under the simulation and judges every cut point.
  void Simulate(std::vector<PowerCut::Expected> expected, const std::function<void()>& write) {
    PowerCut cut(dir.path(), std::move(expected), GetParam());
    {
      ScopedFileOpHook hook(&cut);
      write();
    }
    cut.End();
    EXPECT_GT(cut.Cuts(), 5);
    for (const std::string& failure : cut.Failures()) ADD_FAILURE() << failure;
  }

  TempDir dir;
};

TEST_P(PowerCutTest, ANewJoinAnExtensionAndASheetAreOldOrNewAtEveryCut) {
  const TStringList first = {dir.str("a.mp3"), dir.str("b.mp3")};
  WriteFile(dir / "a.mp3", Pattern(20000, 1));
  WriteFile(dir / "b.mp3", Pattern(9000, 2));
  WriteFile(dir / "abcdefghijklmnop.mp3", Pattern(600, 3));  // a look-alike of the user's
  // New: the result computed beside, then removed, so that the simulated run makes it.
  ASSERT_EQ(Join("expected.mp3", first), StatusOk);
  const Bytes made = ReadFile(dir / "expected.mp3");
  fs::remove(dir / "expected.mp3");
  Simulate({{"dest.mp3", std::nullopt, made}},
           [&] { ASSERT_EQ(Join("dest.mp3", first), StatusOk); });

  const TStringList more = {dir.str("b.mp3")};
  fs::copy_file(dir / "dest.mp3", dir / "expected.mp3");
  ASSERT_EQ(Join("expected.mp3", more), StatusOk);
  const Bytes extended = ReadFile(dir / "expected.mp3");
  fs::remove(dir / "expected.mp3");
  Simulate({{"dest.mp3", made, extended}}, [&] { ASSERT_EQ(Join("dest.mp3", more), StatusOk); });

  const std::string oldSheet = "FILE \"dest.mp3\" MP3\n", newSheet = "FILE \"dest.mp3\" MP3\r\n";
  WriteFile(dir / "dest.cue", Bytes(oldSheet.begin(), oldSheet.end()));
  Simulate({{"dest.cue", Bytes(oldSheet.begin(), oldSheet.end()),
             Bytes(newSheet.begin(), newSheet.end())}},
           [&] { ReplaceFileWith(Path("dest.cue"), newSheet, u".tmp"); });
}

INSTANTIATE_TEST_SUITE_P(Files, PowerCutTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Named" : "Unseen"; });

}  // namespace
}  // namespace quillop::testing
#endif
