// Delivery of calls to an owner's thread. A worker posts; the owner's thread runs
// the calls in the order posted. Posting never waits for the owner: the lock is
// held only to append or to take the whole queue. Each thread has its own queue.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace quillop {

class TEventQueue {
 public:
  using Call = std::function<void()>;

  // The calling thread's queue, made on first use.
  static std::shared_ptr<TEventQueue> ForCurrentThread();

  // Any thread. Appends a call; wakes the owner when the queue was empty.
  void Post(Call call);
  // Owner's thread: runs every call queued so far, in order. Returns how many ran.
  size_t ProcessPending();
  // Owner's thread: waits up to timeout for a call, then runs all queued ones.
  // The plain pump of tests and the command-line tool. Returns how many ran.
  size_t WaitAndProcess(std::chrono::milliseconds timeout);
  // Owner's thread: a window's wake-up, called from the posting thread whenever
  // a call lands in an empty queue. At most one wake-up is outstanding per batch.
  void SetWakeup(std::function<void()> wakeup);

 private:
  std::mutex FLock;
  std::condition_variable FArrived;
  std::deque<Call> FCalls;
  std::function<void()> FWakeup;
};

}  // namespace quillop
