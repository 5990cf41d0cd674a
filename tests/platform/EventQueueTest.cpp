/*
 * Tests a queue of posted calls. Post appends a call and runs the wake-up callback only when the
 * queue was empty. ProcessPending runs the calls present when it starts and returns how many ran.
 * ProcessUntil stops at a deadline. WaitAndProcess first waits up to a timeout for a call. Each
 * thread gets its own queue from ForCurrentThread, and other threads may post into it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/EventQueue.h"

namespace quillop {
namespace {

using std::chrono::milliseconds;

TEST(EventQueueTest, RunsCallsInOrderAndWakesOncePerEmptyQueue) {
  TEventQueue queue;
  int wakeups = 0;
  queue.SetWakeup([&] { ++wakeups; });
  std::vector<int> ran;
  for (int i = 0; i < 3; ++i) queue.Post([&ran, i] { ran.push_back(i); });
  // Only the first of the three posts found the queue empty, so the wake-up ran once, not three
  // times.
  EXPECT_EQ(wakeups, 1);
  EXPECT_EQ(queue.ProcessPending(), 3u);
  EXPECT_EQ(ran, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(queue.ProcessPending(), 0u);
  queue.Post([&ran] { ran.push_back(3); });
  queue.Post([&ran] { ran.push_back(4); });
  // The queue was drained just before, so post 3 found it empty and woke it, and post 4 did not: 1
  // + 1 = 2.
  EXPECT_EQ(wakeups, 2);
  // Calls are already queued, so even a zero timeout runs them rather than returning 0.
  EXPECT_EQ(queue.WaitAndProcess(milliseconds(0)), 2u);
  EXPECT_EQ(ran, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST(EventQueueTest, CallsPostedWhileRunningGoToTheNextBatch) {
  TEventQueue queue;
  std::vector<int> ran;
  queue.Post([&] {
    ran.push_back(1);
    queue.Post([&] { ran.push_back(3); });
  });
  queue.Post([&] { ran.push_back(2); });
  // The call posted from inside call 1 is not in the batch taken at the start. This pass returns 2
  // (calls 1 and 2), and the next one returns 1.
  EXPECT_EQ(queue.ProcessPending(), 2u);
  EXPECT_EQ(queue.ProcessPending(), 1u);
  EXPECT_EQ(ran, (std::vector<int>{1, 2, 3}));
}

TEST(EventQueueTest, AThrowingCallKeepsTheRestQueued) {
  TEventQueue queue;
  std::vector<int> ran;
  queue.Post([&] { ran.push_back(1); });
  queue.Post([] { throw std::runtime_error("handler failed"); });
  queue.Post([&] { ran.push_back(2); });
  queue.Post([&] { ran.push_back(3); });
  // The throw leaves ProcessPending after call 1 ran. Calls 2 and 3 stay queued ahead of 4, and
  // the thrown call is not run again, so the next pass counts 3.
  EXPECT_THROW(queue.ProcessPending(), std::runtime_error);
  queue.Post([&] { ran.push_back(4); });
  EXPECT_EQ(queue.ProcessPending(), 3u);
  EXPECT_EQ(ran, (std::vector<int>{1, 2, 3, 4}));
}

// A window's thread takes what fits in its time and comes back for the rest, which runs
// in order before anything posted later.
TEST(EventQueueTest, ProcessUntilLeavesWhatItHadNoTimeForQueuedInOrder) {
  TEventQueue queue;
  std::vector<int> ran;
  for (int i = 0; i < 100; ++i)
    queue.Post([&ran, i] {
      ran.push_back(i);
      std::this_thread::sleep_for(milliseconds(1));
    });
  // Each call sleeps 1 ms, so a 5 ms budget runs only a few of the 100. False reports that calls
  // were left queued.
  EXPECT_FALSE(queue.ProcessUntil(std::chrono::steady_clock::now() + milliseconds(5)));
  ASSERT_GT(ran.size(), 0u);
  EXPECT_LT(ran.size(), 100u) << "the budget was kept";
  // Posted behind the leftovers, call 100 must still run after 99, which gives the list 0..100 in
  // sequence.
  queue.Post([&ran] { ran.push_back(100); });
  EXPECT_TRUE(queue.ProcessUntil(std::chrono::steady_clock::now() + std::chrono::hours(1)));
  std::vector<int> expected(101);
  for (int i = 0; i <= 100; ++i) expected[i] = i;
  EXPECT_EQ(ran, expected);
}

TEST(EventQueueTest, WaitAndProcessTimesOutOnAnEmptyQueue) {
  TEventQueue queue;
  EXPECT_EQ(queue.WaitAndProcess(milliseconds(20)), 0u);
}

TEST(EventQueueTest, EachThreadHasItsOwnQueue) {
  const auto mine = TEventQueue::ForCurrentThread();
  EXPECT_EQ(TEventQueue::ForCurrentThread(), mine);
  std::shared_ptr<TEventQueue> other;
  // The same thread gets the same queue back, and a new thread gets a different one.
  std::thread([&] { other = TEventQueue::ForCurrentThread(); }).join();
  ASSERT_NE(other, nullptr);
  EXPECT_NE(other, mine);
}

// A worker posts while the owner drains: every call arrives, in order, and the
// wake-up fires only for posts into an empty queue.
TEST(EventQueueTest, ConcurrentPostsArriveInOrderAndNoneIsLost) {
  constexpr int kPosts = 100000;
  // The worker only posts; every call runs on this thread, so received needs no lock.
  const auto queue = TEventQueue::ForCurrentThread();
  std::atomic<int> wakeups{0};
  queue->SetWakeup([&] { wakeups.fetch_add(1); });
  std::vector<int> received;
  received.reserve(kPosts);
  std::atomic<bool> done{false};
  std::thread worker([&] {
    for (int i = 0; i < kPosts; ++i) queue->Post([&received, i] { received.push_back(i); });
    queue->Post([&] { done = true; });
  });
  size_t batches = 0;
  // done is set by the last call posted, which runs here, so the loop ends only after every
  // earlier call has run.
  while (!done) {
    if (queue->WaitAndProcess(milliseconds(1000)) > 0) ++batches;
  }
  worker.join();
  EXPECT_EQ(queue->ProcessPending(), 0u);
  // The thread's queue outlives this test, and its wake-up captures the local wakeups counter.
  queue->SetWakeup(nullptr);

  ASSERT_EQ(received.size(), static_cast<size_t>(kPosts));
  for (int i = 0; i < kPosts; ++i) ASSERT_EQ(received[i], i);
  EXPECT_GE(wakeups.load(), 1);
  // At most one wake-up per batch taken (plus one for a batch the owner took
  // between a post and its wake-up).
  EXPECT_LE(static_cast<size_t>(wakeups.load()), batches + 1);
}

}  // namespace
}  // namespace quillop
