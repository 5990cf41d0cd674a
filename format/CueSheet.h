// The CUE sheet of a wrapped file: one FILE, a track per entry, each with its names and
// where it begins. Text out, UTF-8, no I/O; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Strings.h"

namespace quillop {

struct TCueTrack {
  String Title;
  String Performer;    // no PERFORMER line when empty
  uint64_t Start = 0;  // in audio::TicksPerSecond from the start of the file
  // False for an entry without audio: no track, which would play the tracks after
  // it, but a REM line that names it.
  bool HasAudio = true;
};

struct TCueSheet {
  String FileName;   // the audio file, as the sheet names it (see CueCanName)
  String Title;      // the album's; no line when empty
  String Performer;  // the album's; no line when empty
  std::vector<TCueTrack> Tracks;
};

// The first line of every sheet this program writes: how it knows a sheet it may
// replace from one a person wrote.
inline constexpr std::string_view CueSheetMark = "REM COMMENT \"track list written by Quillop\"";

// False when a FILE line cannot name the file: a CUE sheet has no escape for a '"' or a
// line break in a name.
bool CueCanName(const String& name);
// False when the name has no UTF-8 form (on POSIX, bytes that are no UTF-8): the sheet,
// in UTF-8, would name another file.
bool HasUtf8Form(const String& name);
// True when `head`, the start of a file, is the start of a sheet this program wrote.
bool IsOwnCueSheet(std::string_view head);

// The tracks a sheet holds: its entries with audio.
size_t CueTrackCount(const TCueSheet& sheet);

// The sheet, one command a line, each line ended by LF, CueSheetMark first. Tracks are
// numbered from 1 over the entries with audio. A CUE sheet has no escape either
// for a '"' in a title: it is written as '\'', and a control character (a line break
// among them) as a space. Each INDEX is the start rounded down to a frame of 1/75 s, so
// that a track never starts after its first sound.
std::string RenderCueSheet(const TCueSheet& sheet);

}  // namespace quillop
