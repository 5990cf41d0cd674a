// Exceptions of the platform layer. They never leave it except into the join
// worker's protected section, which turns them into a status code.
#pragma once

#include <stdexcept>
#include <string>

namespace quillop {

class EStreamError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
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
