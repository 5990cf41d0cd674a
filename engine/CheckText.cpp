/*
 * Turns engine results into English text for the user: status codes, index faults, byte counts,
 * CRC values and the verdict of a whole-file check. CheckOutcomeText dispatches on the verdict. It
 * hands a faulty index to IndexFaultText and the bad-CRC and cancelled cases to StatusMessage.
 * IndexFaultText formats its offsets through FormatCount. No function keeps state; each builds its
 * string from its arguments alone.
 */
#include "engine/CheckText.h"

#include <cinttypes>
#include <cstdio>

#include "engine/Types.h"

namespace quillop {

std::string StatusMessage(uint32_t status) {
  switch (status) {
    case StatusBadCrc:
      return "bad CRC, the file may be damaged";
    case StatusFileEmpty:
      return "file is empty";
    case StatusCannotRewrite:
      return "cannot rewrite destination file";
    case StatusFileTooLarge:
      return "the result would be 4 GiB or larger";
    case StatusTooManyFiles:
      return "too many files: a wrapped file holds at most " + std::to_string(MaxWrappedFiles);
    case StatusVersionTooNew:
      return "this version of Quillop is too old for this file";
    case StatusNotWrapped:
      return "not a wrapped file";
    case StatusCancelled:
      return "cancelled";
    case StatusAlreadyLaunched:
      return "a join is running already";
    case StatusUnexpected:
      return "unexpected error";
    // Any status not listed is shown as its code: 0x2A gives "error 0x0000002A", 17 characters
    // with the terminator, well within the buffer.
    default: {
      char code[32];
      std::snprintf(code, sizeof code, "error 0x%08" PRIX32, status);
      return code;
    }
  }
}

std::string IndexFaultText(const TIndexCheck& check) {
  // Both numbers are formatted up front, whichever of them the chosen fault text uses.
  const std::string said = FormatCount(static_cast<uint64_t>(check.Said));
  const std::string found = FormatCount(static_cast<uint64_t>(check.Found));
  switch (check.Fault) {
    case IndexFault::None:
      // No fault breaks out to the empty string returned at the end, as does any value outside the
      // listed cases.
      break;
    case IndexFault::CutInIndex:
      return "cut short: the file ends inside its index, after " + found + " bytes";
    case IndexFault::NamesPastEnd:
      return "damaged index: its count and names run past the end of the file, but it starts "
             "the first entry at offset " +
             said;
    case IndexFault::CutShort:
      return "cut short: its index calls for " + said + " bytes; the file has " + found;
    case IndexFault::LengthDiffers:
      return "damaged index: its count and names end it at offset " + found +
             ", but it starts the first entry at offset " + said;
    case IndexFault::NotClosed:
      return "damaged index: the four zero bytes that close it are not at offset " + found;
    case IndexFault::GoesBack:
      return "damaged index: entry " + std::to_string(check.Entry) + " ends at offset " + said +
             ", before it starts at offset " + found;
    case IndexFault::FileGoesOn:
      return "damaged index, or bytes added at the end: its index calls for " + said +
             " bytes; the file has " + found;
    case IndexFault::NoClosingZero:
      return "damaged index: the byte after the last entry, at offset " + found +
             ", is not the zero that closes the file";
    case IndexFault::FlagWrong:
      // For this fault Entry selects the direction of the contradiction: 0 means the flag denies a
      // CRC the index holds, and any other value means the reverse.
      return check.Entry == 0 ? "damaged index: its CRC flag, at offset " + found +
                                    ", says no CRC is stored, but the index holds one"
                              : "damaged index: its CRC flag, at offset " + found +
                                    ", says a CRC is stored, but the index holds none";
    case IndexFault::NoAudioAtEntry:
      return "damaged index: entry " + std::to_string(check.Entry) + " starts at offset " + found +
             ", where no MP3 frame or tag starts, and no CRC is stored to say more";
  }
  return {};
}

std::string FormatCount(uint64_t count) {
  // Appended one by one: inserting into the string makes GCC 12 at -O3 warn (-Wrestrict).
  const std::string digits = std::to_string(count);
  std::string grouped;
  for (size_t i = 0; i < digits.size(); ++i) {
    // A comma goes before each digit that starts a group of three counted from the right, never
    // before the first: "99052" has a comma before index 2, since 5 - 2 = 3, giving "99,052", and
    // "123456" gives "123,456".
    if (i > 0 && (digits.size() - i) % 3 == 0) grouped += ',';
    grouped += digits[i];
  }
  return grouped;
}

std::string CrcText(uint32_t crc) {
  char text[16];
  // Zero-padded to eight digits, so 0xABC prints as "00000ABC".
  std::snprintf(text, sizeof text, "%08" PRIX32, crc);
  return text;
}

std::string CheckOutcomeText(const TWholeCheck& check, const TMP3WrapInfo& info) {
  switch (check.Verdict) {
    case TWholeVerdict::Intact:
      // The CRC shown comes from the index in `info`, which a match has just confirmed.
      return "intact (CRC " + CrcText(info.StoredCrc()) + ")";
    case TWholeVerdict::NoCrc:
      return "index sound; no CRC stored, so the audio is not verified";
    case TWholeVerdict::IndexFault:
      return IndexFaultText(info.IndexCheck());
    case TWholeVerdict::BadCrc:
      return StatusMessage(StatusBadCrc);
    case TWholeVerdict::Cancelled:
      return StatusMessage(StatusCancelled);
    case TWholeVerdict::Unreadable:
      // Unreadable falls through to the final line: "cannot read" alone when no reason was given,
      // or "cannot read: REASON".
      break;
  }
  return "cannot read" + (check.Reason.empty() ? "" : ": " + check.Reason);
}

}  // namespace quillop
