// The process-wide pseudo-random generator, seeded from the clock. Any thread.
#pragma once

namespace quillop {

// Seeds the generator from the clock.
void Randomize();
// Restarts the generator at a fixed point, so that a test can foresee its draws.
void RandSeed(unsigned long long seed);
// A value drawn uniformly from 0 .. range-1 (range > 0).
int Random(int range);

}  // namespace quillop
