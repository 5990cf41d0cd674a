// Completion statuses and event types shared by the engine and its callers.
#pragma once

#include <cstdint>
#include <functional>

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

}  // namespace quillop
