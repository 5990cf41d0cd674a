// The words in which a wrapped file's state is told, the same in the tool and in the
// window that opens such a file: what its check found, what does not add up in its
// index, a status, a count. Pure; any thread.
#pragma once

#include <cstdint>
#include <string>

#include "engine/MP3Splitter.h"
#include "engine/MP3WrapInfo.h"
#include "format/Wrap.h"

namespace quillop {

// The words for an engine status, the tool's and the wrapped-file window's: lower case,
// without a closing full stop (the main window keeps its own texts).
std::string StatusMessage(uint32_t status);
// What does not add up in an index that is not sound, in the same words wherever a
// wrapped file is read: "cut short: ..." for a file shorter than its index says,
// "damaged index: ..." for an index that contradicts itself or the file.
std::string IndexFaultText(const TIndexCheck& check);
// "99,052": digits grouped by thousands, the same in every locale.
std::string FormatCount(uint64_t count);
// A CRC as check shows it: eight upper-case hexadecimal digits.
std::string CrcText(uint32_t crc);
// What check says of the file whose index `info` holds, after "FILE: " or in an error
// line: "intact (CRC 1234ABCD)", "index sound; no CRC stored, so the audio is not
// verified", what does not add up, the bad CRC, "cannot read: REASON", "cancelled".
std::string CheckOutcomeText(const TWholeCheck& check, const TMP3WrapInfo& info);

}  // namespace quillop
