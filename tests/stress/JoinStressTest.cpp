// Many small joins through the join component, stopped at random moments while
// the owner's thread consumes their progress: cancelled, superseded by the next
// join, or the component destroyed mid-join. Every outcome is checked against a
// model of the destinations: a cancelled join leaves its destination as it was,
// a completed one gives exactly the expected file, and no temporary file stays.
// QUILLOP_LONG=1 runs ten times as many joins; QUILLOP_SEED repeats a run.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "engine/EngineFixture.h"
#include "engine/MP3Wrapper.h"

namespace quillop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Entry;
using testing::ExpectedWrappedFile;
using testing::Pattern;

using Clock = std::chrono::steady_clock;

class JoinStressTest : public testing::EngineTest {
 protected:
  // What a destination slot holds: nothing, or a wrapped file of these entries.
  struct Slot {
    std::string name;
    std::optional<std::vector<Entry>> entries;
  };

  void SetUp() override {
    std::random_device rd;
    const char* seed = std::getenv("QUILLOP_SEED");
    seed_ = seed ? static_cast<uint32_t>(std::strtoul(seed, nullptr, 10)) : rd();
    rng_.seed(seed_);
    for (int i = 0; i < 8; ++i) {
      const std::string name = "src" + std::to_string(i) + ".mp3";
      // Up to six 8 KiB chunks, so a join raises a handful of progress events.
      const auto data = Pattern(Uniform(0, 48 * 1024), 100 + i);
      Make(name, data);
      sources_.push_back({Stored(name), data});
    }
    for (int i = 0; i < 6; ++i) slots_.push_back({"dest" + std::to_string(i) + ".mp3", {}});
  }

  int Uniform(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
  // From a microsecond to 4 ms, spread evenly over the orders of magnitude: a fair
  // share of every stage of a join natively, under ThreadSanitizer and under Wine.
  std::chrono::microseconds RandomMoment() {
    return std::chrono::microseconds(
        static_cast<int64_t>(std::exp2(std::uniform_real_distribution<double>(0, 12)(rng_))));
  }

  // The bytes a slot must hold now.
  std::optional<std::vector<uint8_t>> Expected(const Slot& slot) const {
    if (!slot.entries) return std::nullopt;
    return ExpectedWrappedFile(*slot.entries);
  }
  std::optional<std::vector<uint8_t>> Actual(const Slot& slot) const {
    if (!fs::exists(dir / slot.name)) return std::nullopt;
    return Read(slot.name);
  }

  // Checks a slot after a join on it ended with `status` (nullopt: unknown, the
  // component went first) and updates the model.
  void Settle(Slot& slot, const std::vector<Entry>& added, std::optional<uint32_t> status) {
    std::vector<Entry> after = slot.entries.value_or(std::vector<Entry>{});
    after.insert(after.end(), added.begin(), added.end());
    const auto actual = Actual(slot);
    const auto old = Expected(slot);
    const auto complete = ExpectedWrappedFile(after);
    bool completed;
    if (status == StatusCancelled) {
      completed = false;
      EXPECT_EQ(actual, old) << slot.name << ": a cancelled join changed its destination";
    } else if (status == StatusOk) {
      completed = true;
      EXPECT_EQ(actual, complete) << slot.name << ": a completed join gave a wrong file";
    } else if (!status) {
      completed = actual == complete;
      EXPECT_TRUE(completed || actual == old)
          << slot.name << ": neither the old nor the complete new file";
    } else {
      ADD_FAILURE() << slot.name << ": unexpected status " << std::hex << *status;
      completed = false;
    }
    if (completed) {
      slot.entries = std::move(after);
      ++completedCount;
    } else {
      ++cancelledCount;
    }
    EXPECT_TRUE(TempFiles().empty()) << "a temporary file was left";
  }

  uint32_t seed_ = 0;
  std::mt19937 rng_;
  std::vector<Entry> sources_;
  std::vector<Slot> slots_;
  int completedCount = 0, cancelledCount = 0;
};

TEST_F(JoinStressTest, JoinsStoppedAtRandomMoments) {
  const int joins = std::getenv("QUILLOP_LONG") != nullptr ? 3000 : 300;
  const auto queue = TEventQueue::ForCurrentThread();
  const auto started = Clock::now();
  int destroyedCount = 0, supersededCount = 0, staleEvents = 0;

  // The join whose events the handlers expect now; any other is stale.
  struct Current {
    int id = -1;
    int progress = 0;
    int completions = 0;
    int terminateAfter = -1;  // progress events to consume before Terminate; -1: never
    uint32_t lastPos = 0;
    uint16_t lastOp = 0;
  } current;
  const auto listen = [&](TMP3Wrapper& w, int id, int terminateAfter) {
    current = {id, 0, 0, terminateAfter, 0, 0};
    w.SetOnProgress([&, id](TObject*, uint32_t pos, uint32_t max, uint16_t op) {
      if (id != current.id) {
        ++staleEvents;
        return;
      }
      // An extension checks the old file first, then copies.
      EXPECT_TRUE(op == OpVerifyCrc || op == OpCopyData) << op;
      EXPECT_LE(pos, max);
      if (op != current.lastOp) current.lastPos = 0;
      EXPECT_GE(pos, current.lastPos) << "progress in order";
      EXPECT_GE(op, current.lastOp) << "the check comes before the copy";
      current.lastPos = pos;
      current.lastOp = op;
      if (++current.progress == current.terminateAfter) w.Terminate();
    });
    w.SetOnWrapComplete([&, id](TObject*) {
      if (id != current.id) {
        ++staleEvents;
        return;
      }
      EXPECT_TRUE(w.Completed()) << "the outcome is final when its event arrives";
      ++current.completions;
    });
  };
  // The owner's pump for a while, in short sleeps rather than spinning, so that
  // on a busy machine the worker still gets the processor.
  const auto pumpFor = [&](std::chrono::microseconds span) {
    const auto until = Clock::now() + span;
    queue->ProcessPending();
    for (auto now = Clock::now(); now < until; now = Clock::now()) {
      std::this_thread::sleep_for(std::min<Clock::duration>(until - now, 100us));
      queue->ProcessPending();
    }
  };
  const auto pumpToCompletion = [&] {
    const auto deadline = Clock::now() + 60s;
    while (current.completions == 0 && Clock::now() < deadline) queue->WaitAndProcess(100ms);
    ASSERT_EQ(current.completions, 1);
  };

  std::vector<TStringList> lists(static_cast<size_t>(joins));  // kept until the joins end
  // A job on a slot: the sources' paths and the entries they add.
  const auto job = [&](int id, size_t slotIndex) {
    Slot& slot = slots_[slotIndex];
    // An extension copies the whole old file: keep destinations small.
    if (slot.entries && slot.entries->size() > 6) {
      fs::remove(dir / slot.name);
      slot.entries.reset();
    }
    std::vector<Entry> added;
    TStringList& list = lists[static_cast<size_t>(id)];
    for (int k = Uniform(1, 3); k > 0; --k) {
      const int s = Uniform(0, static_cast<int>(sources_.size()) - 1);
      added.push_back(sources_[static_cast<size_t>(s)]);
      list.push_back(Path("src" + std::to_string(s) + ".mp3"));
    }
    return added;
  };
  const auto randomSlot = [&] {
    return static_cast<size_t>(Uniform(0, static_cast<int>(slots_.size()) - 1));
  };

  // The long-lived component: most joins go through it, one after another.
  auto wrapper = std::make_unique<TMP3Wrapper>();
  for (int id = 0; id < joins; ++id) {
    SCOPED_TRACE("join " + std::to_string(id) + ", seed " + std::to_string(seed_));
    const size_t slotIndex = randomSlot();
    const auto added = job(id, slotIndex);
    const String dest = Path(slots_[slotIndex].name);
    int mode = Uniform(0, 9);
    if (mode >= 2 && mode < 4 && id + 1 == joins) mode = 4;  // no next join to supersede it
    if (mode < 2) {
      // A component of its own, destroyed mid-join with events still queued.
      auto doomed = std::make_unique<TMP3Wrapper>();
      listen(*doomed, id, -1);
      doomed->Wrap(dest, lists[static_cast<size_t>(id)]);
      pumpFor(RandomMoment());
      if (current.completions == 0) ++destroyedCount;
      current.id = -1;  // from here on, any event of it is stale
      doomed.reset();
      Settle(slots_[slotIndex], added, std::nullopt);
    } else if (mode < 4) {
      // Given up for the next join on the same component, without waiting for its end.
      listen(*wrapper, id, -1);
      wrapper->Wrap(dest, lists[static_cast<size_t>(id)]);
      pumpFor(RandomMoment());
      if (Uniform(0, 1) == 1) wrapper->Terminate();
      ++id;
      const size_t nextIndex = (slotIndex + 1 + randomSlot() % (slots_.size() - 1)) % slots_.size();
      const auto nextAdded = job(id, nextIndex);
      listen(*wrapper, id, Uniform(-1, 6));
      wrapper->Wrap(Path(slots_[nextIndex].name), lists[static_cast<size_t>(id)]);
      ++supersededCount;
      pumpToCompletion();
      // Wrap waited for the first worker; its outcome is no longer the component's to tell.
      Settle(slots_[slotIndex], added, std::nullopt);
      Settle(slots_[nextIndex], nextAdded, wrapper->CompletedStatus());
    } else {
      // Cancelled after a number of consumed events, after a random time, or never.
      const bool byTime = mode < 7;
      listen(*wrapper, id, byTime ? -1 : Uniform(-1, 8));
      wrapper->Wrap(dest, lists[static_cast<size_t>(id)]);
      if (byTime) {
        pumpFor(RandomMoment());
        wrapper->Terminate();
      }
      pumpToCompletion();
      Settle(slots_[slotIndex], added, wrapper->CompletedStatus());
    }
    if (HasFailure()) break;  // the first fault, with its seed, is what helps
  }
  wrapper.reset();
  for (int i = 0; i < 5; ++i) queue->WaitAndProcess(2ms);
  EXPECT_EQ(staleEvents, 0) << "events of a join that was given up reached the handlers";

  const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  std::printf(
      "join stress: %d joins in %.2f s (seed %u): %d completed, %d cancelled; %d components "
      "destroyed mid-join, %d joins superseded by the next; %d stale events delivered\n",
      completedCount + cancelledCount, seconds, seed_, completedCount, cancelledCount,
      destroyedCount, supersededCount, staleEvents);
  EXPECT_EQ(completedCount + cancelledCount, joins);
  EXPECT_GT(completedCount, 0);
  EXPECT_GT(cancelledCount, 0);
}

}  // namespace
}  // namespace quillop
