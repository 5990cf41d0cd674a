// The destination lock: which spellings meet and which names stay free, and that
// it leaves nothing behind. Contenders run on threads of their own: on Windows
// the thread that holds a mutex would simply get it again.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/Folder.h"
#include "support/TempDir.h"

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace quillop {
namespace {

using Result = TDestinationLock::Result;
using testing::TempDir;

// Whether another thread gets `path` at once (it asks once and gives up).
Result TryElsewhere(const String& path) {
  Result result = Result::Unavailable;
  std::thread([&] {
    TDestinationLock lock;
    result = lock.Acquire(path, [] { return false; }, {});
  }).join();
  return result;
}

TEST(DestinationLockTest, TheSameFileUnderAnySpellingWaitsOtherFilesDoNot) {
  TempDir dir;
  std::filesystem::create_directory(dir / "sub");
  TDestinationLock held;
  ASSERT_EQ(held.Acquire(dir.str("mix.mp3"), [] { return false; }, {}), Result::Held);
  EXPECT_EQ(TryElsewhere(dir.str("two.mp3")), Result::Held) << "another file of the folder";
  EXPECT_EQ(TryElsewhere(dir.str("sub/mix.mp3")), Result::Held) << "the name in another folder";
  EXPECT_EQ(TryElsewhere(dir.str("mix.mp3")), Result::Stopped);
  EXPECT_EQ(TryElsewhere(dir.str("sub/../mix.mp3")), Result::Stopped) << "the folder respelled";
  EXPECT_EQ(TryElsewhere(dir.str("MIX.mp3")), Result::Stopped) << "case folded";
  EXPECT_EQ(TryElsewhere(dir.str("missing/mix.mp3")), Result::Unavailable);
  EXPECT_EQ(dir.Entries(), std::vector<std::string>{"sub"}) << "nothing in the user's folder";
}

TEST(DestinationLockTest, AWaiterIsToldOnceAndGoesOnWhenTheHolderLetsGo) {
  TempDir dir;
  const String path = dir.str("mix.mp3");
  std::optional<TDestinationLock> held(std::in_place);
  ASSERT_EQ(held->Acquire(path, [] { return false; }, {}), Result::Held);
  std::atomic<int> told{0};
  std::chrono::steady_clock::duration toldAfter{};
  Result result = Result::Unavailable;
  const auto start = std::chrono::steady_clock::now();
  std::thread waiter([&] {
    TDestinationLock lock;
    result = lock.Acquire(
        path, [] { return true; },
        [&] {
          toldAfter = std::chrono::steady_clock::now() - start;
          ++told;
        });
  });
  while (told == 0 && std::chrono::steady_clock::now() - start < std::chrono::seconds(30))
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  held.reset();
  waiter.join();
  EXPECT_EQ(result, Result::Held);
  EXPECT_EQ(told, 1);
  EXPECT_GE(toldAfter, TDestinationLock::NoticeAfter);
}

#ifndef _WIN32
// The lock file goes with its holder, and a folder that can be written but not
// read (a drop box) takes the lock. (Run as root, the folder's mode stops
// nothing; tests/system/join_lock.py runs the tool without that privilege.)
TEST(DestinationLockTest, LeavesNoLockFileAndNeedsNoReadableFolder) {
  TempDir dir;
  struct stat st;
  ASSERT_EQ(::stat(dir.path().c_str(), &st), 0);
  char prefix[48];
  std::snprintf(prefix, sizeof prefix, "%jx-%jx-", static_cast<uintmax_t>(st.st_dev),
                static_cast<uintmax_t>(st.st_ino));
  const std::string folder = "/tmp/quillop-" + std::to_string(::geteuid());
  const auto lockFiles = [&] {
    std::vector<std::filesystem::path> found;
    std::error_code missing;  // before the first lock on this machine
    for (const auto& e : std::filesystem::directory_iterator(folder, missing))
      if (e.path().filename().string().starts_with(prefix)) found.push_back(e.path());
    return found;
  };
  // A process killed while it held a lock (the crash checks kill joins) leaves its
  // file behind; one of a folder deleted since whose inode this new folder reuses
  // carries this folder's prefix. It belongs to no living lock: cleared first.
  for (const auto& path : lockFiles()) std::filesystem::remove(path);
  std::filesystem::permissions(dir.path(), std::filesystem::perms(0333));
  {
    TDestinationLock held;
    ASSERT_EQ(held.Acquire(dir.str("mix.mp3"), [] { return false; }, {}), Result::Held);
    EXPECT_EQ(lockFiles().size(), 1u);
  }
  EXPECT_EQ(lockFiles().size(), 0u);
  std::filesystem::permissions(dir.path(), std::filesystem::perms::owner_all);
}
#endif

}  // namespace
}  // namespace quillop
