// join: one run of the join component, pumped on this thread until it completes.
#include <algorithm>
#include <chrono>
#include <memory>
#include <span>
#include <vector>

#include "cli/Cli.h"
#include "cli/Commands.h"
#include "cli/Names.h"
#include "cli/Output.h"
#include "engine/AudioProbe.h"
#include "engine/MP3Wrapper.h"
#include "engine/Types.h"
#include "format/Wrap.h"
#include "platform/Console.h"
#include "platform/Errors.h"
#include "platform/EventQueue.h"
#include "platform/FileSystem.h"
#include "platform/Folder.h"
#include "platform/SafeFiles.h"
#include "platform/Stream.h"

namespace quillop::cli {

namespace {

// "mix.mp3: 3 entries (1 added), file size 99,052 bytes", read back from the result.
std::string JoinSummary(const String& dest, size_t added) {
  TMP3WrapInfo info;
  info.SetFileName(dest);
  info.GetWrapInfo();
  // Done, though another program took the result away or made it unreadable since.
  if (info.CompletedStatus() != StatusOk) return Display(dest) + ": joined\n";
  return Display(dest) + ": " +
         Counted(static_cast<uint64_t>(info.FilesCount()), "entry", "entries") + " (" +
         FormatCount(added) + " added), file size " +
         ByteCount(static_cast<uint64_t>(info.StreamSize())) + "\n";
}

// "at 0:03 in mix.mp3, where it starts": where in the joined file a part begins.
std::string WhereItStarts(const std::optional<double>& seconds, const String& dest) {
  if (!seconds) return "where it starts in " + Display(dest) + " (how far in cannot be told)";
  return "at " + FormatDuration(*seconds) + " in " + Display(dest) + ", where it starts";
}

// Says what listeners will get from the joined file, from the heads of its parts: each
// source, after the entries an existing destination already holds. A warning where
// playback breaks, a note where only the length players show is off (--no-notes
// silences those). Nothing is said when a part cannot be read or the destination is
// no wrapped file: the join says that itself. `stored`: the names the index records.
void WarnOfHazards(const String& dest, std::span<const String> typed,
                   std::span<const String> stored, bool notes) {
  const auto look = ProbeJoinLook(dest, typed, stored);
  if (!look) return;
  const std::vector<TJoinPart>& parts = look->Parts;

  const size_t existing = parts.size() - typed.size();
  auto name = [&](size_t part) -> String {
    return part < existing ? dest : typed[part - existing];
  };
  const std::vector<TJoinHazard> hazards = JoinHazards(look->Layout());
  // Where a warning stands, the note does not promise that all of the file plays.
  const bool breaks = std::any_of(hazards.begin(), hazards.end(), [](const TJoinHazard& hazard) {
    return hazard.BreaksPlayback();
  });
  for (const TJoinHazard& hazard : hazards) {
    const audio::TAudioInfo& head = parts[hazard.Part].Audio.Head;
    const audio::TAudioInfo& first = parts[hazard.Reference].Audio.Head;
    switch (hazard.Kind) {
      case TJoinHazardKind::NoAudio:
        PrintWarning(name(hazard.Part), "no MPEG audio in it: players skip it or stop " +
                                            WhereItStarts(hazard.StartSeconds, dest) +
                                            "; leave it out unless " + Display(dest) +
                                            " is meant to carry it");
        break;
      case TJoinHazardKind::FormatDiffers: {
        const auto [layer, speed] = FormatChange(head, first);
        PrintWarning(name(hazard.Part),
                     FormatAudio(head, layer) + ", unlike " + Display(name(hazard.Reference)) +
                         " (" + FormatAudio(first, layer) + "): many players stop " +
                         WhereItStarts(hazard.StartSeconds, dest) +
                         (speed ? ", or play it at the wrong speed" : ", or play noise") +
                         "; re-encode it as " + FormatAudio(first, layer) +
                         " for all of it to play");
        break;
      }
      case TJoinHazardKind::HeaderCountsLess: {
        if (!notes) break;
        const std::string where =
            hazard.Reference >= existing ? std::string("its start")
            : hazard.Reference == 0
                ? std::string("the start of its first entry")
                : "the start of its entry " + std::to_string(hazard.Reference + 1);
        PrintNote(name(hazard.Reference),
                  "some players will show " + Display(dest) + " as " +
                      FormatDuration(hazard.HeaderSeconds) + " long, the length stored at " +
                      where + ", though it plays " +
                      (hazard.WholeSeconds ? FormatDuration(*hazard.WholeSeconds)
                                           : "longer (how much longer cannot be told)") +
                      ": only their clock and seek bar are off" +
                      (breaks ? "" : ", all of it plays"));
        break;
      }
      case TJoinHazardKind::Mpg123FindsNothing:
      case TJoinHazardKind::MpvFindsNothing:
      case TJoinHazardKind::GstFindsNothing: {
        const auto [file, text] = PlayerWarning(hazard, look->Layout(), name, dest);
        PrintWarning(file, text);
        break;
      }
    }
  }
}

// A name as a shell takes it back: quoted when it holds more than plain characters.
std::string ShellWord(const String& name) {
  const std::string shown = Display(name);
  if (shown.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"
                              "._-+/,:=@%") == std::string::npos)
    return shown;
  std::string quoted = "'";
  for (const char c : shown) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// The order that was likely meant when DEST was typed last ("join a.mp3 b.mp3
// new.mp3"): the last name first; or, when that is no wrapped file either, a new
// DEST before them all.
void SayDestComesFirst(const std::vector<String>& typed) {
  const PathKind kind = GetPathKind(typed.back());
  TMP3WrapInfo last;
  last.SetFileName(typed.back());
  if (kind == PathKind::File) last.GetWrapInfo();
  const bool lastIsDest =
      kind == PathKind::Missing || (kind == PathKind::File && last.CompletedStatus() == StatusOk);
  std::string command = "quillop join " + (lastIsDest ? ShellWord(typed.back()) : "NEW.mp3");
  for (size_t i = 0; i + (lastIsDest ? 1 : 0) < typed.size(); ++i)
    command += " " + ShellWord(typed[i]);
  PrintMessage("DEST comes first, then the SOURCE files: " + command);
}

// A destination that fails its check: what check says of it, and what to do next.
void SayWhyDamaged(const String& dest) {
  TMP3WrapInfo info;
  if (!ReadIndex(dest, info)) return;
  TProgressBar bar;
  // Changed back since the join looked: the join's own finding stands.
  if (const TCrcVerdict verdict = VerifyWhole(dest, info, bar);
      verdict == TCrcVerdict::Intact || verdict == TCrcVerdict::NoCrc)
    PrintError(StatusMessage(StatusBadCrc), dest);
  const std::string file = ShellWord(dest);
  PrintMessage("nothing was added; 'quillop check " + file +
               "' says what is wrong, 'quillop split "
               "--no-check " +
               file + "' writes the entries that lie wholly in it");
}

// An extension writes the whole new file beside the old one, which goes only once
// the new one has its name: a disk that holds the additions may still lack room
// for that copy. Said after a failed write when the room was too little.
void SayExtensionNeedsRoom(const String& dest, const TStringList& sources,
                           const TStringList& stored) {
  const int64_t room = FreeSpace(ExtractFilePath(dest));
  int64_t needed = 0;
  try {
    needed = TFileStream(dest, TFileStream::Mode::OpenRead).Size();
    // Each new entry: its bytes, its name with its zero, its split point.
    for (size_t i = 0; i < sources.size(); ++i)
      needed += TFileStream(sources[i], TFileStream::Mode::OpenRead).Size() +
                static_cast<int64_t>(stored[i].size()) + 5;
  } catch (const EStreamError&) {
    return;
  }
  if (room < 0 || room >= needed) return;
  PrintMessage("an extension needs room for a whole new copy of " + Display(dest) +
               " beside the old one: about " + FormatBytes(static_cast<uint64_t>(needed)) +
               ", and " + FormatBytes(static_cast<uint64_t>(room)) + " is free");
}

}  // namespace

int RunJoin(const TParsedArgs& args) {
  const String& dest = args.Operands[0];
  // Messages name each source as the user typed it.
  const std::vector<String>& typed = args.Operands;
  // The join reads each source by its absolute path; the index records it as typed,
  // less what would tell where the user keeps it.
  const TStringList sources =
      ExpandFileNames(TStringList(args.Operands.begin() + 1, args.Operands.end()));
  TStringList stored;
  for (size_t i = 1; i < typed.size(); ++i) stored.push_back(StoredName(typed[i]));
  if (sources.size() > static_cast<size_t>(MaxWrappedFiles)) {
    PrintError("too many files: " + std::to_string(sources.size()) +
                   " given, and a wrapped file holds at most " + std::to_string(MaxWrappedFiles),
               dest);
    return ExitFailed;
  }

  // Joining a file onto itself would read what is being replaced, as `cp a a` would.
  // A destination yet to be made is none of the sources: no need to look for each.
  const PathKind destKind = GetPathKind(dest);
  if (destKind != PathKind::Missing) {
    for (const String& source : sources) {
      if (SameFile(dest, source)) {
        PrintUsageError("the destination is also a source: " + Display(dest), "join");
        return ExitUsage;
      }
    }
  }

  // Each source is opened once, here; the join reads it through this handle.
  std::vector<std::unique_ptr<TFileStream>> opened;
  bool ready = true;
  for (size_t i = 0; i < sources.size(); ++i) {
    opened.push_back(OpenInputFile(typed[i + 1]));
    ready = opened.back() != nullptr && ready;
  }
  const String folder = ExtractFilePath(dest);
  if (destKind == PathKind::Folder) {
    PrintError("is a folder, not a file", dest);
    ready = false;
  } else if (!folder.empty()) {
    const PathKind folderKind = GetPathKind(folder);
    // Right after the look, the system's words for what failed ("No such file or
    // directory", "Not a directory").
    const std::string why = LastErrorText();
    if (folderKind != PathKind::Folder) {
      PrintMessage("cannot create " + Display(dest) + ": " +
                   (folderKind == PathKind::Missing ? why : "not a folder"));
      ready = false;
    }
  }
  if (!ready) {
    // Only the last name is missing, and DEST is a file: the destination came last.
    const bool onlyLastMissing =
        GetPathKind(typed.back()) == PathKind::Missing &&
        std::all_of(typed.begin() + 1, typed.end() - 1,
                    [](const String& name) { return GetPathKind(name) == PathKind::File; });
    if (onlyLastMissing && destKind == PathKind::File) SayDestComesFirst(typed);
    return ExitFailed;
  }
  // The sheet takes the place of no file the join needs, and can name DEST.
  if (args.Has("cue")) {
    if (!CueCanNameFile(dest)) return ExitFailed;
    const String sheet = CueSheetPath(dest);
    bool clash = Fold(sheet) == Fold(dest);  // DEST's extension is ".cue" already
    for (const String& source : sources) clash = clash || SameFile(sheet, source);
    if (clash) {
      PrintUsageError("the CUE sheet " + Display(sheet) + " would replace DEST or a source",
                      "join");
      return ExitUsage;
    }
    if (!CueSheetReplaceable(sheet, args.Has("force"))) return ExitFailed;
  }
  // Before the join starts, so that they are seen even if it is cancelled. -q
  // silences the notes, --no-warnings the warnings; with both, nothing is read for them.
  const bool notes = !args.Has("quiet") && !args.Has("no-notes");
  if (!args.Has("no-warnings") || notes)
    WarnOfHazards(dest, std::span<const String>(args.Operands).subspan(1), stored, notes);
  if (!args.Has("no-warnings")) {
    if (destKind == PathKind::File) WarnOfReplacedTag(dest);
    String lockFolder;
    std::string problem;
    if (!CanHoldJoinsApart(lockFolder, problem))
      PrintWarning(lockFolder, problem + ": joins into one file are not kept apart");
  }
  if (InterruptRequested()) {
    PrintError("cancelled", dest);
    return ExitCancelled();
  }

  TProgressBar bar;
  TMP3Wrapper wrapper;
  bool completed = false;
  // Without a bar the worker raises no progress events at all: a large join would
  // otherwise queue one per 8 KiB chunk for nothing.
  if (bar.Enabled()) {
    wrapper.SetOnProgress([&](TObject*, uint32_t pos, uint32_t max, uint16_t opCode) {
      bar.Update(opCode == OpVerifyCrc ? "checking" : "joining", pos, max);
    });
  }
  wrapper.SetOnWrapComplete([&](TObject*) { completed = true; });
  // Another join into the same file holds it (perhaps stopped): say why nothing moves.
  wrapper.SetOnWaiting(
      [&](TObject*) { PrintMessage("waiting for another join into " + Display(dest)); });
  wrapper.SetOpenedSources(std::move(opened));
  wrapper.SetStoredNames(stored);
  wrapper.Wrap(dest, sources);

  // Events arrive through this thread's queue; Ctrl-C is noticed within one wait.
  const auto queue = TEventQueue::ForCurrentThread();
  bool cancelling = false;
  while (!completed) {
    queue->WaitAndProcess(std::chrono::milliseconds(100));
    if (!cancelling && InterruptRequested()) {
      wrapper.Terminate();
      cancelling = true;
    }
  }

  const uint32_t status = wrapper.CompletedStatus();
  if (status == StatusOk) {
    // The index holds one byte per character: a name beyond Latin-1 cannot come back whole.
    for (size_t i = 0; i < stored.size(); ++i)
      if (!NameStoredExactly(stored[i]))
        PrintWarning(typed[i + 1], "its name is stored with '?' for characters beyond Latin-1");
    // Under -q the result is not even read back.
    if (!args.Has("quiet")) PrintOut(JoinSummary(dest, sources.size()));
    // The joined file is in place whatever becomes of its sheet.
    return args.Has("cue") ? WriteCueSheet(dest, args.Has("force")) : ExitOk;
  }
  if (status == StatusCancelled) {
    PrintError("cancelled", dest);
    return ExitCancelled();
  }
  if (status == StatusTooManyFiles) {
    TMP3WrapInfo info;
    info.SetFileName(dest);
    info.GetWrapInfo();
    PrintMessage("too many files: " + Display(dest) + " holds " +
                 Counted(static_cast<uint64_t>(info.FilesCount()), "entry", "entries") + " and " +
                 FormatCount(sources.size()) + (sources.size() == 1 ? " was" : " were") +
                 " given; a wrapped file holds at most " + std::to_string(MaxWrappedFiles));
    return ExitFailed;
  }
  if (status == StatusBadCrc) {
    SayWhyDamaged(dest);
    return ExitFailed;
  }
  TFailure failure = wrapper.Failure();
  if (status == StatusFileTooLarge) {
    const auto size = static_cast<uint64_t>(failure.ResultSize);
    PrintError("the result would be " + FormatBytes(size) + " (" + ByteCount(size) +
                   "), and a wrapped file is smaller than 4 GiB",
               dest);
    return ExitFailed;
  }
  // The engine names a source by the absolute path it was given.
  const auto asTyped = [&](const String& file) {
    for (size_t i = 0; i < sources.size(); ++i)
      if (file == sources[i]) return typed[i + 1];
    return file;
  };
  const String problem = wrapper.ProblemFile();
  failure.File = asTyped(failure.File);
  PrintMessage(JoinFailureText(status, failure, problem.empty() ? dest : asTyped(problem),
                               destKind == PathKind::Missing));
  if (failure.Step == TFailedStep::Write && destKind == PathKind::File)
    SayExtensionNeedsRoom(dest, sources, stored);
  // "join a.mp3 b.mp3": a plain MP3 first is no DEST to add to.
  if (status == StatusNotWrapped) SayDestComesFirst(typed);
  if (status == StatusFileEmpty)
    PrintMessage("an empty DEST holds no entries to add to: remove " + ShellWord(dest) +
                 " first, or join into a new DEST");
  return ExitFailed;
}

}  // namespace quillop::cli
