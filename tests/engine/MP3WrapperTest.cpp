/*
 * Tests TMP3Wrapper, which runs a join off the calling thread and delivers progress, waiting and
 * completion events back to the thread that owns it. The fixture's handlers record each event and
 * check that it runs on the owner's thread; each test calls Wrap and then pumps that thread's
 * event queue until the expected number of completions has arrived. Covered are the status
 * messages, event order, joins run back to back, handlers fixed at start, waiting on a destination
 * held elsewhere, and destruction in the middle of a join.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <thread>

#include "EngineFixture.h"
#include "engine/MP3Wrapper.h"
#include "platform/Folder.h"

namespace quillop {
namespace {

using namespace std::chrono_literals;
using testing::Event;
using testing::Pattern;

class MP3WrapperTest : public testing::EngineTest {
 protected:
  // Hands events to the handlers below, recording on which thread they ran.
  void Listen(TMP3Wrapper& wrapper) {
    // Records pos, max and op in arrival order for the order and total checks.
    wrapper.SetOnProgress([this](TObject*, uint32_t pos, uint32_t max, uint16_t op) {
      EXPECT_EQ(std::this_thread::get_id(), owner);
      events.push_back({pos, max, op});
    });
    // Completed() must already hold when the handler runs; an empty Event marks the completion,
    // and the count lets PumpUntil wait for the nth join.
    wrapper.SetOnWrapComplete([this, &wrapper](TObject*) {
      EXPECT_EQ(std::this_thread::get_id(), owner);
      EXPECT_TRUE(wrapper.Completed());
      events.push_back({});
      ++completions;
    });
    wrapper.SetOnWaiting([this](TObject*) {
      EXPECT_EQ(std::this_thread::get_id(), owner);
      // Records the notice first, then runs the test's hook, which may cancel the join or release
      // the lock it waits on.
      events.push_back(Waited);
      if (onWaiting) onWaiting();
    });
  }
  // The op value is only a marker that keeps the notice apart from progress events and the empty
  // completion event.
  static constexpr Event Waited{0, 0, 0xFFFF};  // the waiting notice, among the events
  // The owner's pump: runs queued events until `done` holds (or a generous deadline).
  void PumpUntil(const std::function<bool()>& done) {
    // The deadline makes a hung join fail the ASSERT instead of hanging; each 100 ms wait returns
    // to recheck `done`.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!done() && std::chrono::steady_clock::now() < deadline)
      TEventQueue::ForCurrentThread()->WaitAndProcess(100ms);
    ASSERT_TRUE(done());
  }

  // Captured when the fixture is built, on the test's own thread.
  std::thread::id owner = std::this_thread::get_id();
  std::vector<Event> events;
  int completions = 0;
  std::function<void()> onWaiting;
};

TEST_F(MP3WrapperTest, OutcomeBeforeAnyJoinAndMessages) {
  TMP3Wrapper wrapper;
  EXPECT_EQ(wrapper.CompletedStatus(), StatusOk);
  EXPECT_TRUE(wrapper.Completed());
  EXPECT_EQ(wrapper.ProblemFile(), u"");
  struct Case {
    uint32_t status;
    const char16_t* text;
  } cases[] = {{StatusOk, u""},
               {StatusBadCrc, u"Bad CRC. File might be damaged."},
               {StatusFileEmpty, u"File is empty."},
               {StatusCannotRewrite, u"Cannot rewrite destination file."},
               {StatusTooManyFiles, u""},
               {StatusVersionTooNew, u"This version of Quillop is too old for this file."},
               {StatusNotWrapped, u""},
               {StatusCancelled, u"Process cancelled by user."},
               {StatusAlreadyLaunched, u"Wrapping is already launched."},
               {StatusUnexpected, u"Unexpected error"},
               {1, u"Unknown Error"}};
  // Several statuses map to empty text, and an unlisted code such as 1 gives "Unknown Error".
  for (const auto& c : cases) EXPECT_EQ(TMP3Wrapper::GetErrorString(c.status), c.text) << c.status;
  EXPECT_NE(TMP3Wrapper::GetErrorString(StatusFileTooLarge), u"Unknown Error");
}

TEST_F(MP3WrapperTest, DeliversEveryEventOnTheOwnersThreadInOrder) {
  TMP3Wrapper wrapper;
  Listen(wrapper);
  const TStringList sources = {Make("a.mp3", Pattern(100000, 1)), Make("b.mp3", Pattern(30000, 2))};
  wrapper.Wrap(Path("out.mp3"), sources);
  PumpUntil([&] { return completions == 1; });
  EXPECT_EQ(wrapper.CompletedStatus(), StatusOk);
  // Max is the total of both sources, 100000 + 30000 = 130000.
  ASSERT_EQ(events.size(), 13u + 4 + 1);  // 13 chunks of a, 4 of b, the completion
  uint32_t previous = 0;
  // Stops before the last event, the completion, which carries no position.
  for (size_t i = 0; i + 1 < events.size(); ++i) {
    EXPECT_GT(events[i].pos, previous);
    EXPECT_EQ(events[i].max, 130000u);
    previous = events[i].pos;
  }
  // The last progress position reaches the full total.
  EXPECT_EQ(previous, 130000u);
  EXPECT_EQ(events.back(), Event{});
}

TEST_F(MP3WrapperTest, TwoJoinsInARow) {
  TMP3Wrapper wrapper;
  Listen(wrapper);
  const TStringList sources = {Make("a.mp3", Pattern(1000, 1))};
  wrapper.Wrap(Path("plain.mp3"), sources);
  PumpUntil([&] { return completions == 1; });
  EXPECT_EQ(wrapper.CompletedStatus(), StatusOk);

  // The destination now exists but is not wrapped, so the second join fails with StatusNotWrapped
  // and names that file.
  Make("plain.mp3", Pattern(100, 5));  // now not a wrapped file
  wrapper.Wrap(Path("plain.mp3"), sources);
  PumpUntil([&] { return completions == 2; });
  EXPECT_EQ(wrapper.CompletedStatus(), StatusNotWrapped);
  EXPECT_EQ(wrapper.ProblemFile(), Path("plain.mp3"));
}

TEST_F(MP3WrapperTest, HandlersAreFixedWhenAJoinStarts) {
  TMP3Wrapper wrapper;
  Listen(wrapper);
  const TStringList sources = {Make("a.mp3", Pattern(1000, 1))};
  wrapper.Wrap(Path("out.mp3"), sources);
  bool lateHandlerRan = false;
  // Set after Wrap: the handler in place at Wrap still counts the completion, and this one never
  // runs.
  wrapper.SetOnWrapComplete([&](TObject*) { lateHandlerRan = true; });
  PumpUntil([&] { return completions == 1; });
  EXPECT_FALSE(lateHandlerRan);
}

// A join into one file, stopped while it holds its destination (here the test
// holds it): a join into another file of the folder goes ahead, and one into the
// same file waits, says so once after about half a second, and can be cancelled
// while waiting or goes on once the other lets go.
TEST_F(MP3WrapperTest, OnlyAJoinIntoTheSameFileWaitsAndSaysSo) {
  const TStringList sources = {Make("a.mp3", Pattern(20000, 1))};
  // Held in an optional so the waiting handler can release it with reset().
  std::optional<TDestinationLock> other(std::in_place);
  ASSERT_EQ(other->Acquire(Path("one.mp3"), [] { return false; }, {}),
            TDestinationLock::Result::Held);
  TMP3Wrapper wrapper;
  Listen(wrapper);
  wrapper.Wrap(Path("two.mp3"), sources);
  PumpUntil([&] { return completions == 1; });
  EXPECT_EQ(wrapper.CompletedStatus(), StatusOk);
  // A different destination in the same folder goes ahead without a waiting notice.
  EXPECT_EQ(std::count(events.begin(), events.end(), Waited), 0);

  events.clear();
  // Terminate is called from inside the waiting handler, so the join is cancelled before it copies
  // anything.
  onWaiting = [&] { wrapper.Terminate(); };
  const auto start = std::chrono::steady_clock::now();
  wrapper.Wrap(Path("one.mp3"), sources);
  PumpUntil([&] { return completions == 2; });
  // The notice comes only after NoticeAfter, so at least that much time has passed.
  EXPECT_GE(std::chrono::steady_clock::now() - start, TDestinationLock::NoticeAfter);
  EXPECT_EQ(wrapper.CompletedStatus(), StatusCancelled);
  // Only the notice and the completion arrive, and one.mp3 is never created.
  EXPECT_EQ(events, (std::vector<Event>{Waited, {}}));
  EXPECT_FALSE(std::filesystem::exists(dir / "one.mp3"));

  events.clear();
  // Releasing the lock from the notice lets the waiting join take the destination and go on.
  onWaiting = [&] { other.reset(); };
  wrapper.Wrap(Path("one.mp3"), sources);
  PumpUntil([&] { return completions == 3; });
  EXPECT_EQ(wrapper.CompletedStatus(), StatusOk);
  ASSERT_EQ(events.size(), 2u + 3);  // three chunks between the notice and the completion
  EXPECT_EQ(events.front(), Waited);
  EXPECT_EQ(events.back(), Event{});
  // Stored gives the name the entry is kept under inside the wrapped file.
  EXPECT_EQ(Read("one.mp3"), testing::ExpectedWrappedFile({{Stored("a.mp3"), Pattern(20000, 1)}}));
  EXPECT_TRUE(TempFiles().empty());
}

TEST_F(MP3WrapperTest, DestroyingItDuringAJoinCancelsAndDropsItsEvents) {
  // Large enough that the join is still running when the first event arrives.
  const TStringList sources = {Make("big.mp3", {})};
  // 256 << 20 bytes of zeros, enough that copying is still under way when the first event arrives.
  std::filesystem::resize_file(dir / "big.mp3", 256 << 20);
  {
    TMP3Wrapper wrapper;
    Listen(wrapper);
    wrapper.Wrap(Path("out.mp3"), sources);
    // Stops at the first event; leaving the block destroys the wrapper mid-join.
    PumpUntil([&] { return !events.empty(); });
  }
  const size_t seen = events.size();
  EXPECT_EQ(completions, 0);
  // Further pumping must run no handler for events the destroyed wrapper had already queued.
  for (int i = 0; i < 5; ++i) TEventQueue::ForCurrentThread()->WaitAndProcess(10ms);
  EXPECT_EQ(events.size(), seen) << "no handler runs after the component is gone";
  // The cancelled join leaves neither a destination nor a temporary file.
  EXPECT_FALSE(std::filesystem::exists(dir / "out.mp3"));
  EXPECT_TRUE(TempFiles().empty());
}

}  // namespace
}  // namespace quillop
