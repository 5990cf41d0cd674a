// list and check, and the index reading and CRC check that split shares.
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "cli/Cli.h"
#include "cli/Commands.h"
#include "cli/Names.h"
#include "engine/AudioProbe.h"
#include "engine/MP3Splitter.h"
#include "engine/Types.h"
#include "format/Id3v2.h"
#include "format/Wrap.h"
#include "platform/Console.h"
#include "platform/Errors.h"
#include "platform/FileSystem.h"
#include "platform/SafeFiles.h"
#include "platform/Stream.h"

namespace quillop::cli {

std::unique_ptr<TFileStream> OpenInputFile(const String& path) {
  // Opened first and looked at only when that fails: one lookup of the name where
  // it is a file, which is what a join of hundreds of sources mostly meets.
  std::string reason;
  try {
    return std::make_unique<TFileStream>(path, TFileStream::Mode::OpenRead);
  } catch (const EStreamError& error) {
    reason = error.Reason();
  }
  switch (GetPathKind(path)) {
    case PathKind::Missing:
      PrintError("no such file", path);
      break;
    case PathKind::Folder:
      PrintError("is a folder, not a file", path);
      break;
    case PathKind::Other:
      PrintError("not a regular file", path);
      break;
    case PathKind::File:
      PrintError("cannot open", path, reason);
      break;
  }
  return nullptr;
}

bool CheckInputFile(const String& path) { return OpenInputFile(path) != nullptr; }

bool ReadIndex(const String& file, TMP3WrapInfo& info) {
  if (!CheckInputFile(file)) return false;
  info.SetFileName(file);
  info.GetWrapInfo();  // a read failure shows as StatusUnexpected
  if (info.CompletedStatus() == StatusOk) return true;
  PrintError(StatusMessage(info.CompletedStatus()), file);
  return false;
}

TSplitProgress DrawnOn(TProgressBar& bar, std::string_view label) {
  return [&bar, label](uint64_t done, uint64_t total) {
    bar.Update(label, done, total);
    return !InterruptRequested();
  };
}

TCrcVerdict VerifyWhole(const String& file, const TMP3WrapInfo& info, TProgressBar& bar) {
  const TWholeCheck check = CheckWhole(file, info, DrawnOn(bar, "checking"));
  switch (check.Verdict) {
    case TWholeVerdict::Intact:
      return TCrcVerdict::Intact;
    case TWholeVerdict::NoCrc:
      return TCrcVerdict::NoCrc;
    case TWholeVerdict::Cancelled:
      PrintError("cancelled", file);
      return TCrcVerdict::Cancelled;
    case TWholeVerdict::Unreadable:
      PrintError("cannot read", file, check.Reason);
      return TCrcVerdict::Unreadable;
    case TWholeVerdict::IndexFault:
    case TWholeVerdict::BadCrc:
      break;
  }
  PrintError(CheckFaultText(info), file);
  return TCrcVerdict::Damaged;
}

std::string CheckFaultText(const TMP3WrapInfo& info) {
  return CheckOutcomeText(
      {info.IndexCheck().Sound() ? TWholeVerdict::BadCrc : TWholeVerdict::IndexFault, {}}, info);
}

void WarnOfReplacedTag(const String& dest) {
  // The bytes before the index that are read: enough for any tag an editor writes.
  constexpr int64_t MaxHead = 1 << 20;
  try {
    if (GetPathKind(dest) != PathKind::File) return;
    TFileStream stream(dest, TFileStream::Mode::OpenRead);
    if (!FindWrapMarker(stream)) return;
    const int64_t indexStart = stream.Position() - static_cast<int64_t>(WrapMarker.size());
    std::vector<uint8_t> head(static_cast<size_t>(std::min(indexStart, MaxHead)));
    stream.Seek(0, SeekOrigin::Begin);
    stream.ReadBuffer(head.data(), head.size());
    if (indexStart <= MaxHead && IsStandardHeader(head.data(), head.size())) return;
    // A tag without frames (or no tag) holds nothing to lose.
    const auto tag = SummarizeId3v2(head.data(), head.size());
    if (!tag || tag->Frames == 0) return;
    const std::string title =
        tag->Title.empty() ? std::string() : ", with the title \"" + Display(tag->Title) + "\",";
    PrintWarning(dest, "its ID3v2 tag" + title +
                           " is not the standard one: the join replaces it with the standard tag");
  } catch (const EStreamError&) {
  }
}

namespace {

std::string JsonSeconds(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f", seconds);
  return text;
}

// The audio fields of an entry in list --json, each followed by ", ".
std::string JsonAudio(const audio::TAudioInfo& audio) {
  if (!audio.HasAudio)
    return "\"duration_seconds\": null, \"sample_rate\": null, \"channels\": null, "
           "\"mpeg_version\": null, \"layer\": null, \"bitrate_kbps\": null, \"vbr\": null, "
           "\"frames\": 0, ";
  const char* version = audio.Version == audio::MpegVersion::V1   ? "1"
                        : audio.Version == audio::MpegVersion::V2 ? "2"
                                                                  : "2.5";
  return "\"duration_seconds\": " + JsonSeconds(audio.Seconds) +
         ", \"sample_rate\": " + std::to_string(audio.SampleRate) +
         ", \"channels\": " + std::to_string(audio.Channels) + ", \"mpeg_version\": \"" + version +
         "\", \"layer\": " + std::to_string(audio.Layer) +
         ", \"bitrate_kbps\": " + std::to_string(audio.AverageBitrateKbps()) +
         ", \"vbr\": " + (audio.Vbr ? "true" : "false") +
         ", \"frames\": " + std::to_string(audio.Frames) + ", ";
}

// The columns UTF-8 text takes on a terminal: one a character.
size_t Utf8Width(const std::string& text) {
  return static_cast<size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return (c & 0xC0) != 0x80; }));
}

// A name from an entry's tags in list --json: null when they give none.
std::string JsonName(const String& name) { return name.empty() ? "null" : JsonString(name); }

}  // namespace

int ReadEntries(const String& file, const TMP3WrapInfo& info,
                std::vector<TEntryContents>& contents) {
  contents.assign(static_cast<size_t>(info.FilesCount()), {});
  TProgressBar bar;
  try {
    TFileStream stream(file, TFileStream::Mode::OpenRead);
    const bool whole = ProbeEntries(
        stream, info,
        [&](uint64_t done, uint64_t total) {
          bar.Update("reading", done, total);
          return !InterruptRequested();
        },
        [&](int i, const TEntryContents& found) { contents[static_cast<size_t>(i)] = found; });
    if (!whole) {
      PrintError("cancelled", file);
      return ExitCancelled();
    }
  } catch (const EStreamError& error) {
    PrintError("cannot read", file, error.Reason());
    return ExitFailed;
  }
  return ExitOk;
}

int RunList(const TParsedArgs& args) {
  const String& file = args.Operands[0];
  TMP3WrapInfo info;
  if (!ReadIndex(file, info)) return ExitFailed;
  if (args.Has("cue") && !CueCanNameFile(file)) return ExitFailed;
  const int64_t fileSize = info.StreamSize();
  // An index that does not add up is listed all the same, so that what is left can
  // be seen and rescued, and said after it.
  const std::string fault = IndexFaultText(info.IndexCheck());

  // A file cut short still lists every entry, those it no longer holds marked;
  // an intact file's listing carries no marks at all.
  uint64_t total = 0;
  int incomplete = 0;
  for (int i = 0; i < info.FilesCount(); ++i) {
    total += info.Files(i).FileSize;
    if (!LiesInFile(info.Files(i), fileSize)) ++incomplete;
  }

  // The audio and tags of each entry. Under -q nothing is shown, and the exit status
  // needs none of it.
  std::vector<TEntryContents> contents(static_cast<size_t>(info.FilesCount()));
  if (!args.Has("quiet")) {
    const int status = ReadEntries(file, info, contents);
    if (status != ExitOk) return status;
  }
  double seconds = 0;
  for (const TEntryContents& entry : contents)
    if (entry.Audio.HasAudio) seconds += entry.Audio.Seconds;
  // The players that will find no audio in the file, whoever made it.
  std::vector<std::pair<String, std::string>> warnings;
  if (!args.Has("quiet") && fault.empty()) {
    if (const auto look = ProbeWrappedFile(file)) {
      const TFileLayout layout = look->Layout();
      for (const TJoinHazard& hazard : JoinHazards(layout))
        if (hazard.PlayerFindsNothing())
          warnings.push_back(PlayerWarning(
              hazard, layout,
              [&](size_t part) { return info.Files(static_cast<int>(part)).FileName; }, file));
    }
  }

  const bool human = args.Has("human-readable");
  std::string text;
  char line[256];
  if (args.Has("cue")) {
    text = CueSheetText(file, info, contents);
  } else if (args.Has("json")) {
    text = "{\n  \"file\": " + JsonString(file) + ",\n  \"entries\": [";
    for (int i = 0; i < info.FilesCount(); ++i) {
      const TMP3FileRecord& entry = info.Files(i);
      std::snprintf(line, sizeof line,
                    "%s\n    {\"position\": %d, \"offset\": %" PRId64 ", \"size\": %" PRIu32 ", %s",
                    i == 0 ? "" : ",", i + 1, entry.FileOffset, entry.FileSize,
                    incomplete == 0               ? ""
                    : LiesInFile(entry, fileSize) ? "\"complete\": true, "
                                                  : "\"complete\": false, ");
      const TEntryContents& found = contents[static_cast<size_t>(i)];
      text += line + JsonAudio(found.Audio) + "\"name\": " + JsonString(entry.FileName) +
              ", \"title\": " + JsonName(found.Tags.Title) +
              ", \"artist\": " + JsonName(found.Tags.Artist) +
              ", \"album\": " + JsonName(found.Tags.Album) + "}";
    }
    std::snprintf(line, sizeof line,
                  "%s],\n  \"count\": %d,\n  \"total_size\": %" PRIu64
                  ",\n  \"duration_seconds\": %s%s",
                  info.FilesCount() == 0 ? "" : "\n  ", info.FilesCount(), total,
                  JsonSeconds(seconds).c_str(), incomplete == 0 ? "" : ",\n  \"truncated\": true");
    text += line;
    if (!fault.empty()) text += ",\n  \"error\": " + JsonString(FromUtf8(fault));
    // As "truncated" and "error": only where there are some.
    for (size_t i = 0; i < warnings.size(); ++i)
      text += std::string(i == 0 ? ",\n  \"warnings\": [\n    " : ",\n    ") +
              JsonString(warnings[i].first + u": " + FromUtf8(warnings[i].second));
    text += std::string(warnings.empty() ? "" : "\n  ]") + "\n}\n";
  } else {
    // The columns take 58 characters: a name of up to 22 still fits 80. The length's
    // widens, as ls widens its columns, for a listing that needs it (10 hours and more).
    constexpr const char* Columns = "%4s  %10s  %10s  %*s  %-17s  ";
    int lengthWidth = 7;
    for (const TEntryContents& found : contents)
      if (found.Audio.HasAudio)
        lengthWidth =
            std::max(lengthWidth, static_cast<int>(FormatDuration(found.Audio.Seconds).size()));
    // The name split writes from, then, where any entry's tags give one, the title a
    // person knows it by, in a column of its own.
    std::vector<std::string> names;
    size_t nameWidth = 4;
    bool titles = false;
    for (int i = 0; i < info.FilesCount(); ++i) {
      names.push_back(Display(info.Files(i).FileName));
      nameWidth = std::max(nameWidth, Utf8Width(names.back()));
      titles = titles || !contents[static_cast<size_t>(i)].Tags.Title.empty();
    }
    const auto nameCell = [&](const std::string& name, const String& title) {
      if (!titles || title.empty()) return name;
      return name + std::string(nameWidth - Utf8Width(name) + 2, ' ') + Display(title);
    };
    std::snprintf(line, sizeof line, Columns, "#", "Offset", "Size", lengthWidth, "Length",
                  "Format");
    text = line + nameCell("Name", u"Title") + "\n";
    for (int i = 0; i < info.FilesCount(); ++i) {
      const TMP3FileRecord& entry = info.Files(i);
      const audio::TAudioInfo& found = contents[static_cast<size_t>(i)].Audio;
      std::snprintf(
          line, sizeof line, Columns, std::to_string(i + 1).c_str(),
          std::to_string(entry.FileOffset).c_str(),
          human ? FormatBytes(entry.FileSize).c_str() : std::to_string(entry.FileSize).c_str(),
          lengthWidth, found.HasAudio ? FormatDuration(found.Seconds).c_str() : "-",
          FormatAudio(found).c_str());
      text += line +
              nameCell(names[static_cast<size_t>(i)], contents[static_cast<size_t>(i)].Tags.Title);
      if (!LiesInFile(entry, fileSize)) {
        text += "  [cut short: " + FormatCount(static_cast<uint64_t>(HeldBytes(entry, fileSize))) +
                " of " + ByteCount(entry.FileSize) + " in the file]";
      }
      text += "\n";
    }
    text += Counted(static_cast<uint64_t>(info.FilesCount()), "entry", "entries") + " holding " +
            (human ? FormatBytes(total) : ByteCount(total)) + ", length " +
            FormatDuration(seconds) + "\n";
  }
  PrintOut(text);
  for (const auto& [named, warning] : warnings) PrintWarning(named, warning);
  if (fault.empty()) return ExitOk;
  PrintError(fault, file);
  return ExitFailed;
}

int RunListAll(const TParsedArgs& args) {
  if (args.Has("cue") && (args.Operands.size() > 1 || args.Has("json"))) {
    PrintUsageError("--cue takes one FILE and no --json", "list");
    return ExitUsage;
  }
  if (args.Operands.size() == 1) return RunList(args);
  const bool json = args.Has("json");
  std::string documents;
  size_t count = 0;
  int status = ExitOk;
  for (const String& file : args.Operands) {
    TParsedArgs one = args;
    one.Operands = {file};
    std::string text;
    CaptureOut(&text);
    if (RunList(one) != ExitOk) status = ExitFailed;
    CaptureOut(nullptr);
    if (text.empty()) {
      // Nothing listed: the error said why, and the document keeps it, as check's does.
      if (!json) continue;
      text = "{\n  \"file\": " + JsonString(file) +
             ",\n  \"error\": " + JsonString(FromUtf8(LastErrorWhat())) + "\n}\n";
    }
    if (json) {
      // The file's document, one level further in.
      std::string indented;
      for (const char c : std::string_view(text).substr(0, text.size() - 1)) {
        indented += c;
        if (c == '\n') indented += "    ";
      }
      documents += (count == 0 ? "\n    " : ",\n    ") + indented;
    } else {
      // As ls does with several folders: a name line, a blank line between files.
      PrintOut((count == 0 ? "" : "\n") + Display(file) + ":\n" + text);
    }
    ++count;
  }
  if (json)
    PrintOut("{\n  \"files\": [" + documents + (count == 0 ? "" : "\n  ") +
             "],\n  \"count\": " + std::to_string(count) + "\n}\n");
  return status;
}

namespace {

struct TCheckResult {
  String File;
  TCrcVerdict Verdict;
  uint32_t Crc;
  std::string Error;  // what was said on standard error
};

}  // namespace

int RunCheck(const TParsedArgs& args) {
  // Every file is checked, whatever became of the ones before: one line each.
  std::vector<TCheckResult> results;
  bool failed = false;
  TProgressBar bar;
  const std::string count = std::to_string(args.Operands.size());
  for (const String& file : args.Operands) {
    // Several files: the line names the one being checked, timed from its own start.
    if (args.Operands.size() > 1) {
      std::string position = std::to_string(results.size() + 1);
      position.insert(0, count.size() - position.size(), ' ');
      bar.SetItem(position + " of " + count + ": " + Display(file));
    }
    TMP3WrapInfo info;
    TCheckResult result{file, TCrcVerdict::Unreadable, 0, {}};
    if (ReadIndex(file, info)) {
      result.Verdict = VerifyWhole(file, info, bar);
      result.Crc = info.StoredCrc();
    }
    if (result.Verdict == TCrcVerdict::Cancelled) return ExitCancelled();
    const bool ok = result.Verdict == TCrcVerdict::Intact || result.Verdict == TCrcVerdict::NoCrc;
    if (!ok) {
      result.Error = LastErrorWhat();
      failed = true;
    }
    if (!args.Has("json")) {
      if (result.Verdict == TCrcVerdict::Intact)
        PrintOut(Display(file) + ": " + CheckOutcomeText({TWholeVerdict::Intact, {}}, info) + "\n");
      else if (result.Verdict == TCrcVerdict::NoCrc)
        PrintOut(Display(file) + ": " + CheckOutcomeText({TWholeVerdict::NoCrc, {}}, info) + "\n");
    }
    results.push_back(std::move(result));
  }

  if (args.Has("json")) {
    std::string text = "{\n  \"files\": [";
    for (size_t i = 0; i < results.size(); ++i) {
      const TCheckResult& r = results[i];
      text += std::string(i == 0 ? "" : ",") + "\n    {\"file\": " + JsonString(r.File) + ", ";
      switch (r.Verdict) {
        case TCrcVerdict::Intact:
          text += "\"status\": \"intact\", \"crc\": \"" + CrcText(r.Crc) + "\"}";
          break;
        case TCrcVerdict::NoCrc:
          text += "\"status\": \"no crc\"}";
          break;
        default:
          text += "\"status\": \"failed\", \"error\": " + JsonString(FromUtf8(r.Error)) + "}";
          break;
      }
    }
    text += "\n  ],\n  \"count\": " + std::to_string(results.size()) +
            ",\n  \"all_intact\": " + (failed ? "false" : "true") + "\n}\n";
    PrintOut(text);
  }
  return failed ? ExitFailed : ExitOk;
}

}  // namespace quillop::cli
