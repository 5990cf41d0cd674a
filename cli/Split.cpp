// split: the entries of a wrapped file written into a folder, each through a
// temporary file that is renamed into place, so no partial file is ever seen.
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "cli/Cli.h"
#include "cli/Commands.h"
#include "cli/Names.h"
#include "engine/TempFiles.h"
#include "platform/Console.h"
#include "platform/Errors.h"
#include "platform/FileSystem.h"
#include "platform/Random.h"
#include "platform/SafeFiles.h"
#include "platform/Stream.h"

namespace quillop::cli {

namespace {

// Failed: this entry is not written, the next ones may be. Stopped: the folder
// takes no file or no bytes (a full disk, no permission), so no later entry can
// be written either.
enum class TOutcome { Written, Failed, Stopped, Cancelled };

struct TEntryJob {
  int Position;  // 1-based, as list shows it
  const TMP3FileRecord* Entry;
  String Target;
};

struct TSplitProgress {
  TProgressBar& Bar;
  uint64_t Done;
  uint64_t Total;
};

std::string EntryLabel(int position) { return "entry " + std::to_string(position); }

// "cannot write dir/a.mp3: No space left on device", or without the reason when
// none is known.
void SayCannotWrite(const String& target, const std::string& reason) {
  PrintMessage("cannot write " + Display(target) + (reason.empty() ? "" : ": " + reason));
}

TOutcome WriteEntry(TFileStream& input, const TEntryJob& job, const String& folder, bool force,
                    TSplitProgress& progress) {
  std::unique_ptr<TPendingFile> output;
  try {
    output = std::make_unique<TPendingFile>(JoinPath(folder, String()), u".mp3", nullptr);
  } catch (const EStreamError& error) {
    PrintMessage("cannot create a file in folder " + Display(folder) +
                 (error.Reason().empty() ? "" : ": " + error.Reason()));
    return TOutcome::Stopped;
  }
  const auto discard = [&] { output.reset(); };
  MoveResult moved = MoveResult::Failed;
  try {
    input.Seek(job.Entry->FileOffset, SeekOrigin::Begin);
    uint64_t left = job.Entry->FileSize;
    while (left > 0) {
      const uint64_t chunk = std::min<uint64_t>(left, 1 << 20);
      output->Stream().CopyFrom(input, static_cast<int64_t>(chunk));
      left -= chunk;
      progress.Done += chunk;
      progress.Bar.Update("writing", progress.Done, progress.Total);
      if (InterruptRequested()) {
        discard();
        return TOutcome::Cancelled;
      }
    }
    moved = output->PutInPlace(job.Target, force);
  } catch (const EReadError& error) {
    discard();
    PrintMessage("cannot read " + EntryLabel(job.Position) + " of " + Display(input.FileName()) +
                 (error.Reason().empty() ? "" : ": " + error.Reason()));
    return TOutcome::Failed;
  } catch (const EStreamError& error) {
    discard();
    SayCannotWrite(job.Target, error.Reason());
    return TOutcome::Stopped;
  }
  switch (moved) {
    case MoveResult::Moved:
      PrintOut(Display(job.Target) + "\n");
      return TOutcome::Written;
    case MoveResult::TargetExists:
      discard();
      PrintError("file exists (--force overwrites it)", job.Target);
      return TOutcome::Failed;
    case MoveResult::Failed:
      break;
  }
  const std::string reason = LastErrorText();
  discard();
  SayCannotWrite(job.Target, reason);
  return TOutcome::Failed;
}

// A position as the user types it: 1, 2, ... in decimal; 0 when it is none.
int ParsePosition(const String& text) {
  if (text.empty() || text.size() > 9) return 0;
  int value = 0;
  for (const char16_t c : text) {
    if (c < u'0' || c > u'9') return 0;
    value = value * 10 + (c - u'0');
  }
  return value;
}

}  // namespace

int RunSplit(const TParsedArgs& args) {
  const String& file = args.Operands[0];
  const String folder = args.Value("dir") != nullptr ? *args.Value("dir") : String(u".");
  const bool force = args.Has("force");

  std::vector<int> positions;
  for (size_t i = 1; i < args.Operands.size(); ++i) {
    positions.push_back(ParsePosition(args.Operands[i]));
    if (positions.back() == 0) {
      PrintUsageError("not an entry position (1 is the first): '" + Display(args.Operands[i]) + "'",
                      "split");
      return ExitUsage;
    }
  }

  TMP3WrapInfo info;
  if (!ReadIndex(file, info)) return ExitFailed;
  // None given: all of them.
  std::vector<bool> wanted(info.FilesCount(), positions.empty());
  for (const int position : positions) {
    if (position > info.FilesCount()) {
      PrintUsageError("no entry " + std::to_string(position) + " in " + Display(file) +
                          ", which holds " + std::to_string(info.FilesCount()),
                      "split");
      return ExitUsage;
    }
    wanted[position - 1] = true;
  }

  TProgressBar bar;
  bool failed = false;
  if (!args.Has("no-check")) {
    switch (VerifyWhole(file, info, bar)) {
      case TCrcVerdict::Intact:
      case TCrcVerdict::NoCrc:
        break;
      case TCrcVerdict::Cancelled:
        return ExitCancelled();
      case TCrcVerdict::Damaged:
        PrintMessage("'quillop split --no-check " + Display(file) +
                     "' writes the entries that lie wholly in it all the same");
        return ExitFailed;
      case TCrcVerdict::Unreadable:
        return ExitFailed;
    }
  }

  const PathKind folderKind = GetPathKind(folder);
  std::string why;
  if (folderKind == PathKind::Missing ? !ForceDirectories(folder, &why)
                                      : folderKind != PathKind::Folder) {
    PrintError(folderKind == PathKind::Missing ? "cannot create folder" : "not a folder", folder,
               why);
    return ExitFailed;
  }
  std::unique_ptr<TFileStream> input;
  try {
    input = std::make_unique<TFileStream>(file, TFileStream::Mode::OpenRead);
  } catch (const EStreamError& error) {
    PrintError("cannot open for reading", file, error.Reason());
    return ExitFailed;
  }
  const int64_t fileSize = input->Size();

  // Every name is settled before anything is written, so what is said of them comes
  // first. Every entry claims its name, wanted or not, so that an entry gets the
  // same name whichever others are written with it.
  std::vector<TEntryJob> jobs;
  TNamePlanner planner;
  TSplitProgress progress{bar, 0, 0};
  for (int i = 0; i < info.FilesCount(); ++i) {
    const TMP3FileRecord& entry = info.Files(i);
    const String leaf = LeafName(entry.FileName);
    const String usable = UsableName(leaf, i + 1);
    const String target = JoinPath(folder, planner.Claim(usable));
    if (!wanted[i]) continue;
    if (!LiesInFile(entry, fileSize)) {
      PrintError(EntryLabel(i + 1) + ": lies outside the file, not written", entry.FileName);
      failed = true;
      continue;
    }
    // -q: not even a renamed entry is told of.
    if (usable != leaf && !args.Has("quiet"))
      PrintError(EntryLabel(i + 1) + ": name not usable here, written as " + Display(target),
                 entry.FileName);
    jobs.push_back({i + 1, &entry, target});
    progress.Total += entry.FileSize;
  }

  Randomize();
  for (size_t j = 0; j < jobs.size(); ++j) {
    const TEntryJob& job = jobs[j];
    if (PathTaken(job.Target)) {
      // Not even --force replaces the file being split, under any of its names.
      const bool splitting = SameFile(job.Target, file);
      if (splitting || !force) {
        PrintError(splitting ? "is the file being split, not replaced"
                             : "file exists (--force overwrites it)",
                   job.Target);
        failed = true;
        continue;
      }
    }
    switch (WriteEntry(*input, job, folder, force, progress)) {
      case TOutcome::Written:
        break;
      case TOutcome::Failed:
        failed = true;
        break;
      case TOutcome::Stopped: {
        const size_t left = jobs.size() - j;
        PrintError("split stopped, " + Counted(left, "entry", "entries") + " not written", file);
        return ExitFailed;
      }
      case TOutcome::Cancelled:
        PrintError("cancelled", file);
        return ExitCancelled();
    }
  }
  return failed ? ExitFailed : ExitOk;
}

}  // namespace quillop::cli
