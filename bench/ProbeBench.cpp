// The look the window takes before a join (and the tool before its warnings): the heads
// of both sources, and of every entry of a wrapped destination when there is one. It
// runs on the window's thread, so it must stay well under a tenth of a second. Files in
// the page cache; bytes that are no audio, so that the scanner reads all it may.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <vector>

#include "engine/AudioProbe.h"
#include "engine/MP3WrapThread.h"
#include "engine/Types.h"

namespace {

namespace fs = std::filesystem;
using quillop::String;

void WriteRandom(const fs::path& path, size_t size, uint32_t seed) {
  std::vector<char> bytes(size);
  std::mt19937 rng(seed);
  for (char& b : bytes) b = static_cast<char>(rng());
  std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(size));
}

// Two sources of 8 MiB, and a wrapped destination of MaxWrappedFiles - 2 entries of 256 KiB
// that they would fill up; removed at the end.
class TFiles {
 public:
  TFiles()
      : FFolder(fs::temp_directory_path() /
                ("quillop-probe-bench-" + std::to_string(std::random_device{}()))) {
    fs::create_directories(FFolder);
    WriteRandom(FFolder / "a.mp3", 8 << 20, 1);
    WriteRandom(FFolder / "b.mp3", 8 << 20, 2);
    WriteRandom(FFolder / "entry.mp3", 256 << 10, 3);
    Sources = {Name("a.mp3"), Name("b.mp3")};
    NewDest = Name("new.mp3");
    WrappedDest = Name("wrapped.mp3");
    // The worker keeps the list by reference until it ends.
    const quillop::TStringList entries(quillop::MaxWrappedFiles - 2, Name("entry.mp3"));
    quillop::TMP3WrapperThread worker(true);
    worker.Wrap(WrappedDest, entries);
    worker.Start();
    worker.WaitFor();
    if (worker.CompletedStatus() != quillop::StatusOk) WrappedDest.clear();
  }
  ~TFiles() { fs::remove_all(FFolder); }
  TFiles(const TFiles&) = delete;
  TFiles& operator=(const TFiles&) = delete;

  std::array<String, 2> Sources;
  String NewDest, WrappedDest;  // WrappedDest empty when it could not be made

 private:
  String Name(const char* file) const { return quillop::FromUtf8((FFolder / file).string()); }
  fs::path FFolder;
};

const TFiles& Files() {
  static const TFiles files;
  return files;
}

void LookBeforeAJoin(benchmark::State& state, bool wrapped) {
  const TFiles& files = Files();
  const String& dest = wrapped ? files.WrappedDest : files.NewDest;
  if (dest.empty()) state.SkipWithError("the wrapped destination could not be made");
  for (auto _ : state) {
    auto parts = quillop::ProbeJoinLook(dest, files.Sources);
    if (!parts) state.SkipWithError("the look failed");
    benchmark::DoNotOptimize(parts);
  }
}

}  // namespace

BENCHMARK_CAPTURE(LookBeforeAJoin, two_sources_of_8_MiB, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(LookBeforeAJoin, onto_253_entries_of_256_KiB, true)
    ->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
