#include "platform/EventQueue.h"

#include <algorithm>
#include <utility>

namespace quillop {

std::shared_ptr<TEventQueue> TEventQueue::ForCurrentThread() {
  thread_local const std::shared_ptr<TEventQueue> queue = std::make_shared<TEventQueue>();
  return queue;
}

void TEventQueue::Post(Call call, bool urgent) {
  std::function<void()> wakeup;
  bool notify;
  {
    std::lock_guard<std::mutex> lock(FLock);
    const bool wasEmpty = FCalls.empty();
    FCalls.push_back(std::move(call));
    if (wasEmpty) wakeup = FWakeup;
    FUrgent = FUrgent || urgent;
    notify = urgent || !FGathering;
  }
  if (notify) FArrived.notify_one();
  // Outside the lock: a wake-up may post or take the lock itself.
  if (wakeup) wakeup();
}

template <typename Stop>
size_t TEventQueue::Run(Stop stop) {
  std::deque<Call> batch;
  {
    std::lock_guard<std::mutex> lock(FLock);
    batch.swap(FCalls);
  }
  size_t ran = 0;
  while (!batch.empty()) {
    if (stop(ran)) break;
    Call call = std::move(batch.front());
    batch.pop_front();
    try {
      call();
    } catch (...) {
      Requeue(batch);
      throw;
    }
    ++ran;
  }
  Requeue(batch);
  return ran;
}

// Puts calls taken but not run back in front, ahead of anything posted meanwhile.
void TEventQueue::Requeue(std::deque<Call>& rest) {
  if (rest.empty()) return;
  std::lock_guard<std::mutex> lock(FLock);
  while (!rest.empty()) {
    FCalls.push_front(std::move(rest.back()));
    rest.pop_back();
  }
}

size_t TEventQueue::ProcessPending() {
  return Run([](size_t) { return false; });
}

bool TEventQueue::ProcessUntil(std::chrono::steady_clock::time_point deadline) {
  // The clock is read every few calls only: a progress call costs less than reading it.
  Run([deadline](size_t ran) {
    return ran % 16 == 0 && ran > 0 && std::chrono::steady_clock::now() >= deadline;
  });
  std::lock_guard<std::mutex> lock(FLock);
  return FCalls.empty();
}

size_t TEventQueue::WaitAndProcess(std::chrono::milliseconds timeout) {
  // Not waiting on FArrived meanwhile, this thread costs posters nothing: calls
  // queue up and are taken together. None is dropped or reordered.
  const auto now = std::chrono::steady_clock::now();
  {
    std::unique_lock<std::mutex> lock(FLock);
    if (now < FNextBatch) {
      FGathering = true;
      FArrived.wait_until(lock, std::min(FNextBatch, now + timeout), [this] { return FUrgent; });
      FGathering = false;
    }
    FArrived.wait_for(lock, timeout, [this] { return !FCalls.empty(); });
    FUrgent = false;  // whatever is queued now runs in this batch
  }
  const auto taken = std::chrono::steady_clock::now();
  const size_t ran = ProcessPending();
  FNextBatch = ran > 0 ? taken + BatchInterval : std::chrono::steady_clock::time_point{};
  return ran;
}

void TEventQueue::SetWakeup(std::function<void()> wakeup) {
  std::lock_guard<std::mutex> lock(FLock);
  FWakeup = std::move(wakeup);
}

}  // namespace quillop
