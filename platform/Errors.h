// Exceptions of the platform layer. They never leave it except into the join
// worker's protected section, which turns them into a status code. Each carries,
// beside its own description, the operating system's words for the call that
// failed, so that a front end can tell the user why.
#pragma once

#include <stdexcept>
#include <string>

namespace quillop {

// The operating system's message for an error code (an errno value on POSIX, a
// Win32 error code on Windows), e.g. "No space left on device", in UTF-8.
std::string ErrorText(unsigned long code);
// The same for the last failed call on this thread (errno, GetLastError()).
std::string LastErrorText();

// The reason a read that came up short gives: the file ended before the bytes it
// was measured to hold, as when another program shortens a source mid-join.
inline constexpr const char* ShortReadReason = "the file ended sooner than expected";

class EStreamError : public std::runtime_error {
 public:
  explicit EStreamError(const std::string& what, std::string reason = {})
      : std::runtime_error(reason.empty() ? what : what + ": " + reason),
        FReason(std::move(reason)) {}
  // What the operating system said, or empty when the failure was not its call's.
  const std::string& Reason() const { return FReason; }

 private:
  std::string FReason;
};
class EFOpenError : public EStreamError {  // a file could not be opened
 public:
  using EStreamError::EStreamError;
};
class EFCreateError : public EStreamError {  // a file could not be created
 public:
  using EStreamError::EStreamError;
};
class EFileExists : public EFCreateError {  // exclusive creation met an existing name
 public:
  using EFCreateError::EFCreateError;
};
class EReadError : public EStreamError {  // a read failed or came up short
 public:
  using EStreamError::EStreamError;
};
class EWriteError : public EStreamError {  // a write or flush failed
 public:
  using EStreamError::EStreamError;
};

}  // namespace quillop
