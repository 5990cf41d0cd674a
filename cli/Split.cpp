// split: every entry of a wrapped file written into a folder, each through a
// temporary file that is renamed into place, so no partial file is ever seen.
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "cli/Cli.h"
#include "cli/Commands.h"
#include "cli/Names.h"
#include "engine/MP3WrapThread.h"
#include "platform/Console.h"
#include "platform/Errors.h"
#include "platform/FileSystem.h"
#include "platform/Random.h"
#include "platform/SafeFiles.h"
#include "platform/Stream.h"

namespace quillop::cli {

namespace {

enum class TOutcome { Written, Failed, Cancelled };

struct TEntryJob {
  int Position;  // 1-based, as list shows it
  const TMP3FileRecord* Entry;
  String Target;  // empty when the entry is refused
};

struct TSplitProgress {
  TProgressBar& Bar;
  uint64_t Done;
  uint64_t Total;
};

std::string EntryLabel(int position) { return "entry " + std::to_string(position); }

TOutcome WriteEntry(TFileStream& input, const TEntryJob& job, const String& folder, bool force,
                    TSplitProgress& progress) {
  String temp;
  std::unique_ptr<TFileStream> output;
  try {
    output = CreateTempFile(JoinPath(folder, String()), temp);
  } catch (const EStreamError&) {
    PrintError("cannot create a file in folder", folder);
    return TOutcome::Failed;
  }
  const auto discard = [&] {
    output.reset();
    DeleteFile(temp);
  };
  try {
    input.Seek(job.Entry->FileOffset, SeekOrigin::Begin);
    uint64_t left = job.Entry->FileSize;
    while (left > 0) {
      const uint64_t chunk = std::min<uint64_t>(left, 1 << 20);
      output->CopyFrom(input, static_cast<int64_t>(chunk));
      left -= chunk;
      progress.Done += chunk;
      progress.Bar.Update("writing", progress.Done, progress.Total);
      if (InterruptRequested()) {
        discard();
        return TOutcome::Cancelled;
      }
    }
    output->Close();
  } catch (const EReadError&) {
    discard();
    PrintError("cannot read " + EntryLabel(job.Position), input.FileName());
    return TOutcome::Failed;
  } catch (const EStreamError&) {
    discard();
    PrintError("cannot write", job.Target);
    return TOutcome::Failed;
  }
  output.reset();

  switch (MoveFileSafely(temp, job.Target, force)) {
    case MoveResult::Moved:
      PrintOut(Display(job.Target) + "\n");
      return TOutcome::Written;
    case MoveResult::TargetExists:
      DeleteFile(temp);
      PrintError("file exists (--force overwrites it)", job.Target);
      return TOutcome::Failed;
    case MoveResult::Failed:
      break;
  }
  DeleteFile(temp);
  PrintError("cannot write", job.Target);
  return TOutcome::Failed;
}

}  // namespace

int RunSplit(const TParsedArgs& args) {
  const String& file = args.Operands[0];
  const String folder = args.Value("dir") != nullptr ? *args.Value("dir") : String(u".");
  const bool force = args.Has("force");

  TMP3WrapInfo info;
  if (!ReadIndex(file, info)) return ExitFailed;
  TProgressBar bar(!args.Has("quiet"));
  switch (VerifyCrc(file, info, bar)) {
    case TCrcVerdict::Intact:
    case TCrcVerdict::NoCrc:
      break;
    case TCrcVerdict::Cancelled:
      return ExitCancelled;
    case TCrcVerdict::Damaged:
    case TCrcVerdict::Unreadable:
      return ExitFailed;
  }

  const PathKind folderKind = GetPathKind(folder);
  if (folderKind == PathKind::Missing ? !ForceDirectories(folder)
                                      : folderKind != PathKind::Folder) {
    PrintError(folderKind == PathKind::Missing ? "cannot create folder" : "not a folder", folder);
    return ExitFailed;
  }
  std::unique_ptr<TFileStream> input;
  try {
    input = std::make_unique<TFileStream>(file, TFileStream::Mode::OpenRead);
  } catch (const EStreamError&) {
    PrintError("cannot open for reading", file);
    return ExitFailed;
  }
  const int64_t fileSize = input->Size();

  // Every name is settled before anything is written, so refusals come first.
  bool failed = false;
  std::vector<TEntryJob> jobs;
  TNamePlanner planner;
  TSplitProgress progress{bar, 0, 0};
  for (int i = 0; i < info.FilesCount(); ++i) {
    const TMP3FileRecord& entry = info.Files(i);
    TEntryJob job{i + 1, &entry, {}};
    const String leaf = LeafName(entry.FileName);
    const std::string problem = NameProblem(leaf);
    if (!problem.empty()) {
      PrintError(EntryLabel(job.Position) + ": " + problem + ", not written", entry.FileName);
      failed = true;
    } else if (entry.FileOffset < 0 || entry.FileOffset + entry.FileSize > fileSize) {
      PrintError(EntryLabel(job.Position) + ": lies outside the file, not written", entry.FileName);
      failed = true;
    } else {
      job.Target = JoinPath(folder, planner.Claim(leaf));
      progress.Total += entry.FileSize;
    }
    jobs.push_back(std::move(job));
  }

  Randomize();
  for (const TEntryJob& job : jobs) {
    if (job.Target.empty()) continue;
    if (!force && PathTaken(job.Target)) {
      PrintError("file exists (--force overwrites it)", job.Target);
      failed = true;
      continue;
    }
    switch (WriteEntry(*input, job, folder, force, progress)) {
      case TOutcome::Written:
        break;
      case TOutcome::Failed:
        failed = true;
        break;
      case TOutcome::Cancelled:
        PrintError("cancelled", file);
        return ExitCancelled;
    }
  }
  return failed ? ExitFailed : ExitOk;
}

}  // namespace quillop::cli
