// The file-operation seam: a fault the hook asks for takes the same path as the
// operating system's own failure of that call, and a failed close still
// releases its handle.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <errno.h>
#endif

#include "platform/Errors.h"
#include "platform/FileSystem.h"
#include "platform/SafeFiles.h"
#include "platform/Stream.h"
#include "support/FaultInjector.h"
#include "support/OpenHandles.h"
#include "support/TempDir.h"

namespace quillop::testing {
namespace {

using Mode = FaultInjector::Mode;

// The OS's own wording of the fault, as the error message carries it.
// The system's own words for the error the seam injects, which the exception carries.
std::string OsWording(FileFault fault) {
#ifdef _WIN32
  return ErrorText(fault == FileFault::NoSpace ? ERROR_DISK_FULL
                   : fault == FileFault::IO    ? ERROR_IO_DEVICE
                                               : ERROR_ACCESS_DENIED);
#else
  return ErrorText(fault == FileFault::NoSpace ? ENOSPC : fault == FileFault::IO ? EIO : EACCES);
#endif
}

class SeamTest : public ::testing::TestWithParam<FileFault> {
 protected:
  TempDir dir;
};

// The first operation of the given kind fails; everything else goes through.
#define WITH_FAULT(kind)                                     \
  FaultInjector injector(1, GetParam(), Mode::Once, {kind}); \
  ScopedFileOpHook installed(&injector)

TEST_P(SeamTest, StreamsFailAsTheOsWould) {
  const std::vector<uint8_t> bytes = Pattern(3000, 1);
  WriteFile(dir / "old", bytes);
  const int64_t handles = OpenHandleCount();
  {
    // The count sees an open file, so that it can see a leaked one.
    TFileStream file(dir.str("old"), TFileStream::Mode::OpenRead);
    EXPECT_EQ(OpenHandleCount(), handles + 1);
  }
  {
    WITH_FAULT(FileOp::Create);
    try {
      TFileStream file(dir.str("new"), TFileStream::Mode::CreateNew);
      ADD_FAILURE() << "created";
    } catch (const EFileExists&) {
      ADD_FAILURE() << "a refused creation is no name clash";
    } catch (const EFCreateError& e) {
      EXPECT_NE(std::string(e.what()).find(OsWording(GetParam())), std::string::npos) << e.what();
    }
    EXPECT_FALSE(PathTaken(dir.str("new")));
  }
  {
    WITH_FAULT(FileOp::Open);
    EXPECT_THROW(TFileStream(dir.str("old"), TFileStream::Mode::OpenRead), EFOpenError);
  }
  {
    WITH_FAULT(FileOp::Read);
    TFileStream file(dir.str("old"), TFileStream::Mode::OpenRead);
    uint8_t buffer[16];
    EXPECT_THROW(file.Read(buffer, sizeof buffer), EReadError);
    // The next read is the OS's again.
    EXPECT_EQ(file.Read(buffer, sizeof buffer), sizeof buffer);
    EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + 16),
              std::vector<uint8_t>(bytes.begin(), bytes.begin() + 16));
  }
  for (const FileOp op : {FileOp::Write, FileOp::Sync, FileOp::Close}) {
    SCOPED_TRACE(FileOpName(op));
    const String name = dir.str(std::string("out-") + FileOpName(op));
    FaultInjector injector(1, GetParam(), Mode::Once, {op});
    ScopedFileOpHook installed(&injector);
    TFileStream file(name, TFileStream::Mode::CreateNew);
    file.Write(bytes.data(), bytes.size());
    try {
      if (op == FileOp::Sync) file.Sync();
      file.Close();
      ADD_FAILURE() << "closed without an error";
    } catch (const EWriteError& e) {
      EXPECT_NE(std::string(e.what()).find(OsWording(GetParam())), std::string::npos) << e.what();
    }
    EXPECT_EQ(injector.Counted(), 1);
  }
  // The failed close released its handle, as did every stream above.
  EXPECT_EQ(OpenHandleCount(), handles);
}

TEST_P(SeamTest, WholeFileOperationsLeaveBothFilesAsTheyWere) {
  const std::vector<uint8_t> oldBytes = Pattern(100, 2), newBytes = Pattern(200, 3);
  WriteFile(dir / "old", oldBytes);
  WriteFile(dir / "new", newBytes);
  {
    WITH_FAULT(FileOp::Rename);
    EXPECT_FALSE(ReplaceFile(dir.str("new"), dir.str("old"), true));
  }
  {
    WITH_FAULT(FileOp::Rename);
    EXPECT_EQ(MoveFileSafely(dir.str("new"), dir.str("moved"), false), MoveResult::Failed);
  }
  {
    WITH_FAULT(FileOp::Rename);
    EXPECT_EQ(MoveFileSafely(dir.str("new"), dir.str("old"), true), MoveResult::Failed);
  }
  {
    WITH_FAULT(FileOp::Delete);
    EXPECT_FALSE(DeleteFile(dir.str("new")));
  }
  EXPECT_EQ(ReadFile(dir / "old"), oldBytes);
  EXPECT_EQ(ReadFile(dir / "new"), newBytes);
  EXPECT_EQ(dir.Entries(), (std::vector<std::string>{"new", "old"}));
}

TEST(FaultInjectorTest, FromThenOnFailsEveryLaterOperationOfTheChosenKinds) {
  FaultInjector injector(2, FileFault::IO, Mode::FromThenOn, {FileOp::Read, FileOp::Write});
  EXPECT_EQ(injector.Before(FileOp::Read, {}), FileFault::None);
  EXPECT_EQ(injector.Before(FileOp::Open, {}), FileFault::None);  // not counted
  EXPECT_EQ(injector.Before(FileOp::Write, {}), FileFault::IO);
  EXPECT_EQ(injector.Before(FileOp::Close, {}), FileFault::None);
  EXPECT_EQ(injector.Before(FileOp::Read, {}), FileFault::IO);
  EXPECT_EQ(injector.Counted(), 3);
  EXPECT_EQ(injector.Log().size(), 5u);
}

// Answers the operations of each listed kind, in turn, with the faults listed for
// that kind, each once.
class FirstOfKind final : public IFileOpHook {
 public:
  explicit FirstOfKind(std::vector<std::pair<FileOp, FileFault>> faults)
      : FFaults(std::move(faults)) {}
  FileFault Before(FileOp op, const NativePath&) override {
    for (auto& [kind, fault] : FFaults)
      if (kind == op && fault != FileFault::None) return std::exchange(fault, FileFault::None);
    return FileFault::None;
  }

 private:
  std::vector<std::pair<FileOp, FileFault>> FFaults;
};

// A file system without the no-replace rename: a move that must not overwrite
// falls back on a hard link and the removal of the old name, and without hard
// links on a check of the name and a rename.
TEST(MoveFallbackTest, MovesByLinkAndUndoesTheLinkWhenTheOldNameStays) {
  TempDir dir;
  const std::vector<uint8_t> bytes = Pattern(500, 4);
  WriteFile(dir / "temp", bytes);
  // The second time without hard links either: link() answers ENOSYS, as FUSE
  // did before Linux 6.x, and the move checks the name and renames, as on FAT.
  for (const size_t unsupported : {1u, 2u}) {
    SCOPED_TRACE(unsupported == 1 ? "by link" : "no links");
    FirstOfKind hook(std::vector<std::pair<FileOp, FileFault>>(
        unsupported, {FileOp::Rename, FileFault::Unsupported}));
    ScopedFileOpHook installed(&hook);
    const MoveResult result = MoveFileSafely(dir.str("temp"), dir.str("piece"), false);
#ifndef _WIN32
    EXPECT_EQ(result, MoveResult::Moved);
    EXPECT_EQ(dir.Entries(), std::vector<std::string>{"piece"});
    EXPECT_EQ(ReadFile(dir / "piece"), bytes);
    std::filesystem::rename(dir / "piece", dir / "temp");
#else
    EXPECT_EQ(result, MoveResult::Failed);  // no fallback on Windows
#endif
  }
  // The link is made but the old name cannot be removed: the file would keep a
  // second name, a temporary file nobody removes. The move fails instead and
  // leaves only the old name.
  FirstOfKind hook({{FileOp::Rename, FileFault::Unsupported}, {FileOp::Delete, FileFault::IO}});
  ScopedFileOpHook installed(&hook);
  EXPECT_EQ(MoveFileSafely(dir.str("temp"), dir.str("piece"), false), MoveResult::Failed);
  EXPECT_EQ(dir.Entries(), std::vector<std::string>{"temp"});
  EXPECT_EQ(ReadFile(dir / "temp"), bytes);
}

INSTANTIATE_TEST_SUITE_P(Faults, SeamTest,
                         ::testing::Values(FileFault::NoSpace, FileFault::IO, FileFault::Access),
                         [](const auto& info) {
                           return std::string(info.param == FileFault::NoSpace ? "NoSpace"
                                              : info.param == FileFault::IO    ? "IO"
                                                                               : "Access");
                         });

}  // namespace
}  // namespace quillop::testing
