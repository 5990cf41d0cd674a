// Shared scaffolding of the engine tests: a scratch folder, sources made from
// patterns, and a worker run to its end with every event it raised recorded.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "engine/MP3WrapThread.h"
#include "support/TempDir.h"
#include "support/WrapFixture.h"

namespace quillop::testing {

struct Event {
  uint32_t pos = 0, max = 0;
  uint16_t op = 0;  // 0: the completion event
  bool operator==(const Event&) const = default;
};
inline std::ostream& operator<<(std::ostream& os, const Event& e) {
  return os << "{" << e.pos << "/" << e.max << " op " << e.op << "}";
}

struct Outcome {
  uint32_t status = 0;
  String problem;
  TFailure failure;
  std::vector<Event> events;
  std::vector<Event> Copies() const {
    std::vector<Event> out;
    for (const auto& e : events)
      if (e.op == OpCopyData) out.push_back(e);
    return out;
  }
};

class EngineTest : public ::testing::Test {
 protected:
  // Writes a file into the scratch folder; returns its path as the engine takes it.
  String Make(const std::string& name, const std::vector<uint8_t>& bytes) {
    WriteFile(dir / name, bytes);
    return dir.str(name);
  }
  String Path(const std::string& name) const { return dir.str(name); }
  std::vector<uint8_t> Read(const std::string& name) const { return ReadFile(dir / name); }
  // The stored name of a file of the scratch folder: its path, one byte per character.
  std::string Stored(const std::string& name) const { return (dir / name).string(); }

  // Runs one worker to its end on its own thread; `hook` sees each progress event
  // on the worker's thread and may terminate the worker.
  Outcome Join(const String& dest, const TStringList& sources,
               std::function<void(TMP3WrapperThread&, const Event&)> hook = {}) {
    Outcome out;
    TMP3WrapperThread worker(true);
    worker.SetOnProgress([&](TObject* sender, uint32_t pos, uint32_t max, uint16_t op) {
      EXPECT_EQ(sender, &worker);
      out.events.push_back({pos, max, op});
      if (hook) hook(worker, out.events.back());
    });
    worker.SetOnWrapComplete([&](TObject*) {
      EXPECT_TRUE(worker.Completed()) << "the outcome is final before the completion event";
      out.events.push_back({});
    });
    worker.Wrap(dest, sources);
    worker.Start();
    worker.WaitFor();
    out.status = worker.CompletedStatus();
    out.problem = worker.ProblemFile();
    out.failure = worker.Failure();
    EXPECT_TRUE(worker.Completed());
    EXPECT_FALSE(out.events.empty());
    if (!out.events.empty()) {
      EXPECT_EQ(out.events.back(), Event{}) << "completion comes last";
    }
    return out;
  }

  // Files that look like a join's temporary file: 16 name characters and ".mp3".
  std::vector<std::string> TempFiles(const std::filesystem::path& folder) const {
    static const std::regex temp(R"([0-9A-Za-z_$-]{16}\.mp3)");
    std::vector<std::string> found;
    for (const auto& e : std::filesystem::directory_iterator(folder))
      if (std::regex_match(e.path().filename().string(), temp)) found.push_back(e.path().string());
    return found;
  }
  std::vector<std::string> TempFiles() const { return TempFiles(dir.path()); }

  TempDir dir;
};

}  // namespace quillop::testing
