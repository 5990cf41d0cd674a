// A thread object in the manner of the engine's worker: created suspended, started
// once, asked to stop through Terminate/Terminated, waited for by its owner and
// released by it (never freed by itself). Start, Terminate and WaitFor are called
// from the owner's thread; Terminated from the thread itself.
#pragma once

#include <atomic>
#include <memory>

namespace quillop {

class TObject {
 public:
  virtual ~TObject() = default;
};

class TThread : public TObject {
 public:
  TThread();  // always suspended: Execute is virtual, so it cannot start from here
  // Joins a started thread. A derived class must call WaitFor() in its own
  // destructor, before its members go away.
  ~TThread() override;
  TThread(const TThread&) = delete;
  TThread& operator=(const TThread&) = delete;

  void Start();  // starts the body; at most once
  void Terminate() { FTerminated.store(true, std::memory_order_release); }
  bool Terminated() const { return FTerminated.load(std::memory_order_acquire); }
  void WaitFor();  // returns once the body has ended (at once when never started)

 protected:
  // The body. An exception escaping it is swallowed by the platform: a thread
  // body must report through its own state.
  virtual void Execute() = 0;

 private:
  struct Impl;
  std::unique_ptr<Impl> FImpl;
  std::atomic<bool> FTerminated{false};
};

}  // namespace quillop
