/*
 * Tests that Random(n) draws only from 0 to n-1 and reaches every value, and that Randomize and
 * Random can run on several threads at once.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "platform/Random.h"

namespace quillop {
namespace {

TEST(RandomTest, DrawsEveryValueOfTheRangeAndNothingElse) {
  Randomize();
  std::vector<int> hits(76);
  for (int i = 0; i < 76 * 200; ++i) {
    const int v = Random(76);
    ASSERT_GE(v, 0);
    ASSERT_LT(v, 76);
    ++hits[v];
  }
  // 15200 draws over 76 values give about 200 each, so a floor of 100 catches a value drawn rarely
  // or never.
  for (int v = 0; v < 76; ++v) EXPECT_GT(hits[v], 100) << v;  // about 200 each
  EXPECT_EQ(Random(1), 0);
}

TEST(RandomTest, SafeFromSeveralThreads) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([] {
      for (int i = 0; i < 10000; ++i) {
        if (i % 1000 == 0) Randomize();
        ASSERT_LT(Random(10), 10);
      }
    });
  for (auto& t : threads) t.join();
}

}  // namespace
}  // namespace quillop
