// CRC-32 throughput of every kernel this build has, beside zlib's crc32 in the
// same run, over 8 KiB (the engine's chunk) and 1 MiB buffers.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstdint>
#include <random>
#include <vector>

#include "format/CRC.h"
#include "format/crc/Crc32Impl.h"

namespace {

using quillop::crc::UpdateFn;

// Built once, on the first call, and shared by every benchmark: 1 MiB plus 64 bytes from mt19937
// seeded with 42, so each run hashes the same bytes.
const std::vector<uint8_t>& Data() {
  static const std::vector<uint8_t> data = [] {
    std::vector<uint8_t> bytes((1u << 20) + 64);
    std::mt19937 rng(42);
    for (auto& b : bytes) b = static_cast<uint8_t>(rng());
    return bytes;
  }();
  return data;
}

// The CRC is carried from one call into the next, so each update depends on the last result and no
// call can be skipped; bytes processed is iterations times the buffer size given as the argument.
void Run(benchmark::State& state, UpdateFn update) {
  const auto count = static_cast<size_t>(state.range(0));
  const uint8_t* data = Data().data();
  uint32_t crc = 0xFFFFFFFFu;
  for (auto _ : state) {
    crc = update(crc, data, count);
    benchmark::DoNotOptimize(crc);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

// Fits zlib's crc32 to the UpdateFn signature so it runs through the same Run; the cast to uInt
// holds for the sizes at most 1 MiB used here.
uint32_t Zlib(uint32_t crc, const uint8_t* data, size_t count) {
  return static_cast<uint32_t>(crc32(crc, data, static_cast<uInt>(count)));
}

void Register(const char* name, UpdateFn update) {
  // Each function is measured at two sizes: 8 KiB (8 << 10) and 1 MiB (1 << 20).
  benchmark::RegisterBenchmark(name, Run, update)->Arg(8 << 10)->Arg(1 << 20);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Register("Crc32Update", quillop::Crc32Update);
  // Kernels whose supported flag is false are not registered, so they never run on this machine.
  for (const auto& impl : quillop::crc::Implementations()) {
    if (impl.supported) Register(impl.name, impl.update);
  }
  Register("zlib-crc32", Zlib);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
