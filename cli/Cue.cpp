// The CUE sheet of a wrapped file: printed by list --cue, written beside the result by
// join --cue.
#include <algorithm>
#include <string>
#include <vector>

#include "cli/Cli.h"
#include "cli/Commands.h"
#include "cli/Names.h"
#include "engine/TempFiles.h"
#include "format/CueSheet.h"
#include "platform/Errors.h"
#include "platform/FileSystem.h"
#include "platform/Random.h"
#include "platform/Stream.h"

namespace quillop::cli {

namespace {

// The file's own name, as a sheet in its folder names it.
String LocalLeaf(const String& path) { return path.substr(ExtractFilePath(path).size()); }

// The value every entry gives, or none when they differ or one gives none.
String Shared(const std::vector<TEntryContents>& contents, String TTrackTags::*field) {
  // With no entries the result is empty. Three entries with the same album give that album; one
  // that differs or is empty gives an empty result, so the sheet states no common value.
  if (contents.empty()) return {};
  const String& first = contents.front().Tags.*field;
  const bool all = std::all_of(contents.begin(), contents.end(),
                               [&](const TEntryContents& c) { return c.Tags.*field == first; });
  return all ? first : String();
}

}  // namespace

// Only the leaf is checked, since the sheet lies in the same folder and names the file by its
// leaf; the UTF-8 check comes first, so it gets its own message.
bool CueCanNameFile(const String& file) {
  const String leaf = LocalLeaf(file);
  if (!HasUtf8Form(leaf)) {
    PrintError("a CUE sheet, in UTF-8, cannot name a file whose name is not UTF-8", file);
    return false;
  }
  if (CueCanName(leaf)) return true;
  PrintError("a CUE sheet cannot name a file whose name holds '\"' or a control character", file);
  return false;
}

bool CueSheetReplaceable(const String& sheet, bool force) {
  // Anything at the path other than a regular file, including nothing at all, counts as
  // replaceable, as does any path when force is given.
  if (force || GetPathKind(sheet) != PathKind::File) return true;
  // At most the mark's length plus two bytes is read; the resize shortens head to what a short
  // file actually holds.
  std::string head(CueSheetMark.size() + 2, '\0');
  try {
    TFileStream stream(sheet, TFileStream::Mode::OpenRead);
    head.resize(stream.Read(head.data(), head.size()));
  } catch (const EStreamError&) {
    head.clear();  // unreadable: nothing shows that it is ours
  }
  if (IsOwnCueSheet(head)) return true;
  PrintError("a CUE sheet that Quillop did not write is kept (--force replaces it)", sheet);
  return false;
}

// Only the leaf loses its extension, so a dot in a folder name stays: "music/mix.mp3" gives
// "music/mix.cue".
String CueSheetPath(const String& dest) {
  const String folder = ExtractFilePath(dest);
  return folder + WithoutExtension(dest.substr(folder.size())) + u".cue";
}

std::string CueSheetText(const String& file, const TMP3WrapInfo& info,
                         const std::vector<TEntryContents>& contents) {
  std::vector<audio::TAudioInfo> audio;
  for (const TEntryContents& entry : contents) audio.push_back(entry.Audio);
  // One start per entry, in entry order, indexed by i below alongside contents.
  const std::vector<uint64_t> starts = audio::PlaybackStarts(audio);
  TCueSheet sheet{LocalLeaf(file),
                  Shared(contents, &TTrackTags::Album),
                  Shared(contents, &TTrackTags::Artist),
                  {}};
  for (size_t i = 0; i < contents.size(); ++i) {
    const TTrackTags& tags = contents[i].Tags;
    // Untitled, an entry goes by the name it was joined from.
    const String title = tags.Title.empty()
                             ? WithoutExtension(LeafName(info.Files(static_cast<int>(i)).FileName))
                             : tags.Title;
    // Each track keeps its own artist and whether its entry has any audio.
    sheet.Tracks.push_back({title, tags.Artist, starts[i], contents[i].Audio.HasAudio});
  }
  // More than 99 tracks only draws a warning; the sheet is still rendered whole.
  if (const size_t tracks = CueTrackCount(sheet); tracks > 99)
    PrintWarning(file, "its CUE sheet holds " + FormatCount(tracks) +
                           " tracks: players that read it as a CD's keep only 99 of them");
  return RenderCueSheet(sheet);
}

// The replaceable check comes first, so a sheet that is refused causes no reading of DEST. The
// index and entries are read next, and Randomize runs before the replacement, which is given the
// suffix ".tmp". Only stream errors from the write are caught here.
int WriteCueSheet(const String& dest, bool force) {
  const String sheet = CueSheetPath(dest);
  if (!CueSheetReplaceable(sheet, force)) return ExitFailed;
  TMP3WrapInfo info;
  std::vector<TEntryContents> contents;
  if (!ReadIndex(dest, info)) return ExitFailed;
  const int status = ReadEntries(dest, info, contents);
  if (status != ExitOk) return status;
  Randomize();
  try {
    ReplaceFileWith(sheet, CueSheetText(dest, info, contents), u".tmp");
  } catch (const EStreamError& error) {
    PrintError("cannot write", sheet, error.Reason());
    return ExitFailed;
  }
  return ExitOk;
}

}  // namespace quillop::cli
