// The split engine: a wrapped file's check before a split, the names its entries are
// written under, and the writing of each, through a temporary file that is renamed into
// place so that no partial piece is ever seen. The tool and the window both split with
// it and say what it reports in their own words. One thread at a time; the callbacks run
// on the calling thread (a window runs all this on a worker and queues what it hears).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "engine/AudioProbe.h"
#include "engine/MP3WrapInfo.h"
#include "platform/EventQueue.h"
#include "platform/Stream.h"
#include "platform/Strings.h"

namespace quillop {

// Told how far a step has come; false asks it to stop.
using TSplitProgress = std::function<bool(uint64_t done, uint64_t total)>;

// Whether a wrapped file is whole, as a join onto it judges: its index adds up and its
// stored CRC, when it has one, is right.
enum class TWholeVerdict { Intact, NoCrc, IndexFault, BadCrc, Cancelled, Unreadable };
struct TWholeCheck {
  TWholeVerdict Verdict = TWholeVerdict::Unreadable;
  std::string Reason;  // Unreadable: the system's words, when it gave any
  bool Sound() const { return Verdict == TWholeVerdict::Intact || Verdict == TWholeVerdict::NoCrc; }
};
// Reads the part of `file` the stored CRC covers; `progress` follows the bytes read.
TWholeCheck CheckWhole(const String& file, const TMP3WrapInfo& info,
                       const TSplitProgress& progress);

// One entry of a wrapped file as a split writes it.
struct TSplitPiece {
  int Position = 0;  // 1-based, as list shows it
  TMP3FileRecord Entry;
  String Leaf;           // the stored name's last component
  String Target;         // the folder, then the name the entry is written under
  bool Renamed = false;  // the leaf is not usable here: the target has another name
  bool Outside = false;  // the entry's bytes do not all lie in the file: not written
};
// Every entry's piece, in the index's order. Every entry claims its name, written or
// not, so that an entry gets the same name whichever others are written with it.
std::vector<TSplitPiece> PlanSplit(const TMP3WrapInfo& info, const String& folder,
                                   int64_t fileSize);

// Written; Failed: this piece is not written, the next ones may be; Stopped: the folder
// takes no file or no bytes (a full disk, no permission), so no later piece can be
// written either; Cancelled: asked to stop, the piece under way removed.
enum class TPieceOutcome { Written, Failed, Stopped, Cancelled };
enum class TPieceStep {
  None,
  Exists,      // the target is taken and not to be replaced
  IsSource,    // the target is the file being split, under any of its names
  CreateTemp,  // no file can be made in the folder
  Read,        // the wrapped file could not be read
  Write,       // writing or renaming the piece failed
};
struct TPieceResult {
  TPieceOutcome Outcome = TPieceOutcome::Written;
  TPieceStep Step = TPieceStep::None;
  std::string Reason;  // the system's words, when it gave any
};

// Writes `pieces` (none Outside) from `input`, the wrapped file `file` open for reading,
// into their targets in `folder` (as planned), in order; an existing target is replaced only when
// `force`, and never the file being split. `progress` follows the bytes written of all pieces;
// `done` hears each piece's result. Stops after a Stopped or Cancelled piece, whose
// result is the one returned; else Failed when any piece failed.
TPieceOutcome WritePieces(TFileStream& input, const String& file, const String& folder,
                          std::span<const TSplitPiece> pieces, bool force,
                          const TSplitProgress& progress,
                          const std::function<void(const TSplitPiece&, const TPieceResult&)>& done);

// The split component, for a front end with a message loop: a look at a wrapped file
// (its entries' audio and tags, then its check) or a split, each on a worker thread.
// The events arrive on the thread that created the component, through that thread's
// event queue, in the order the worker raised them; the worker never waits for them.
// Every method is called on that thread.
class TMP3Splitter {
 public:
  struct TEvents {
    std::function<void(int index, const TEntryContents& contents)> EntryRead;
    std::function<void(const TWholeCheck& check)> Checked;  // ends a look
    std::function<void(uint64_t done, uint64_t total)> Progress;
    std::function<void(const TSplitPiece& piece, const TPieceResult& result)> PieceDone;
    // Ends a split. Stopped with a Reason and no piece: the folder could not be made
    // or the file could not be opened.
    std::function<void(TPieceOutcome outcome, const std::string& reason)> SplitDone;
  };

  TMP3Splitter();
  // Cancels a running task and waits for its end; its undelivered events are dropped.
  ~TMP3Splitter();
  TMP3Splitter(const TMP3Splitter&) = delete;
  TMP3Splitter& operator=(const TMP3Splitter&) = delete;

  // Taken by the next task.
  void SetEvents(TEvents events) { FEvents = std::move(events); }
  // Each waits for an earlier task (which never waits for this thread) and drops its
  // undelivered events. `info` is copied.
  void Inspect(const String& file, const TMP3WrapInfo& info);
  // Writes every entry that lies wholly in the file into `folder`, made when missing;
  // no existing file is replaced.
  void Split(const String& file, const TMP3WrapInfo& info, const String& folder);
  // Asks a running task to stop after its current block.
  void Terminate();

 private:
  class TWorker;
  struct Channel;  // lets queued events find out that their task is over
  // Runs `body` on a new worker; `failed` reports its end when it raised instead.
  void Start(std::function<void(TWorker&)> body, std::function<void(TWorker&)> failed);

  TEvents FEvents;
  std::shared_ptr<TEventQueue> FQueue;
  std::shared_ptr<Channel> FChannel;
  std::unique_ptr<TWorker> FWorker;
};

}  // namespace quillop
