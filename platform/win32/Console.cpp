// Console facilities over Win32 calls: arguments come from the UTF-16 command
// line and a console is written in UTF-16, so that no path is squeezed through
// a code page.
#include "platform/Console.h"

#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include <atomic>
#include <memory>

namespace quillop {

namespace {

std::atomic<bool> Interrupted{false};

BOOL WINAPI OnConsoleEvent(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;
  Interrupted.store(true);
  return TRUE;
}

HANDLE StreamHandle(StdStream stream) {
  return ::GetStdHandle(stream == StdStream::Out ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
}

struct TLocalFree {
  void operator()(void* memory) const { ::LocalFree(memory); }
};

void WriteAll(HANDLE handle, const char* data, size_t size) {
  while (size > 0) {
    DWORD written = 0;
    const DWORD chunk = static_cast<DWORD>(size < 0x10000 ? size : 0x10000);
    if (!::WriteFile(handle, data, chunk, &written, nullptr) || written == 0) return;
    data += written;
    size -= written;
  }
}

}  // namespace

std::vector<String> CommandLineArguments(int, char**) {
  std::vector<String> args;
  int count = 0;
  std::unique_ptr<LPWSTR, TLocalFree> argv(::CommandLineToArgvW(::GetCommandLineW(), &count));
  if (!argv) return args;
  for (int i = 1; i < count; ++i) args.push_back(FromWide(argv.get()[i]));
  return args;
}

bool IsTerminal(StdStream stream) {
  DWORD mode = 0;
  return ::GetConsoleMode(StreamHandle(stream), &mode) != 0;
}

int TerminalColumns(StdStream stream) {
  CONSOLE_SCREEN_BUFFER_INFO info;
  if (::GetConsoleScreenBufferInfo(StreamHandle(stream), &info))
    return info.srWindow.Right - info.srWindow.Left + 1;
  return 80;
}

void WriteText(StdStream stream, std::string_view utf8) {
  const HANDLE handle = StreamHandle(stream);
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return;
  if (IsTerminal(stream)) {
    const std::wstring wide = ToWide(FromUtf8(std::string(utf8)));
    DWORD written = 0;
    ::WriteConsoleW(handle, wide.data(), static_cast<DWORD>(wide.size()), &written, nullptr);
    return;
  }
  WriteAll(handle, utf8.data(), utf8.size());
}

void InstallInterruptHandler() { ::SetConsoleCtrlHandler(OnConsoleEvent, TRUE); }

bool InterruptRequested() { return Interrupted.load(); }

}  // namespace quillop
