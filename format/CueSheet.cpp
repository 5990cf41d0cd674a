/*
 * Renders a CUE sheet as UTF-8 text and provides the checks a caller makes before writing one.
 * Quoted fits any text into a CUE string by replacing quotes and control characters, and CueTime
 * turns a tick count into an mm:ss:ff frame time. RenderCueSheet writes the ownership mark, the
 * album lines and the FILE line. It then writes one numbered TRACK for each entry with audio and a
 * REM line for each entry without.
 */
#include "format/CueSheet.h"

#include <cinttypes>
#include <cstdio>

#include "format/MpegAudio.h"

namespace quillop {

namespace {

bool IsControl(char16_t c) { return c < 0x20 || c == 0x7F; }

// A quoted CUE string: the only delimiter is the '"' that ends it.
std::string Quoted(const String& text) {
  String safe = text;
  for (char16_t& c : safe) {
    if (c == u'"') c = u'\'';
    if (IsControl(c)) c = u' ';
  }
  return "\"" + ToUtf8(safe) + "\"";
}

// "mm:ss:ff", the minutes as many as it takes.
std::string CueTime(uint64_t ticks) {
  // Integer division rounds down to a whole frame. For example, 4575 frames give 4575 / 4500 = 1
  // minute, 4575 / 75 % 60 = 1 second and 4575 % 75 = 0 frames, which prints "01:01:00".
  const uint64_t frames = ticks / (audio::TicksPerSecond / 75);
  char text[32];
  std::snprintf(text, sizeof text, "%02" PRIu64 ":%02u:%02u", frames / (75 * 60),
                static_cast<unsigned>(frames / 75 % 60), static_cast<unsigned>(frames % 75));
  return text;
}

}  // namespace

bool CueCanName(const String& name) {
  for (const char16_t c : name)
    if (c == u'"' || IsControl(c)) return false;
  return !name.empty();
}

bool HasUtf8Form(const String& name) {
  for (size_t i = 0; i < name.size(); ++i) {
    // A valid surrogate pair is skipped as one character, but a lone surrogate has no UTF-8 form.
    if (SurrogatePairAt(name, i))
      ++i;
    else if (name[i] >= 0xD800 && name[i] <= 0xDFFF)
      return false;
  }
  return true;
}

bool IsOwnCueSheet(std::string_view head) {
  if (!head.starts_with(CueSheetMark)) return false;
  head.remove_prefix(CueSheetMark.size());
  // The mark must be the whole first line, so a line that only begins with it does not match.
  return head.starts_with("\n") || head.starts_with("\r\n");
}

size_t CueTrackCount(const TCueSheet& sheet) {
  size_t count = 0;
  for (const TCueTrack& track : sheet.Tracks) count += track.HasAudio ? 1 : 0;
  return count;
}

std::string RenderCueSheet(const TCueSheet& sheet) {
  std::string text = std::string(CueSheetMark) + "\n";
  if (!sheet.Performer.empty()) text += "PERFORMER " + Quoted(sheet.Performer) + "\n";
  if (!sheet.Title.empty()) text += "TITLE " + Quoted(sheet.Title) + "\n";
  text += "FILE " + Quoted(sheet.FileName) + " MP3\n";
  unsigned count = 0;
  for (const TCueTrack& track : sheet.Tracks) {
    if (!track.HasAudio) {
      text += "  REM COMMENT " + Quoted(u"no audio, no track: " + track.Title) + "\n";
      continue;
    }
    char number[16];
    // The count rises only for entries with audio, so entries audio, none, audio become TRACK 01
    // and TRACK 02.
    std::snprintf(number, sizeof number, "%02u", ++count);
    text += "  TRACK " + std::string(number) + " AUDIO\n";
    text += "    TITLE " + Quoted(track.Title) + "\n";
    if (!track.Performer.empty()) text += "    PERFORMER " + Quoted(track.Performer) + "\n";
    text += "    INDEX 01 " + CueTime(track.Start) + "\n";
  }
  return text;
}

}  // namespace quillop
