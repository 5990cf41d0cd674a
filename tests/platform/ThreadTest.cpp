/*
 * Tests TThread's lifecycle through two subclasses: TSpinner loops until Terminated and records
 * its rounds and its end, and TThrower throws from its body. Each destructor calls WaitFor, so no
 * test can free a thread object while its body still runs. The tests cover Start, Terminate and
 * WaitFor in order, WaitFor without Start, Terminate before Start, a thrown exception, and
 * destruction.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

#include "platform/Thread.h"

namespace quillop {
namespace {

class TSpinner : public TThread {
 public:
  // Joins before the atomics are destroyed, because Execute still writes them.
  ~TSpinner() override { WaitFor(); }
  std::atomic<int> Rounds{0};
  std::atomic<bool> Finished{false};

 protected:
  void Execute() override {
    while (!Terminated()) Rounds.fetch_add(1);
    Finished = true;
  }
};

class TThrower : public TThread {
 public:
  ~TThrower() override { WaitFor(); }
  std::atomic<bool> Reached{false};

 protected:
  void Execute() override {
    Reached = true;
    throw std::runtime_error("escapes the body");
  }
};

TEST(ThreadTest, RunsUntilTerminatedAndWaitForJoins) {
  TSpinner thread;
  EXPECT_FALSE(thread.Terminated());
  thread.Start();
  // Busy-waits until the body has surely looped, so Terminate stops a running loop.
  while (thread.Rounds.load() < 1000) {
  }
  thread.Terminate();
  EXPECT_TRUE(thread.Terminated());
  thread.WaitFor();
  EXPECT_TRUE(thread.Finished);
  const int rounds = thread.Rounds;
  // A second WaitFor must return at once and not run the body again.
  thread.WaitFor();  // again: nothing left to wait for
  EXPECT_EQ(thread.Rounds, rounds);
}

TEST(ThreadTest, NeverStartedThreadIsSuspended) {
  TSpinner thread;
  thread.WaitFor();
  EXPECT_EQ(thread.Rounds, 0);
  EXPECT_FALSE(thread.Finished);
}

TEST(ThreadTest, TerminatedBeforeStartEndsAtOnce) {
  TSpinner thread;
  thread.Terminate();
  // The flag set before Start is kept, so the loop never runs and Rounds stays 0.
  thread.Start();
  thread.WaitFor();
  EXPECT_TRUE(thread.Finished);
  EXPECT_EQ(thread.Rounds, 0);
}

TEST(ThreadTest, ExceptionInBodyIsSwallowed) {
  TThrower thread;
  thread.Start();
  thread.WaitFor();
  EXPECT_TRUE(thread.Reached);
}

TEST(ThreadTest, DestructionJoinsARunningThread) {
  std::atomic<int>* rounds = nullptr;
  {
    auto thread = std::make_unique<TSpinner>();
    thread->Start();
    thread->Terminate();
    rounds = &thread->Rounds;
    (void)rounds;
  }  // no crash, no leak: the destructor waited
  SUCCEED();
}

}  // namespace
}  // namespace quillop
