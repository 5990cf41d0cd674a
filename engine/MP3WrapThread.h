// The join worker: one join on a thread of its own, into a temporary file that
// replaces the destination only when everything succeeded. Joins into one
// destination take turns (TDestinationLock), so that a join onto a destination
// that another join is writing waits for it and then extends its result; joins
// into other files go ahead at once. The owner's thread
// sets the job and handlers before Start, may Terminate at any time, and reads the
// outcome once Completed is true. Handlers run on the worker's thread; the join
// component forwards them to its owner's thread.
#pragma once

#include <atomic>
#include <memory>
#include <vector>

#include "engine/Types.h"
#include "format/Wrap.h"
#include "platform/Stream.h"
#include "platform/Strings.h"
#include "platform/Thread.h"

namespace quillop {

class TMP3WrapperThread : public TThread {
 public:
  explicit TMP3WrapperThread(bool CreateSuspended = true);
  ~TMP3WrapperThread() override;

  // Stores the job; does not start the thread. FileList is kept by reference and
  // must not change until the run has completed.
  int Wrap(const String& DestFileName, const TStringList& FileList);
  // Sources that the caller has opened for reading already, in FileList's order
  // (empty or null where not): the run reads those instead of opening the files
  // again, and closes them. Taken by the next run only.
  void SetOpenedSources(std::vector<std::unique_ptr<TFileStream>> opened) {
    OpenedSources = std::move(opened);
  }
  // The names the index records for the sources, in FileList's order, in place of
  // their paths (empty: the paths, as given).
  void SetStoredNames(TStringList names) { StoredNames = std::move(names); }

  void SetOnProgress(TWrapProgressEvent handler) { FOnProgress = std::move(handler); }
  void SetOnWrapComplete(TNotifyEvent handler) { FOnWrapComplete = std::move(handler); }
  // Raised once when the join has waited TDestinationLock::NoticeAfter for another
  // join into the same destination; it goes on waiting until that one ends or
  // Terminate is called (StatusCancelled).
  void SetOnWaiting(TNotifyEvent handler) { FOnWaiting = std::move(handler); }
  const TWrapProgressEvent& OnProgress() const { return FOnProgress; }
  const TNotifyEvent& OnWrapComplete() const { return FOnWrapComplete; }
  const TNotifyEvent& OnWaiting() const { return FOnWaiting; }

  // Final once Completed is true.
  uint32_t CompletedStatus() const { return FCompletedStatus.load(std::memory_order_acquire); }
  bool Completed() const { return FCompleted.load(std::memory_order_acquire); }
  const String& ProblemFile() const { return FProblemFile; }
  // Why the join failed, in more words than the status; final once Completed is true.
  const TFailure& Failure() const { return FFailure; }

 protected:
  void Execute() override;

 private:
  class Run;  // the working state of one Execute
  friend class Run;

  String ResultFile;
  const TStringList* SourceFiles = nullptr;
  std::vector<std::unique_ptr<TFileStream>> OpenedSources;
  TStringList StoredNames;
  ID3Array ID3{};
  TWrapProgressEvent FOnProgress;
  TNotifyEvent FOnWrapComplete;
  TNotifyEvent FOnWaiting;
  std::atomic<uint32_t> FCompletedStatus{StatusOk};  // also read while the join runs
  String FProblemFile;
  TFailure FFailure;
  std::atomic<bool> FCompleted{true};
};

}  // namespace quillop
