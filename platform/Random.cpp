/*
 * Keeps one process-wide Mersenne Twister engine behind a mutex, built on first use with a clock
 * seed; Randomize and RandSeed reseed it, and Random draws from it, each under the same lock.
 */
#include "platform/Random.h"

#include <chrono>
#include <cstdint>
#include <mutex>
#include <random>

namespace quillop {

namespace {

struct TGenerator {
  std::mutex Lock;
  std::mt19937_64 Engine;
};

uint64_t ClockSeed() {
  return static_cast<uint64_t>(
      std::chrono::high_resolution_clock::now().time_since_epoch().count());
}

// A function-local static, so the engine is built exactly once, on the first call from any thread,
// with thread-safe initialisation.
TGenerator& Generator() {
  static TGenerator generator{{}, std::mt19937_64(ClockSeed())};
  return generator;
}

}  // namespace

void Randomize() {
  TGenerator& g = Generator();
  std::lock_guard<std::mutex> lock(g.Lock);
  // The old state joins the clock, so two calls within one clock tick still differ.
  const uint64_t clock = ClockSeed(), old = g.Engine();
  std::seed_seq seed{static_cast<uint32_t>(clock), static_cast<uint32_t>(clock >> 32),
                     static_cast<uint32_t>(old), static_cast<uint32_t>(old >> 32)};
  g.Engine.seed(seed);
}

void RandSeed(unsigned long long seed) {
  TGenerator& g = Generator();
  std::lock_guard<std::mutex> lock(g.Lock);
  g.Engine.seed(seed);
}

int Random(int range) {
  // A range of one, zero or below gives 0 without locking or advancing the engine, so it does not
  // shift the draws that follow RandSeed.
  if (range <= 1) return 0;
  TGenerator& g = Generator();
  std::lock_guard<std::mutex> lock(g.Lock);
  return std::uniform_int_distribution<int>(0, range - 1)(g.Engine);
}

}  // namespace quillop
