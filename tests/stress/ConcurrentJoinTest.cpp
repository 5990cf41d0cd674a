// Many joins onto one destination at the same moment, through one join component
// each: every join reports success and every join's entry is in the file, which
// is exactly the wrapped file of those entries in the order they landed. Runs
// natively, under ThreadSanitizer and under Wine.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "engine/EngineFixture.h"
#include "engine/MP3WrapInfo.h"
#include "engine/MP3Wrapper.h"
#include "platform/EventQueue.h"

namespace quillop {
namespace {

using testing::Entry;
using testing::Pattern;

class ConcurrentJoinTest : public testing::EngineTest {
 protected:
  // Starts one join per source onto `dest` at once and waits for all of them.
  void JoinAllAtOnce(const String& dest, const std::vector<String>& sources) {
    std::vector<std::unique_ptr<TMP3Wrapper>> wrappers;
    std::vector<TStringList> lists;
    lists.reserve(sources.size());  // each worker keeps a reference to its list
    int completed = 0;
    for (const String& source : sources) {
      lists.push_back({source});
      wrappers.push_back(std::make_unique<TMP3Wrapper>());
      wrappers.back()->SetOnWrapComplete([&](TObject*) { ++completed; });
    }
    for (size_t i = 0; i < sources.size(); ++i) wrappers[i]->Wrap(dest, lists[i]);
    const auto queue = TEventQueue::ForCurrentThread();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (completed < static_cast<int>(sources.size()) &&
           std::chrono::steady_clock::now() < deadline)
      queue->WaitAndProcess(std::chrono::milliseconds(50));
    ASSERT_EQ(completed, static_cast<int>(sources.size()));
    for (const auto& wrapper : wrappers) {
      EXPECT_EQ(wrapper->CompletedStatus(), StatusOk) << ToUtf8(wrapper->Failure().Reason);
    }
  }

  // The destination's entries as the index lists them, each with its bytes.
  std::vector<Entry> Listed(const String& dest) {
    TMP3WrapInfo info;
    info.SetFileName(dest);
    info.GetWrapInfo();
    EXPECT_EQ(info.CompletedStatus(), StatusOk);
    std::vector<Entry> entries;
    for (int i = 0; i < info.FilesCount(); ++i) {
      const String& name = info.Files(i).FileName;
      const auto found = std::find_if(made.begin(), made.end(),
                                      [&](const Entry& e) { return FromUtf8(e.name) == name; });
      EXPECT_NE(found, made.end()) << ToUtf8(name);
      if (found != made.end()) entries.push_back(*found);
    }
    return entries;
  }

  std::vector<String> MakeSources(int first, int count) {
    std::vector<String> paths;
    for (int i = first; i < first + count; ++i) {
      const std::string name = "s" + std::to_string(i) + ".mp3";
      // Several chunks each, so that the joins overlap while they copy.
      const auto data = Pattern(20000 + 977 * i, i);
      paths.push_back(Make(name, data));
      made.push_back({Stored(name), data});
    }
    return paths;
  }

  std::vector<Entry> made;
};

TEST_F(ConcurrentJoinTest, EveryJoinsEntryIsInTheFile) {
  constexpr int N = 8;
  const String dest = Path("mix.mp3");
  // First onto a destination that does not exist yet: one join creates it and the
  // others extend it; then onto the existing file.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "new destination" : "existing destination");
    JoinAllAtOnce(dest, MakeSources(round * N, N));
    const std::vector<Entry> entries = Listed(dest);
    ASSERT_EQ(entries.size(), static_cast<size_t>((round + 1) * N));
    std::vector<std::string> names, expected;
    for (const Entry& e : entries) names.push_back(e.name);
    for (const Entry& e : made) expected.push_back(e.name);
    std::sort(names.begin(), names.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names, expected) << "each join's entry exactly once";
    EXPECT_EQ(Read("mix.mp3"), testing::ExpectedWrappedFile(entries));
    EXPECT_TRUE(TempFiles().empty());
  }
}

}  // namespace
}  // namespace quillop
