#include "engine/MP3Wrapper.h"

#include <utility>

namespace quillop {

// Shared by one join's queued events and the component. The component clears
// `alive` when it goes or starts the next join; events still queued then find it
// cleared and do nothing: they would name a released worker, and their completion
// would be taken for the new join's. Both happen on the owner's thread, so a
// plain flag suffices.
struct TMP3Wrapper::Channel {
  bool alive = true;
};

TMP3Wrapper::TMP3Wrapper()
    : FQueue(TEventQueue::ForCurrentThread()), FChannel(std::make_shared<Channel>()) {}

TMP3Wrapper::~TMP3Wrapper() {
  FChannel->alive = false;
  if (WrapThread) {
    WrapThread->Terminate();
    WrapThread->WaitFor();
    WrapThread.reset();
  }
}

int TMP3Wrapper::Wrap(const String& DestFileName, const TStringList& FileList) {
  if (WrapThread) {
    WrapThread->WaitFor();  // the worker never waits for us, so this ends
    WrapThread.reset();
  }
  FChannel->alive = false;
  FChannel = std::make_shared<Channel>();
  auto worker = std::make_unique<TMP3WrapperThread>(true);

  // The handlers are copied now: a later change of the component's handlers does
  // not reach a running worker. Each event is queued with its values and the
  // worker goes on without waiting.
  struct Handlers {
    std::shared_ptr<Channel> channel;
    TWrapProgressEvent progress;
    TNotifyEvent complete;
    TNotifyEvent waiting;
  };
  auto handlers = std::make_shared<const Handlers>(
      Handlers{FChannel, FOnProgress, FOnWrapComplete, FOnWaiting});
  if (handlers->progress)
    worker->SetOnProgress(
        [queue = FQueue, handlers](TObject* sender, uint32_t pos, uint32_t max, uint16_t opCode) {
          queue->Post([handlers, sender, pos, max, opCode] {
            if (handlers->channel->alive) handlers->progress(sender, pos, max, opCode);
          });
        });
  if (handlers->waiting)
    worker->SetOnWaiting([queue = FQueue, handlers](TObject* sender) {
      queue->Post([handlers, sender] {
        if (handlers->channel->alive) handlers->waiting(sender);
      });
    });
  if (handlers->complete)
    worker->SetOnWrapComplete([queue = FQueue, handlers](TObject* sender) {
      queue->Post(
          [handlers, sender] {
            if (handlers->channel->alive) handlers->complete(sender);
          },
          /*urgent=*/true);
    });

  worker->Wrap(DestFileName, FileList);
  worker->SetOpenedSources(std::exchange(FOpenedSources, {}));
  worker->SetStoredNames(std::exchange(FStoredNames, {}));
  WrapThread = std::move(worker);
  WrapThread->Start();
  return 0;
}

void TMP3Wrapper::Terminate() {
  if (WrapThread) WrapThread->Terminate();
}

uint32_t TMP3Wrapper::CompletedStatus() const {
  return WrapThread ? WrapThread->CompletedStatus() : StatusOk;
}

bool TMP3Wrapper::Completed() const { return WrapThread ? WrapThread->Completed() : true; }

String TMP3Wrapper::ProblemFile() const {
  // The worker writes it until it completes; before that there is nothing to show.
  return WrapThread && WrapThread->Completed() ? WrapThread->ProblemFile() : String();
}

TFailure TMP3Wrapper::Failure() const {
  return WrapThread && WrapThread->Completed() ? WrapThread->Failure() : TFailure();
}

String TMP3Wrapper::GetErrorString(uint32_t ErrorCode) {
  switch (ErrorCode) {
    case StatusOk:
      return u"";
    case StatusBadCrc:
      return u"Bad CRC. File might be damaged.";
    case StatusFileEmpty:
      return u"File is empty.";
    case StatusCannotRewrite:
      return u"Cannot rewrite destination file.";
    case StatusFileTooLarge:
      return u"The result would be 4 GB or larger.";
    case StatusTooManyFiles:
      return u"";
    case StatusVersionTooNew:
      return u"This version of Quillop is too old for this file.";
    case StatusNotWrapped:
      return u"";
    case StatusCancelled:
      return u"Process cancelled by user.";
    case StatusAlreadyLaunched:
      return u"Wrapping is already launched.";
    case StatusUnexpected:
      return u"Unexpected error";
    default:
      return u"Unknown Error";
  }
}

}  // namespace quillop
