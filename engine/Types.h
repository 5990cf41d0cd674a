// Completion statuses and event types shared by the engine and its callers.
#pragma once

#include <cstdint>
#include <functional>

#include "platform/Strings.h"
#include "platform/Thread.h"

namespace quillop {

inline constexpr uint32_t StatusOk = 0x00000000;
inline constexpr uint32_t StatusBadCrc = 0x80000001;
inline constexpr uint32_t StatusFileEmpty = 0x80000002;
inline constexpr uint32_t StatusCannotRewrite = 0x80000008;
// A result that would not fit the format's 32-bit offsets (4 GiB or more).
inline constexpr uint32_t StatusFileTooLarge = 0x80000010;
inline constexpr uint32_t StatusTooManyFiles = 0x8000400E;
inline constexpr uint32_t StatusVersionTooNew = 0x80004050;
inline constexpr uint32_t StatusNotWrapped = 0x80006001;
inline constexpr uint32_t StatusCancelled = 0xC0030102;
inline constexpr uint32_t StatusAlreadyLaunched = 0xC0050ED0;
inline constexpr uint32_t StatusUnexpected = 0xFFFFFFFF;

inline constexpr uint16_t OpVerifyCrc = 1;  // Pos, Max: absolute positions in the old destination
inline constexpr uint16_t OpCopyData = 2;   // Pos: bytes copied so far; Max: bytes to copy

using TWrapProgressEvent =
    std::function<void(TObject* Sender, uint32_t Pos, uint32_t Max, uint16_t OpCode)>;
using TNotifyEvent = std::function<void(TObject* Sender)>;

// Why a join failed, beside its status, for a front end that can say more than the
// status's fixed text: the step that failed, the file as the user knows it (a
// source, or the destination, whose temporary file the user never sees), and the
// reason: the operating system's own words for the call that failed, or what made
// the destination unfit ("is a symbolic link"). Step None: no failure, or one the
// system gave no reason for (Reason may still say something).
enum class TFailedStep : uint8_t {
  None,
  Destination,  // refused before anything was written, or changed by someone else meanwhile
  Open,         // a file could not be opened for reading
  Read,         // reading a file failed
  Write,        // creating, writing or flushing the result failed
  Replace,      // the result could not take the destination's name
};
struct TFailure {
  TFailedStep Step = TFailedStep::None;
  String File;
  String Reason;
  int64_t ResultSize = 0;  // StatusFileTooLarge: the size the result would have had
};

}  // namespace quillop
