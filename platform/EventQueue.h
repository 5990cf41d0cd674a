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

  // Any thread. Appends a call; wakes the owner when the queue was empty. An
  // urgent call (a join's completion) also ends the owner's gathering of a batch,
  // so that the last call of a run is not held back for BatchInterval.
  void Post(Call call, bool urgent = false);
  // Owner's thread: runs every call queued so far, in order. Returns how many ran.
  size_t ProcessPending();
  // Owner's thread: runs queued calls in order until `deadline` has passed, so that a
  // window's thread never spends long on a flood of calls. The calls not run stay
  // queued ahead of anything posted later; no wake-up announces them, so the owner
  // comes back for them by itself (a timer). Returns true when the queue was emptied.
  bool ProcessUntil(std::chrono::steady_clock::time_point deadline);
  // Owner's thread: waits up to timeout for a call, then runs all queued ones.
  // The plain pump of tests and the command-line tool. Returns how many ran.
  // After a batch it lets the next one gather for BatchInterval, so that a
  // worker posting a call per 8 KiB chunk does not wake this thread per call.
  size_t WaitAndProcess(std::chrono::milliseconds timeout);
  static constexpr std::chrono::milliseconds BatchInterval{1};
  // Owner's thread: a window's wake-up, called from the posting thread whenever
  // a call lands in an empty queue. At most one wake-up is outstanding per batch.
  void SetWakeup(std::function<void()> wakeup);

 private:
  // Runs the calls queued so far, stopping once `stop` says so; requeues the rest.
  template <typename Stop>
  size_t Run(Stop stop);
  void Requeue(std::deque<Call>& rest);

  std::mutex FLock;
  std::condition_variable FArrived;
  std::deque<Call> FCalls;
  std::function<void()> FWakeup;
  bool FGathering = false;  // the owner lets a batch gather: only urgent calls wake it
  bool FUrgent = false;     // an urgent call is queued
  std::chrono::steady_clock::time_point FNextBatch{};  // owner's thread only
};

}  // namespace quillop
