// The join component: what a front end talks to. One call starts a join in the
// background; progress and completion arrive on the thread that created the
// component, through that thread's event queue, in the order the worker raised
// them. Every method is called on that thread.
#pragma once

#include <memory>
#include <vector>

#include "engine/MP3WrapThread.h"
#include "engine/Types.h"
#include "platform/EventQueue.h"

namespace quillop {

class TMP3Wrapper {
 public:
  TMP3Wrapper();
  // Cancels a running join, waits for its end; its undelivered events are dropped.
  ~TMP3Wrapper();
  TMP3Wrapper(const TMP3Wrapper&) = delete;
  TMP3Wrapper& operator=(const TMP3Wrapper&) = delete;

  // Waits for and releases an earlier worker, whose undelivered events are then
  // dropped, and starts a new one. FileList is kept by reference and must not
  // change until the completion event. Returns 0.
  int Wrap(const String& DestFileName, const TStringList& FileList);
  // Sources the caller has opened for reading already, in FileList's order (null
  // where not), for the next Wrap to read instead of opening them again.
  void SetOpenedSources(std::vector<std::unique_ptr<TFileStream>> opened) {
    FOpenedSources = std::move(opened);
  }
  // The names the index records for the sources, in FileList's order, for the next
  // Wrap (empty: their paths as given, as the window records them).
  void SetStoredNames(TStringList names) { FStoredNames = std::move(names); }
  // Asks a running join to stop after its current chunk (StatusCancelled).
  void Terminate();
  // The user-facing message for a status.
  static String GetErrorString(uint32_t ErrorCode);

  void SetOnProgress(TWrapProgressEvent handler) { FOnProgress = std::move(handler); }
  void SetOnWrapComplete(TNotifyEvent handler) { FOnWrapComplete = std::move(handler); }
  // Once per join that has waited about half a second for another join into the
  // same destination (TMP3WrapperThread::SetOnWaiting); it can be cancelled meanwhile.
  void SetOnWaiting(TNotifyEvent handler) { FOnWaiting = std::move(handler); }

  uint32_t CompletedStatus() const;
  bool Completed() const;
  String ProblemFile() const;
  // Why the last join failed, beyond its status (empty while a join runs).
  TFailure Failure() const;

 private:
  struct Channel;  // lets queued events find out that the component is gone
  std::unique_ptr<TMP3WrapperThread> WrapThread;
  std::vector<std::unique_ptr<TFileStream>> FOpenedSources;
  TStringList FStoredNames;
  TWrapProgressEvent FOnProgress;
  TNotifyEvent FOnWrapComplete;
  TNotifyEvent FOnWaiting;
  std::shared_ptr<TEventQueue> FQueue;
  std::shared_ptr<Channel> FChannel;
};

}  // namespace quillop
