// TOsFile over Win32 file handles. Paths are wide strings.
#include <windows.h>

#include <algorithm>
#include <string>
#include <type_traits>

#include "platform/Errors.h"
#include "platform/OsFile.h"
#include "platform/win32/SysCalls.h"

namespace quillop {

static_assert(std::is_same_v<TOsFileTraits::Type, HANDLE>);

namespace {

// Large requests go to the OS in pieces that a DWORD can count.
constexpr size_t kMaxPiece = 1u << 30;

bool SeekTo(HANDLE handle, int64_t offset) {
  LARGE_INTEGER to;
  to.QuadPart = offset;
  return ::SetFilePointerEx(handle, to, nullptr, FILE_BEGIN) != 0;
}

}  // namespace

void TOsFileTraits::Close(HANDLE handle) { os::Close(handle, {}); }

bool UnseenFilesAllowed() {
  static const bool allowed =
      ::GetEnvironmentVariableW(L"QUILLOP_NAMED_TEMPORARIES", nullptr, 0) == 0;
  return allowed;
}

TOsFile::TOsFile(const NativePath& path, TFileStream::Mode mode) : FPath(path) {
  if (mode != TFileStream::Mode::OpenRead) {
    const bool unseen = mode == TFileStream::Mode::CreateUnseen && UnseenFilesAllowed();
    // DELETE: the right to set and clear the delete-on-close mark through this handle.
    FHandle.Reset(os::Open(path, GENERIC_READ | GENERIC_WRITE | (unseen ? DELETE : 0),
                           FILE_SHARE_READ, CREATE_NEW, FILE_ATTRIBUTE_NORMAL));
    if (!FHandle) {
      const DWORD error = ::GetLastError();
      if (error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS)
        throw EFileExists("cannot create file", ErrorText(error));
      throw EFCreateError("cannot create file", ErrorText(error));
    }
    FSizeAtOpen = 0;
    // From now on the system removes the file when its last handle goes, however
    // the process ends. A volume that refuses the mark leaves an ordinary file.
    FMarked = unseen && os::MarkForDeletion(FHandle.Get(), true, path);
  } else {
    // Others may go on reading, writing or renaming a source while it is read.
    FHandle.Reset(os::Open(path, GENERIC_READ,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN));
    if (!FHandle) throw EFOpenError("cannot open file", ErrorText(::GetLastError()));
    // A device (NUL, COM1) or pipe opens as well, but is no file to read.
    if (::GetFileType(FHandle.Get()) != FILE_TYPE_DISK)
      throw EFOpenError("cannot open file", "not a regular file");
  }
}

TOsFile::~TOsFile() {
  if (FHandle) os::Close(FHandle.Release(), FPath);
}

int64_t TOsFile::Size() {
  LARGE_INTEGER size;
  if (!::GetFileSizeEx(FHandle.Get(), &size))
    throw EStreamError("cannot get file size", ErrorText(::GetLastError()));
  return size.QuadPart;
}

size_t TOsFile::ReadAt(int64_t offset, void* buffer, size_t count) {
  if (!SeekTo(FHandle.Get(), offset)) throw EReadError("seek failed", ErrorText(::GetLastError()));
  auto* p = static_cast<char*>(buffer);
  size_t done = 0;
  while (done < count) {
    DWORD got = 0;
    const auto piece = static_cast<DWORD>(std::min(count - done, kMaxPiece));
    if (!os::Read(FHandle.Get(), p + done, piece, &got, FPath))
      throw EReadError("read failed", ErrorText(::GetLastError()));
    if (got == 0) break;
    done += got;
  }
  return done;
}

void TOsFile::WriteAt(int64_t offset, const void* buffer, size_t count) {
  if (!SeekTo(FHandle.Get(), offset)) throw EWriteError("seek failed", ErrorText(::GetLastError()));
  const auto* p = static_cast<const char*>(buffer);
  size_t done = 0;
  while (done < count) {
    DWORD put = 0;
    const auto piece = static_cast<DWORD>(std::min(count - done, kMaxPiece));
    if (!os::Write(FHandle.Get(), p + done, piece, &put, FPath))
      throw EWriteError("write failed", ErrorText(::GetLastError()));
    if (put == 0) throw EWriteError("write failed: no progress");
    done += put;
  }
}

void TOsFile::Sync() {
  if (!os::Flush(FHandle.Get(), FPath))
    throw EWriteError("flush failed", ErrorText(::GetLastError()));
}

MoveResult TOsFile::Keep(const NativePath& path) {
  if (path != FPath) return MoveResult::Failed;
  if (FMarked) {
    if (!os::MarkForDeletion(FHandle.Get(), false, path)) return MoveResult::Failed;
    FMarked = false;
  }
  return MoveResult::Moved;
}

TFileId TOsFile::Identity() {
  BY_HANDLE_FILE_INFORMATION info;
  if (!::GetFileInformationByHandle(FHandle.Get(), &info)) return {};
  return {info.dwVolumeSerialNumber,
          (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
}

// Windows files take their rights from their folder, which a replacement shares.
bool TOsFile::TakePermissionsOf(const NativePath& /*from*/) { return true; }

void TOsFile::Close() {
  if (!FHandle) return;
  if (!os::Close(FHandle.Release(), FPath))
    throw EWriteError("close failed", ErrorText(::GetLastError()));
}

}  // namespace quillop
