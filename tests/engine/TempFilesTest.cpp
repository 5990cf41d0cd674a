// A join removes no file it cannot prove it made: users' files that look like a
// killed join's temporary file stay, and only the file a killed join recorded goes.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#ifdef _WIN32
#include <process.h>
#include <windows.h>

#include <cstdlib>
#else
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "EngineFixture.h"
#include "engine/MP3WrapThread.h"
#include "engine/TempFiles.h"
#include "format/Wrap.h"
#include "platform/Folder.h"
#include "platform/Random.h"
#include "platform/Stream.h"
#include "support/FaultInjector.h"

namespace quillop::testing {
namespace {

class TempFilesTest : public EngineTest {
 protected:
  // A complete wrapped file, and the same bytes as a killed join used to leave them:
  // cut short, CRC field still zero. Users keep such files: split --no-check rescues
  // their entries.
  void SetUp() override {
    const Outcome made =
        Join(Path("made.mp3"), {Make("a.mp3", Pattern(5000, 1)), Make("b.mp3", Pattern(7000, 2))});
    ASSERT_EQ(made.status, StatusOk);
    complete = Read("made.mp3");
    unfinished.assign(complete.begin(), complete.begin() + 3000);
    std::fill(unfinished.begin() + CrcFieldOffset, unfinished.begin() + CrcStartOffset, 0);
  }

  std::vector<uint8_t> complete, unfinished;
};

TEST_F(TempFilesTest, LookAlikeFilesOfTheUserSurviveJoinsExtensionsAndSheets) {
  struct LookAlike {
    std::string name;
    bool zeroCrc;
    std::chrono::hours age;
  };
  const std::vector<LookAlike> table = {
      {"abcdefghijklmnop.mp3", true, std::chrono::hours(72)},
      {"Zq$_0123456789a-.mp3", true, std::chrono::hours(0)},
      {"summer-party-mix.mp3", true, std::chrono::hours(72)},
      {"Summer_Party_Mix.mp3", false, std::chrono::hours(0)},
      {"0000000000000000.mp3", true, std::chrono::hours(24 * 400)},
      {"abcdefghijklmnop.tmp", true, std::chrono::hours(72)},
  };
  for (const LookAlike& file : table) {
    Make(file.name, file.zeroCrc ? unfinished : complete);
    std::filesystem::last_write_time(dir / file.name,
                                     std::filesystem::file_time_type::clock::now() - file.age);
  }
  const std::vector<std::string> before = dir.Entries();

  EXPECT_EQ(Join(Path("new.mp3"), {Make("c.mp3", Pattern(3000, 4))}).status, StatusOk);
  EXPECT_EQ(Join(Path("made.mp3"), {Path("c.mp3")}).status, StatusOk);
  ReplaceFileWith(Path("made.cue"), "FILE \"made.mp3\" MP3\n", u".tmp");
  ReplaceFileWith(Path("made.cue"), "FILE \"made.mp3\" MP3\r\n", u".tmp");

  std::vector<std::string> expected = before;
  for (const char* made : {"new.mp3", "c.mp3", "made.cue"}) expected.push_back(made);
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(dir.Entries(), expected) << "the join's own files and the user's, nothing else";
  for (const LookAlike& file : table)
    EXPECT_EQ(Read(file.name), file.zeroCrc ? unfinished : complete) << file.name;
}

TEST(TempFileNames, AreSixteenAlphabetCharactersAndNeverStartWithADash) {
  EXPECT_EQ(TempNameAlphabet.size(), 76u);
  RandSeed(7);
  int dashes = 0;
  for (int i = 0; i < 2000; ++i) {
    const String name = MakeTempFileName(u"/music/", 16);
    ASSERT_EQ(name.size(), 7u + 16u + 4u);
    EXPECT_EQ(name.substr(0, 7), u"/music/");
    EXPECT_NE(name[7], u'-') << ToUtf8(name);
    EXPECT_EQ(name.substr(23), u".mp3");
    for (size_t k = 7; k < 23; ++k)
      ASSERT_NE(TempNameAlphabet.find(name[k]), String::npos) << ToUtf8(name);
    dashes += static_cast<int>(std::count(name.begin() + 8, name.begin() + 23, u'-'));
  }
  EXPECT_GT(dashes, 0) << "'-' still occurs after the first character";
}

TEST_F(TempFilesTest, ATakenTemporaryNameIsNeitherTruncatedNorRemoved) {
  const auto a = Pattern(3000, 1);
  const TStringList sources = {Make("a.mp3", a)};
  TMP3WrapperThread worker(true);  // seeds the generator from the clock
  // Foresee the worker's first temporary names and put somebody's files there:
  // the named fallback meets them at its creation, the unnamed file at its link.
  const auto theirs = Pattern(77, 9);
  RandSeed(42);
  std::vector<String> taken;
  for (int i = 0; i < 3; ++i) {
    taken.push_back(MakeTempFileName(Path(""), 16));
    WriteFile(std::filesystem::path(ToNativePath(taken.back())), theirs);
  }
  RandSeed(42);
  worker.Wrap(Path("made.mp3"), sources);  // an extension: its file takes a temporary name
  worker.Start();
  worker.WaitFor();
  EXPECT_EQ(worker.CompletedStatus(), StatusOk);
  for (const String& name : taken)
    EXPECT_EQ(ReadFile(std::filesystem::path(ToNativePath(name))), theirs);
  EXPECT_EQ(TempFiles().size(), taken.size()) << "only the planted files";
}

// Where the system offers no unseen file (forced through the seam's Unsupported on
// Linux), the file has a name all along, and no temporary file is left on any way
// out. Windows has no such refusal: its file, marked delete-on-close, is checked.
TEST_F(TempFilesTest, TheNamedFallbackLeavesNothingOnSuccessFailureOrCancel) {
#ifdef _WIN32
  constexpr int64_t refuse = 0;
#else
  constexpr int64_t refuse = 1;
#endif
  for (const bool exists : {false, true}) {
    SCOPED_TRACE(exists ? "extension" : "new file");
    const String dest = Path(exists ? "made.mp3" : "fresh.mp3");
    {
      FaultInjector named(refuse, FileFault::Unsupported, FaultInjector::Mode::Once,
                          {FileOp::Create});
      ScopedFileOpHook hook(&named);
      EXPECT_EQ(Join(dest, {Make("c.mp3", Pattern(30000, 4))}).status, StatusOk);
    }
    {
      FaultInjector named(refuse, FileFault::Unsupported, FaultInjector::Mode::Once,
                          {FileOp::Create});
      ScopedFileOpHook hook(&named);
      const Outcome out = Join(dest, {Make("d.mp3", Pattern(30000, 5))},
                               [](TMP3WrapperThread& w, const Event&) { w.Terminate(); });
      EXPECT_EQ(out.status, StatusCancelled);
    }
    EXPECT_TRUE(TempFiles().empty());
    if (!exists) std::filesystem::remove(dir / "fresh.mp3");
  }
}

#ifndef _WIN32
// A join killed with its temporary file named (the fallback, or the instant before
// the rename): a child process makes the file as a join does and dies without a
// word. The next join, into another file of the folder, removes exactly that file;
// a file the record names but that is not the one made stays.
TEST_F(TempFilesTest, TheRecordedFileOfAKilledJoinGoesWithTheNextJoinAndNothingElse) {
  const auto killedJoin = [this](const std::string& destName, bool replaceAfterwards) {
    const pid_t child = ::fork();
    if (child == 0) {
      FaultInjector named(1, FileFault::Unsupported, FaultInjector::Mode::Once, {FileOp::Create});
      SetFileOpHook(&named);
      auto* lock = new TDestinationLock;  // never released: the process dies holding it
      if (lock->Acquire(Path(destName), [] { return true; }, {}) != TDestinationLock::Result::Held)
        ::_exit(2);
      auto* file = new TPendingFile(Path(""), u".mp3", lock);
      file->Stream().WriteBuffer(unfinished.data(), unfinished.size());
      file->Stream().Sync();
      if (replaceAfterwards) {
        // The user's own file takes the recorded name before anyone looks.
        const String name = file->Stream().FileName();
        file->Stream().Close();
        // Made before the old one goes, so that it cannot have the old one's inode.
        WriteFile(dir / "theirs.part", complete);
        std::filesystem::rename(dir / "theirs.part", std::filesystem::path(ToNativePath(name)));
      }
      ::_exit(0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  };
  killedJoin("x.mp3", false);
  ASSERT_EQ(TempFiles().size(), 1u) << "the killed join's file, named";
  const std::string left = TempFiles()[0];
  killedJoin("y.mp3", true);
  ASSERT_EQ(TempFiles().size(), 2u);
  std::string theirs = TempFiles()[0] == left ? TempFiles()[1] : TempFiles()[0];
  Make("abcdefghijklmnop.mp3", unfinished);

  EXPECT_EQ(Join(Path("other.mp3"), {Make("c.mp3", Pattern(3000, 4))}).status, StatusOk);

  EXPECT_FALSE(std::filesystem::exists(left));
  EXPECT_EQ(ReadFile(theirs), complete) << "not the file that was made: kept";
  EXPECT_EQ(Read("abcdefghijklmnop.mp3"), unfinished);
  EXPECT_EQ(TempFiles().size(), 2u);
}
#endif

#ifdef _WIN32
// Windows ends a process without a word to it (Task Manager, TerminateProcess, a
// shutdown): the join's file, delete-on-close until its rename, goes with it. The test
// runs itself again as the process to end, which ends itself halfway through its copy.
TEST_F(TempFilesTest, AProcessEndedMidJoinLeavesNoFile) {
  constexpr const char* ChildFolder = "QUILLOP_ENDED_JOIN_FOLDER";
  const auto join = [this](const std::filesystem::path& folder) {
    const auto at = [&](const char* name) { return String((folder / name).u16string()); };
    return Join(at("dest.mp3"), {at("a.mp3"), at("b.mp3")}, [](TMP3WrapperThread&, const Event& e) {
      if (e.op == OpCopyData && e.pos >= e.max / 2) ::TerminateProcess(::GetCurrentProcess(), 9);
    });
  };
  if (const char* folder = std::getenv(ChildFolder)) {
    join(folder);
    ::_exit(0);  // not ended: the parent sees the wrong exit code
  }

  wchar_t self[MAX_PATH];
  ASSERT_GT(::GetModuleFileNameW(nullptr, self, MAX_PATH), 0u);
  const std::wstring filter = L"--gtest_filter=TempFilesTest.AProcessEndedMidJoinLeavesNoFile";
  for (const bool extension : {false, true}) {
    SCOPED_TRACE(extension ? "extension" : "new join");
    const std::filesystem::path folder = dir.path() / (extension ? "ext" : "new");
    std::filesystem::create_directory(folder);
    WriteFile(folder / "a.mp3", Pattern(3 << 20, 1));
    WriteFile(folder / "b.mp3", Pattern(3 << 20, 2));
    if (extension) WriteFile(folder / "dest.mp3", complete);

    ASSERT_EQ(::_putenv_s(ChildFolder, folder.string().c_str()), 0);
    const intptr_t code = ::_wspawnl(_P_WAIT, self, self, filter.c_str(), nullptr);
    ::_putenv_s(ChildFolder, "");
    EXPECT_EQ(code, 9) << "the child was not ended mid-join";

    std::vector<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
      left.push_back(entry.path().filename().string());
    std::sort(left.begin(), left.end());
    const std::vector<std::string> expected =
        extension ? std::vector<std::string>{"a.mp3", "b.mp3", "dest.mp3"}
                  : std::vector<std::string>{"a.mp3", "b.mp3"};
    EXPECT_EQ(left, expected);
    if (extension) EXPECT_EQ(ReadFile(folder / "dest.mp3"), complete);
  }
}
#endif

}  // namespace
}  // namespace quillop::testing
