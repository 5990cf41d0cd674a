// Stop requests on POSIX: SIGINT, SIGTERM and SIGHUP are taken by polling, from
// whichever thread polls, and end no thread.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/Console.h"

namespace quillop {
namespace {

TEST(InterruptTest, StopRequestSentToTheProcessIsTakenByAPollOnAnotherThread) {
  InstallInterruptHandler();
  EXPECT_EQ(InterruptSignal(), 0);
  std::atomic<bool> seen{false};
  std::thread poller([&] {
    // Started after the install: had the signal not stayed blocked here too, the
    // kernel could hand it to this thread and end the process.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!seen && std::chrono::steady_clock::now() < deadline) {
      seen = InterruptRequested();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
  poller.join();
  EXPECT_TRUE(seen);
  EXPECT_TRUE(InterruptRequested());      // a request stays made
  EXPECT_EQ(InterruptSignal(), SIGTERM);  // which one, for the tool's exit status
}

}  // namespace
}  // namespace quillop
