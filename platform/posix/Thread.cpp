// TThread over POSIX threads.
#include "platform/Thread.h"

#include <pthread.h>

#include <mutex>
#include <system_error>

#include "platform/UniqueHandle.h"

namespace quillop {

namespace {

// glibc's pthread_t is a pointer in disguise: zero never names a thread.
struct TJoinableThreadTraits {
  using Type = pthread_t;
  static Type Invalid() { return Type{}; }
  static void Close(Type thread) { ::pthread_join(thread, nullptr); }
};

}  // namespace

struct TThread::Impl {
  std::mutex Lock;  // Start and WaitFor from more than one thread stay safe
  bool Started = false;
  TUniqueHandle<TJoinableThreadTraits> Thread;  // closing it joins

  static void* Trampoline(void* self) {
    try {
      static_cast<TThread*>(self)->Execute();
    } catch (...) {
      // A body reports through its own state; nothing may escape a thread.
    }
    return nullptr;
  }
};

TThread::TThread() : FImpl(std::make_unique<Impl>()) {}

TThread::~TThread() { WaitFor(); }

void TThread::Start() {
  std::lock_guard<std::mutex> lock(FImpl->Lock);
  if (FImpl->Started) return;
  pthread_t thread;
  const int error = ::pthread_create(&thread, nullptr, Impl::Trampoline, this);
  if (error != 0) throw std::system_error(error, std::generic_category(), "cannot start thread");
  FImpl->Thread.Reset(thread);
  FImpl->Started = true;
}

void TThread::WaitFor() {
  std::lock_guard<std::mutex> lock(FImpl->Lock);
  FImpl->Thread.Reset();
}

}  // namespace quillop
