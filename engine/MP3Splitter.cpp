/*
 * Checks a wrapped MP3 file, plans the files its entries become and writes them, running either
 * task on a worker thread for the owner's thread. CheckWhole verifies the stored CRC once the
 * index is sound. PlanSplit gives each entry a distinct usable target. WritePieces copies each
 * piece into a pending file in the folder and then moves it onto its target. TMP3Splitter runs one
 * TWorker at a time, and starting a task waits for the previous one. Workers post progress and
 * results to the owner's event queue through a shared Channel. Its alive flag drops events from a
 * task that was replaced or whose component is gone.
 */
#include "engine/MP3Splitter.h"

#include <algorithm>
#include <memory>
#include <utility>

#include "engine/EntryNames.h"
#include "engine/TempFiles.h"
#include "format/Wrap.h"
#include "platform/Errors.h"
#include "platform/FileSystem.h"
#include "platform/Random.h"
#include "platform/SafeFiles.h"
#include "platform/Thread.h"

namespace quillop {

TWholeCheck CheckWhole(const String& file, const TMP3WrapInfo& info,
                       const TSplitProgress& progress) {
  // Neither an unsound index nor a missing CRC opens the file.
  if (!info.IndexCheck().Sound()) return {TWholeVerdict::IndexFault, {}};
  if (!info.HasCrc()) return {TWholeVerdict::NoCrc, {}};
  CrcCheck result;
  try {
    TFileStream stream(file, TFileStream::Mode::OpenRead);
    const int64_t start = info.CrcStart();
    result = CheckStoredCrc(stream, info.StoredCrc(), start, [&](int64_t pos, int64_t end) {
      // Progress is counted from the CRC's start, so it runs from 0 up to the length of the
      // checked span.
      return progress(static_cast<uint64_t>(pos - start), static_cast<uint64_t>(end - start));
    });
  } catch (const EStreamError& error) {
    // Only stream errors become Unreadable; any other exception reaches the caller.
    return {TWholeVerdict::Unreadable, error.Reason()};
  }
  switch (result) {
    case CrcCheck::Match:
      return {TWholeVerdict::Intact, {}};
    case CrcCheck::Stopped:
      return {TWholeVerdict::Cancelled, {}};
    case CrcCheck::Mismatch:
      break;
  }
  return {TWholeVerdict::BadCrc, {}};
}

std::vector<TSplitPiece> PlanSplit(const TMP3WrapInfo& info, const String& folder,
                                   int64_t fileSize) {
  std::vector<TSplitPiece> pieces;
  TNamePlanner planner;
  // One planner serves every entry in index order, so of two names that fold alike the first keeps
  // its name and the next gets " (2)".
  for (int i = 0; i < info.FilesCount(); ++i) {
    TSplitPiece piece;
    piece.Position = i + 1;
    piece.Entry = info.Files(i);
    piece.Leaf = LeafName(piece.Entry.FileName);
    const String usable = UsableName(piece.Leaf, piece.Position);
    piece.Target = JoinPath(folder, planner.Claim(usable));
    // Compared before Claim adds a suffix, so a suffix alone does not mark a piece as renamed.
    piece.Renamed = usable != piece.Leaf;
    piece.Outside = !LiesInFile(piece.Entry, fileSize);
    pieces.push_back(std::move(piece));
  }
  return pieces;
}

namespace {

// Counts across all pieces, so progress runs once from 0 to the whole split's size; Report is a
// reference and must outlive this.
struct TWriteProgress {
  const TSplitProgress& Report;
  uint64_t Done;
  uint64_t Total;
};

TPieceResult WritePiece(TFileStream& input, const TSplitPiece& piece, const String& folder,
                        bool force, TWriteProgress& progress) {
  std::unique_ptr<TPendingFile> output;
  try {
    // A failure to create the pending file stops the whole run, not just this piece.
    output = std::make_unique<TPendingFile>(JoinPath(folder, String()), u".mp3", nullptr);
  } catch (const EStreamError& error) {
    return {TPieceOutcome::Stopped, TPieceStep::CreateTemp, error.Reason()};
  }
  MoveResult moved = MoveResult::Failed;
  try {
    input.Seek(piece.Entry.FileOffset, SeekOrigin::Begin);
    uint64_t left = piece.Entry.FileSize;
    while (left > 0) {
      // At most 1 MiB per chunk: a 2.5 MiB entry takes three, with progress and cancellation
      // checked after each.
      const uint64_t chunk = std::min<uint64_t>(left, 1 << 20);
      output->Stream().CopyFrom(input, static_cast<int64_t>(chunk));
      left -= chunk;
      progress.Done += chunk;
      if (!progress.Report(progress.Done, progress.Total))
        return {TPieceOutcome::Cancelled, TPieceStep::None, {}};
    }
    moved = output->PutInPlace(piece.Target, force);
  } catch (const EReadError& error) {
    // A read error fails this piece only and the run goes on; any other stream error stops the
    // run.
    return {TPieceOutcome::Failed, TPieceStep::Read, error.Reason()};
  } catch (const EStreamError& error) {
    return {TPieceOutcome::Stopped, TPieceStep::Write, error.Reason()};
  }
  // The pending file goes with `output` on every way out: unnamed, or its temporary name removed.
  switch (moved) {
    case MoveResult::Moved:
      return {TPieceOutcome::Written, TPieceStep::None, {}};
    case MoveResult::TargetExists:
      return {TPieceOutcome::Failed, TPieceStep::Exists, {}};
    case MoveResult::Failed:
      break;
  }
  // A failed move takes its reason from the system's last error.
  return {TPieceOutcome::Failed, TPieceStep::Write, LastErrorText()};
}

}  // namespace

TPieceOutcome WritePieces(
    TFileStream& input, const String& file, const String& folder,
    std::span<const TSplitPiece> pieces, bool force, const TSplitProgress& progress,
    const std::function<void(const TSplitPiece&, const TPieceResult&)>& done) {
  TWriteProgress written{progress, 0, 0};
  // The total is summed before any copying, so every report has its final denominator.
  for (const TSplitPiece& piece : pieces) written.Total += piece.Entry.FileSize;
  Randomize();
  bool failed = false;
  for (const TSplitPiece& piece : pieces) {
    TPieceResult result;
    const bool taken = PathTaken(piece.Target);
    // Not even force replaces the file being split, under any of its names.
    const bool splitting = taken && SameFile(piece.Target, file);
    // A taken target is refused without force; the file being split is refused even with force.
    if (taken && (splitting || !force)) {
      result = {TPieceOutcome::Failed, splitting ? TPieceStep::IsSource : TPieceStep::Exists, {}};
    } else {
      result = WritePiece(input, piece, folder, force, written);
    }
    // Every piece is reported, refused or not, before its outcome decides whether to go on.
    done(piece, result);
    switch (result.Outcome) {
      case TPieceOutcome::Written:
        break;
      // Failures let later pieces go on and make the run Failed; Stopped and Cancelled end it at
      // once.
      case TPieceOutcome::Failed:
        failed = true;
        break;
      case TPieceOutcome::Stopped:
      case TPieceOutcome::Cancelled:
        return result.Outcome;
    }
  }
  return failed ? TPieceOutcome::Failed : TPieceOutcome::Written;
}

// Shared by one task's queued events and the component, on the owner's thread only:
// cleared when the component goes or starts the next task.
struct TMP3Splitter::Channel {
  bool alive = true;
};

class TMP3Splitter::TWorker : public TThread {
 public:
  using Body = std::function<void(TWorker&)>;
  TWorker(std::shared_ptr<TEventQueue> queue, std::shared_ptr<Channel> channel, Body body,
          Body failed)
      : FQueue(std::move(queue)),
        FChannel(std::move(channel)),
        FBody(std::move(body)),
        FFailed(std::move(failed)) {}
  // Waits for Execute to return, so destroying a worker blocks until its task ends.
  ~TWorker() override { WaitFor(); }

  // Any call for the owner's thread, dropped there when the task is over by then.
  void Post(std::function<void()> call, bool urgent = false) {
    FQueue->Post(
        [channel = FChannel, call = std::move(call)] {
          // Checked on the owner's thread when the call is delivered, not when it is posted.
          if (channel->alive) call();
        },
        urgent);
  }
  // Progress in steps of a thousandth at most, and the end: a check reads in 8 KiB
  // chunks, far more often than anyone can see.
  bool Progress(const TEvents& events, uint64_t done, uint64_t total) {
    // With total 8,000,000 the step is 8,000: after a report at 0, done 4,096 is skipped and done
    // 8,192 is posted. A total under 1,000 gives step 0, so every call is posted; a done lower
    // than the last one, as when a second count starts, is posted too.
    const uint64_t step = total / 1000;
    if (events.Progress && (done == total || done >= FLastShown + step || done < FLastShown)) {
      FLastShown = done;
      Post([progress = events.Progress, done, total] { progress(done, total); });
    }
    return !Terminated();
  }

 protected:
  void Execute() override {
    try {
      FBody(*this);
    } catch (...) {
      // The owner waits for the task's end event: it must come whatever happened.
      FFailed(*this);
    }
  }

 private:
  std::shared_ptr<TEventQueue> FQueue;
  std::shared_ptr<Channel> FChannel;
  Body FBody;
  Body FFailed;
  uint64_t FLastShown = 0;
};

TMP3Splitter::TMP3Splitter()
    : FQueue(TEventQueue::ForCurrentThread()), FChannel(std::make_shared<Channel>()) {}

TMP3Splitter::~TMP3Splitter() {
  // Cleared first so events still queued are dropped, then the worker is asked to stop.
  FChannel->alive = false;
  if (FWorker) {
    FWorker->Terminate();
    FWorker.reset();  // waits for its end
  }
}

void TMP3Splitter::Terminate() {
  if (FWorker) FWorker->Terminate();
}

void TMP3Splitter::Start(std::function<void(TWorker&)> body, std::function<void(TWorker&)> failed) {
  // Resetting waits for the earlier task. Its channel is then cleared so its queued events are
  // dropped.
  FWorker.reset();  // waits for an earlier task: it never waits for this thread
  FChannel->alive = false;
  FChannel = std::make_shared<Channel>();
  FWorker = std::make_unique<TWorker>(FQueue, FChannel, std::move(body), std::move(failed));
  FWorker->Start();
}

namespace {}  // namespace

void TMP3Splitter::Inspect(const String& file, const TMP3WrapInfo& info) {
  // Copied, so a change to FEvents does not reach a task already running.
  const TEvents events = FEvents;
  const auto checked = [events](TWorker& worker, const TWholeCheck& check) {
    if (events.Checked)
      worker.Post([checked = events.Checked, check] { checked(check); }, /*urgent=*/true);
  };
  Start(
      [file, info, events, checked](TWorker& worker) {
        try {
          TFileStream stream(file, TFileStream::Mode::OpenRead);
          // Reads every entry first, reporting each through EntryRead; false means the worker was
          // asked to stop.
          const bool whole = ProbeEntries(
              stream, info,
              [&](uint64_t done, uint64_t total) { return worker.Progress(events, done, total); },
              [&](int i, const TEntryContents& found) {
                if (events.EntryRead)
                  worker.Post([read = events.EntryRead, i, found] { read(i, found); });
              });
          if (!whole) return checked(worker, {TWholeVerdict::Cancelled, {}});
        } catch (const EStreamError& error) {
          return checked(worker, {TWholeVerdict::Unreadable, error.Reason()});
        }
        checked(worker, CheckWhole(file, info, [&](uint64_t done, uint64_t total) {
                  return worker.Progress(events, done, total);
                }));
      },
      [checked](TWorker& worker) {
        // Sends the Checked event with no reason when the task threw something else.
        checked(worker, {TWholeVerdict::Unreadable, {}});
      });
}

void TMP3Splitter::Split(const String& file, const TMP3WrapInfo& info, const String& folder) {
  const TEvents events = FEvents;
  const auto finished = [events](TWorker& worker, TPieceOutcome outcome, std::string reason) {
    if (events.SplitDone)
      worker.Post([done = events.SplitDone, outcome, reason] { done(outcome, reason); },
                  /*urgent=*/true);
  };
  Start(
      [file, info, folder, events, finished](TWorker& worker) {
        const PathKind kind = GetPathKind(folder);
        std::string why;
        // A missing folder is created; a path that exists but is not a folder stops the split.
        if (kind == PathKind::Missing ? !ForceDirectories(folder, &why) : kind != PathKind::Folder)
          return finished(worker, TPieceOutcome::Stopped,
                          kind == PathKind::Missing ? why : std::string("not a folder"));
        std::unique_ptr<TFileStream> input;
        try {
          input = std::make_unique<TFileStream>(file, TFileStream::Mode::OpenRead);
        } catch (const EStreamError& error) {
          return finished(worker, TPieceOutcome::Stopped, error.Reason());
        }
        std::vector<TSplitPiece> pieces = PlanSplit(info, folder, input->Size());
        // Entries outside the file are dropped before writing, so they add nothing to the total
        // and get no PieceDone event.
        std::erase_if(pieces, [](const TSplitPiece& piece) { return piece.Outside; });
        const TPieceOutcome outcome = WritePieces(
            *input, file, folder, pieces, /*force=*/false,
            [&](uint64_t done, uint64_t total) { return worker.Progress(events, done, total); },
            [&](const TSplitPiece& piece, const TPieceResult& result) {
              if (events.PieceDone)
                worker.Post([done = events.PieceDone, piece, result] { done(piece, result); });
            });
        // Sent with no reason once WritePieces returns, whatever its outcome.
        finished(worker, outcome, {});
      },
      [finished](TWorker& worker) {
        finished(worker, TPieceOutcome::Stopped, "unexpected error");
      });
}

}  // namespace quillop
