// The system's error messages on Windows, in the user's language.
#include "platform/Errors.h"

#include <windows.h>

#include <string>

#include "platform/Strings.h"

namespace quillop {

std::string ErrorText(unsigned long code) {
  wchar_t* text = nullptr;
  const DWORD length = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::wstring message(text != nullptr ? text : L"", length);
  if (text != nullptr) ::LocalFree(text);
  // Messages end in ".\r\n"; a reason is shown after a colon, mid-line.
  while (!message.empty() && (message.back() == L'\n' || message.back() == L'\r' ||
                              message.back() == L' ' || message.back() == L'.'))
    message.pop_back();
  if (message.empty()) return "Windows error " + std::to_string(code);
  return ToUtf8(FromWide(message));
}

std::string LastErrorText() { return ErrorText(::GetLastError()); }

}  // namespace quillop
