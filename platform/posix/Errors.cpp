// The system's error messages on POSIX systems.
#include "platform/Errors.h"

#include <errno.h>
#include <string.h>

namespace quillop {

std::string ErrorText(unsigned long code) { return ::strerror(static_cast<int>(code)); }

std::string LastErrorText() { return ErrorText(static_cast<unsigned long>(errno)); }

}  // namespace quillop
