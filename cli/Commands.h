// The four commands and the steps they share. Each command reports its own
// errors and returns the exit status. Main thread only.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "cli/Args.h"
#include "cli/Output.h"
#include "engine/AudioProbe.h"
#include "engine/MP3Splitter.h"
#include "engine/MP3WrapInfo.h"
#include "platform/Stream.h"
#include "platform/Strings.h"

namespace quillop::cli {

int RunJoin(const TParsedArgs& args);
int RunList(const TParsedArgs& args);
// list of one or more files: each as RunList lists it, after its name; with --json
// one document that holds each file's.
int RunListAll(const TParsedArgs& args);
int RunCheck(const TParsedArgs& args);
int RunSplit(const TParsedArgs& args);

// True when path is a regular file that can be opened for reading; otherwise
// says what is wrong with it, naming it.
bool CheckInputFile(const String& path);
// The same check, keeping the file open: null after saying what is wrong.
std::unique_ptr<TFileStream> OpenInputFile(const String& path);
// Reads the index of a wrapped file; false, after saying why, when the file
// cannot be read or is no wrapped file of a version this program knows.
bool ReadIndex(const String& file, TMP3WrapInfo& info);

// The audio and tags of every entry of a wrapped file whose index `info` holds, from
// all of the entry's bytes that the file holds, drawing progress. ExitOk, else the exit
// status after saying why (the file cannot be read, Ctrl-C).
int ReadEntries(const String& file, const TMP3WrapInfo& info,
                std::vector<TEntryContents>& contents);

// The CUE sheet of the wrapped file `file`, for a sheet in its folder: a track for each
// entry, named by its tags or else the name it was joined from, starting where a decoder
// playing the file comes to its audio.
std::string CueSheetText(const String& file, const TMP3WrapInfo& info,
                         const std::vector<TEntryContents>& contents);
// True when a CUE sheet can name the file; otherwise says why not.
bool CueCanNameFile(const String& file);
// True when join --cue may put DEST's sheet at `sheet`: nothing is there, or a sheet
// this program wrote, or --force was given; otherwise says that it is kept.
bool CueSheetReplaceable(const String& sheet, bool force);
// Where join --cue writes DEST's sheet: DEST with ".cue" in place of its extension.
String CueSheetPath(const String& dest);
// Writes the sheet of the wrapped file DEST at CueSheetPath(dest), safely: the old sheet
// stays whole until the new one replaces it, and one this program did not write stays
// unless `force` (CueSheetReplaceable). ExitOk, else the exit status after saying why.
int WriteCueSheet(const String& dest, bool force);

// Before an extension: when DEST's ID3v2 tag is not the standard one (a user retagged
// it), a warning that the join replaces it, naming the title it carried. Nothing is
// said of a file that is no wrapped file: the join says that itself.
void WarnOfReplacedTag(const String& dest);

// Progress of an engine step drawn on `bar` under `label` (a literal), stopping at Ctrl-C.
TSplitProgress DrawnOn(TProgressBar& bar, std::string_view label);

enum class TCrcVerdict { Intact, NoCrc, Damaged, Cancelled, Unreadable };
// Whether the file is whole, as a join onto it judges: its index adds up and its
// stored CRC, when it has one, is right. Draws progress on `bar` and stops at
// Ctrl-C. Damaged, Cancelled and Unreadable are reported here.
TCrcVerdict VerifyWhole(const String& file, const TMP3WrapInfo& info, TProgressBar& bar);
// What is wrong with a file that VerifyWhole calls Damaged, as it says it: what does not
// add up in the index, else the bad CRC.
std::string CheckFaultText(const TMP3WrapInfo& info);

}  // namespace quillop::cli
