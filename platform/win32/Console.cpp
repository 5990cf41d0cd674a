// Console facilities over Win32 calls: arguments come from the UTF-16 command
// line and a console is written in UTF-16, so that no path is squeezed through
// a code page.
#include "platform/Console.h"

#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include <atomic>
#include <memory>

#include "platform/Errors.h"

namespace quillop {

namespace {

std::atomic<bool> Interrupted{false};
// Ctrl-C and Ctrl-Break, as the C runtime numbers SIGINT, so that the tool's status is 130.
constexpr int InterruptSignalNumber = 2;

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

bool WriteAll(HANDLE handle, const char* data, size_t size, TWriteFailure* failure) {
  while (size > 0) {
    DWORD written = 0;
    const DWORD chunk = static_cast<DWORD>(size < 0x10000 ? size : 0x10000);
    const BOOL wrote = ::WriteFile(handle, data, chunk, &written, nullptr);
    if (!wrote || written == 0) {
      const DWORD error = wrote ? ERROR_WRITE_FAULT : ::GetLastError();
      if (failure != nullptr)
        *failure = {error == ERROR_NO_DATA || error == ERROR_BROKEN_PIPE, ErrorText(error)};
      return false;
    }
    data += written;
    size -= written;
  }
  return true;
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

bool TerminalUnderstandsEscapes(StdStream stream) {
  const HANDLE handle = StreamHandle(stream);
  DWORD mode = 0;
  if (!::GetConsoleMode(handle, &mode)) return false;
  // Older consoles refuse the flag: they get spaces over the old line instead.
  return (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0 ||
         ::SetConsoleMode(handle, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
}

bool WriteText(StdStream stream, std::string_view utf8, TWriteFailure* failure) {
  const HANDLE handle = StreamHandle(stream);
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) {
    // No stream at all (a program started without one): like a closed pipe.
    if (failure != nullptr) *failure = {true, {}};
    return false;
  }
  if (IsTerminal(stream)) {
    const std::wstring wide = ToWide(FromUtf8(std::string(utf8)));
    DWORD written = 0;
    if (::WriteConsoleW(handle, wide.data(), static_cast<DWORD>(wide.size()), &written, nullptr))
      return true;
    if (failure != nullptr) *failure = {false, LastErrorText()};
    return false;
  }
  return WriteAll(handle, utf8.data(), utf8.size(), failure);
}

void InstallInterruptHandler() { ::SetConsoleCtrlHandler(OnConsoleEvent, TRUE); }

bool InterruptRequested() { return Interrupted.load(); }

int InterruptSignal() { return Interrupted.load() ? InterruptSignalNumber : 0; }

}  // namespace quillop
