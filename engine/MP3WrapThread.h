// The join worker: one join on a thread of its own, into a temporary file that
// replaces the destination only when everything succeeded. The owner's thread
// sets the job and handlers before Start, may Terminate at any time, and reads the
// outcome once Completed is true. Handlers run on the worker's thread; the join
// component forwards them to its owner's thread.
#pragma once

#include <atomic>
#include <memory>
#include <string_view>

#include "engine/Types.h"
#include "format/Wrap.h"
#include "platform/Stream.h"
#include "platform/Strings.h"
#include "platform/Thread.h"

namespace quillop {

extern const std::u16string_view TempNameAlphabet;
// folder, then count characters drawn from TempNameAlphabet, then ".mp3".
String MakeTempFileName(const String& folder, int count);
// Creates a new, empty file named by MakeTempFileName(folder, 16), open for reading
// and writing. A name that is taken is never reused: another is drawn. Sets name
// only once the file exists; raises EFCreateError when no file can be made.
std::unique_ptr<TFileStream> CreateTempFile(const String& folder, String& name);

class TMP3WrapperThread : public TThread {
 public:
  explicit TMP3WrapperThread(bool CreateSuspended = true);
  ~TMP3WrapperThread() override;

  // Stores the job; does not start the thread. FileList is kept by reference and
  // must not change until the run has completed.
  int Wrap(const String& DestFileName, const TStringList& FileList);

  void SetOnProgress(TWrapProgressEvent handler) { FOnProgress = std::move(handler); }
  void SetOnWrapComplete(TNotifyEvent handler) { FOnWrapComplete = std::move(handler); }
  const TWrapProgressEvent& OnProgress() const { return FOnProgress; }
  const TNotifyEvent& OnWrapComplete() const { return FOnWrapComplete; }

  // Final once Completed is true.
  uint32_t CompletedStatus() const { return FCompletedStatus.load(std::memory_order_acquire); }
  bool Completed() const { return FCompleted.load(std::memory_order_acquire); }
  const String& ProblemFile() const { return FProblemFile; }

 protected:
  void Execute() override;

 private:
  class Run;  // the working state of one Execute
  friend class Run;

  String ResultFile;
  const TStringList* SourceFiles = nullptr;
  ID3Array ID3{};
  TWrapProgressEvent FOnProgress;
  TNotifyEvent FOnWrapComplete;
  std::atomic<uint32_t> FCompletedStatus{StatusOk};  // also read while the join runs
  String FProblemFile;
  std::atomic<bool> FCompleted{true};
};

}  // namespace quillop
