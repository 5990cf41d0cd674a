// TThread over Win32 threads.
#include "platform/Thread.h"

#include <process.h>
#include <windows.h>

#include <mutex>
#include <system_error>

#include "platform/UniqueHandle.h"
#include "platform/win32/Handles.h"

namespace quillop {

struct TThread::Impl {
  std::mutex Lock;  // Start and WaitFor from more than one thread stay safe
  bool Started = false;
  TUniqueHandle<TPlainHandleTraits> Thread;

  static unsigned __stdcall Trampoline(void* self) {
    try {
      static_cast<TThread*>(self)->Execute();
    } catch (...) {
      // A body reports through its own state; nothing may escape a thread.
    }
    return 0;
  }
};

TThread::TThread() : FImpl(std::make_unique<Impl>()) {}

TThread::~TThread() { WaitFor(); }

void TThread::Start() {
  std::lock_guard<std::mutex> lock(FImpl->Lock);
  if (FImpl->Started) return;
  const uintptr_t thread = ::_beginthreadex(nullptr, 0, Impl::Trampoline, this, 0, nullptr);
  if (thread == 0) throw std::system_error(errno, std::generic_category(), "cannot start thread");
  FImpl->Thread.Reset(reinterpret_cast<HANDLE>(thread));
  FImpl->Started = true;
}

void TThread::WaitFor() {
  std::lock_guard<std::mutex> lock(FImpl->Lock);
  if (!FImpl->Thread) return;
  ::WaitForSingleObject(FImpl->Thread.Get(), INFINITE);
  FImpl->Thread.Reset();
}

}  // namespace quillop
