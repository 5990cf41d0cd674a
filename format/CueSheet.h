// The CUE sheet of a wrapped file: one FILE, a track per entry, each with its names and
// where it begins. Text out, UTF-8, no I/O; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/Strings.h"

namespace quillop {

struct TCueTrack {
  String Title;
  String Performer;    // no PERFORMER line when empty
  uint64_t Start = 0;  // in audio::TicksPerSecond from the start of the file
};

struct TCueSheet {
  String FileName;   // the audio file, as the sheet names it (see CueCanName)
  String Title;      // the album's; no line when empty
  String Performer;  // the album's; no line when empty
  std::vector<TCueTrack> Tracks;
};

// False when a FILE line cannot name the file: a CUE sheet has no escape for a '"' or a
// line break in a name.
bool CueCanName(const String& name);

// The sheet, one command a line, each line ended by LF. A CUE sheet has no escape either
// for a '"' in a title: it is written as '\'', and a control character (a line break
// among them) as a space. Each INDEX is the start rounded down to a frame of 1/75 s, so
// that a track never starts after its first sound.
std::string RenderCueSheet(const TCueSheet& sheet);

}  // namespace quillop
