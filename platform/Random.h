// The process-wide pseudo-random generator, seeded from the clock. Any thread.
#pragma once

namespace quillop {

// Seeds the generator from the clock.
void Randomize();
// A value drawn uniformly from 0 .. range-1 (range > 0).
int Random(int range);

}  // namespace quillop
