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

std::string RenderCueSheet(const TCueSheet& sheet) {
  std::string text;
  if (!sheet.Performer.empty()) text += "PERFORMER " + Quoted(sheet.Performer) + "\n";
  if (!sheet.Title.empty()) text += "TITLE " + Quoted(sheet.Title) + "\n";
  text += "FILE " + Quoted(sheet.FileName) + " MP3\n";
  for (size_t i = 0; i < sheet.Tracks.size(); ++i) {
    const TCueTrack& track = sheet.Tracks[i];
    char number[16];
    std::snprintf(number, sizeof number, "%02u", static_cast<unsigned>(i + 1));
    text += "  TRACK " + std::string(number) + " AUDIO\n";
    text += "    TITLE " + Quoted(track.Title) + "\n";
    if (!track.Performer.empty()) text += "    PERFORMER " + Quoted(track.Performer) + "\n";
    text += "    INDEX 01 " + CueTime(track.Start) + "\n";
  }
  return text;
}

}  // namespace quillop
