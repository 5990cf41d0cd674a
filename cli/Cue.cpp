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

namespace quillop::cli {

namespace {

// The file's own name, as a sheet in its folder names it.
String LocalLeaf(const String& path) { return path.substr(ExtractFilePath(path).size()); }

// The value every entry gives, or none when they differ or one gives none.
String Shared(const std::vector<TEntryContents>& contents, String TTrackTags::*field) {
  if (contents.empty()) return {};
  const String& first = contents.front().Tags.*field;
  const bool all = std::all_of(contents.begin(), contents.end(),
                               [&](const TEntryContents& c) { return c.Tags.*field == first; });
  return all ? first : String();
}

}  // namespace

bool CueCanNameFile(const String& file) {
  if (CueCanName(LocalLeaf(file))) return true;
  PrintError("a CUE sheet cannot name a file whose name holds '\"' or a control character", file);
  return false;
}

String CueSheetPath(const String& dest) {
  const String folder = ExtractFilePath(dest);
  return folder + WithoutExtension(dest.substr(folder.size())) + u".cue";
}

std::string CueSheetText(const String& file, const TMP3WrapInfo& info,
                         const std::vector<TEntryContents>& contents) {
  std::vector<audio::TAudioInfo> audio;
  for (const TEntryContents& entry : contents) audio.push_back(entry.Audio);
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
    sheet.Tracks.push_back({title, tags.Artist, starts[i]});
  }
  return RenderCueSheet(sheet);
}

int WriteCueSheet(const String& dest) {
  const String sheet = CueSheetPath(dest);
  TMP3WrapInfo info;
  std::vector<TEntryContents> contents;
  if (!ReadIndex(dest, info)) return ExitFailed;
  const int status = ReadEntries(dest, info, contents);
  if (status != ExitOk) return status;
  Randomize();
  try {
    ReplaceFileWith(sheet, CueSheetText(dest, info, contents), u".tmp");
  } catch (const EStreamError& error) {
    PrintError("cannot write the CUE sheet", sheet, error.Reason());
    return ExitFailed;
  }
  return ExitOk;
}

}  // namespace quillop::cli
