// check and split of one small wrapped file of three real MP3 files, damaged every way
// one changed byte or a cut can damage it: each byte of the tag and the index three
// ways (the low bit, the high bit, the next value), a sample of the audio, the last
// 200 bytes, and cuts; the same with an ID3v1 trailer, and in the older index form
// without a CRC field. Whatever the damage, a file that check passes splits into
// exactly the files that went in, and split writes nothing from one it fails.
// In-process, through the tool's own entry, so that thousands of copies take seconds.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>
#endif

#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "SweepAudio.h"
#include "cli/Cli.h"
#include "support/TempDir.h"

namespace quillop::cli {
namespace {

namespace fs = std::filesystem;
using quillop::testing::ReadFile;
using quillop::testing::TempDir;
using quillop::testing::WriteFile;
using Bytes = std::vector<uint8_t>;
using Folder = std::map<std::string, Bytes>;

Folder FolderFiles(const fs::path& folder) {
  Folder out;
  if (!fs::exists(folder)) return out;
  for (const auto& e : fs::directory_iterator(folder))
    out[e.path().filename().string()] = ReadFile(e.path());
  return out;
}

uint32_t GetBE32(const Bytes& f, size_t at) {
  return (uint32_t{f[at]} << 24) | (uint32_t{f[at + 1]} << 16) | (uint32_t{f[at + 2]} << 8) |
         f[at + 3];
}
void PutBE32(Bytes& f, size_t at, uint32_t v) {
  for (int k = 0; k < 4; ++k) f[at + k] = static_cast<uint8_t>(v >> (24 - 8 * k));
}

// The file offsets of the split points of an index with a CRC field at 460.
std::vector<size_t> SplitPointOffsets(const Bytes& f) {
  std::vector<size_t> at = {472};
  size_t i = 476;
  for (int j = 0; j < f[467]; ++j) {
    while (f[i] != 0) ++i;
    at.push_back(i + 1);
    i += 5;
  }
  return at;
}

// What the sweep asks of a damaged copy beyond the rule that holds for every one.
enum class Verdict { Any, Passes, Fails };

struct Damaged {
  std::string what;
  Bytes bytes;
  Verdict expected = Verdict::Any;
};

// One form of the file, and the damage done to it.
struct Form {
  const char* name;
  Bytes bytes;
  std::vector<Damaged> copies;

  // The three changes of one byte.
  void ChangeByte(size_t at, Verdict expected = Verdict::Any) {
    const uint8_t was = bytes[at];
    for (const uint8_t now : {static_cast<uint8_t>(was ^ 0x01), static_cast<uint8_t>(was ^ 0x80),
                              static_cast<uint8_t>(was + 1)}) {
      Bytes copy = bytes;
      copy[at] = now;
      copies.push_back(
          {"byte " + std::to_string(at) + " = " + std::to_string(now), copy, expected});
    }
  }
  // Cuts at the edges of each part and through the rest.
  void Cuts(size_t indexEnd) {
    const size_t size = bytes.size();
    std::vector<size_t> at = {
        0,          1,          10,         459,      460,          461,      467,
        468,        471,        472,        476,      indexEnd - 1, indexEnd, indexEnd + 1,
        size - 129, size - 128, size - 127, size - 2, size - 1};
    for (size_t k = 0; k < size; k += 97) at.push_back(k);
    for (const size_t length : at) {
      if (length >= size) continue;
      // Less an ID3v1 trailer, a file is as whole as with it.
      copies.push_back({"cut to " + std::to_string(length),
                        Bytes(bytes.begin(), bytes.begin() + static_cast<ptrdiff_t>(length)),
                        length == size - 128 ? Verdict::Any : Verdict::Fails});
    }
  }
};

class DamageSweepTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::pair<const char*, Bytes> parts[] = {
        {"a.mp3", Bytes(std::begin(SweepMp3_a), std::end(SweepMp3_a))},
        {"b.mp3", Bytes(std::begin(SweepMp3_b), std::end(SweepMp3_b))},
        {"c.mp3", Bytes(std::begin(SweepMp3_c), std::end(SweepMp3_c))}};
    fs::create_directory(work / "src");
    std::vector<String> join = {u"join", u"-q", work.str("w.mp3")};
    for (const auto& [name, data] : parts) {
      originals[name] = data;
      WriteFile(work / "src" / name, data);
      join.push_back(TempDir::ToString(work / "src" / name));
    }
    ASSERT_EQ(cli::Run(join), ExitOk);
    wrapped = ReadFile(work / "w.mp3");
  }

  // check and split of each copy: the rule, and what the copy expects.
  void Sweep(const Form& form) {
    SCOPED_TRACE(form.name);
    ASSERT_FALSE(form.copies.empty());
    const fs::path file = work / "d.mp3", out = work / "out";
    // Thousands of refusals would fill the log: standard error goes nowhere meanwhile.
    const auto quiet = SilenceStandardError();
    int passed = 0;
    for (const Damaged& copy : form.copies) {
      SCOPED_TRACE(copy.what);
      // Removed, not truncated: ext4 flushes a file truncated and written again on close.
      fs::remove(file);
      WriteFile(file, copy.bytes);
      const bool checks = cli::Run({u"check", u"-q", TempDir::ToString(file)}) == ExitOk;
      const int split =
          cli::Run({u"split", u"-q", u"-d", TempDir::ToString(out), TempDir::ToString(file)});
      if (checks) {
        ++passed;
        EXPECT_EQ(split, ExitOk);
        EXPECT_EQ(FolderFiles(out), originals);
      } else {
        EXPECT_EQ(split, ExitFailed);
        EXPECT_EQ(FolderFiles(out), Folder{});
      }
      if (copy.expected != Verdict::Any) {
        EXPECT_EQ(checks, copy.expected == Verdict::Passes);
      }
      fs::remove_all(out);
    }
    std::printf("%s: %zu damaged copies, %d pass check\n", form.name, form.copies.size(), passed);
  }

  // Standard error is sent to nowhere until the returned object goes.
  static std::shared_ptr<void> SilenceStandardError() {
#ifdef _WIN32
    return nullptr;  // under Wine the refusals are left in the log
#else
    std::fflush(stderr);
    const int saved = dup(2);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 2);
    close(null);
    return std::shared_ptr<void>(nullptr, [saved](void*) {
      dup2(saved, 2);
      close(saved);
    });
#endif
  }

  size_t IndexEnd() const { return 460 + GetBE32(wrapped, 472); }

  // The tag and the index, byte by byte; a sample of the audio; the last 200 bytes; cuts.
  Form WithCrc(const char* name, const Bytes& bytes) {
    Form form{name, bytes, {}};
    form.copies.push_back({"as it is", bytes, Verdict::Passes});
    const size_t indexEnd = IndexEnd();
    // The tag's frames are not the index's: a retagged file is whole.
    for (size_t at = 0; at < indexEnd; ++at)
      form.ChangeByte(at, at >= 10 && at < 460 ? Verdict::Passes : Verdict::Any);
    const size_t last200 = bytes.size() - 200;
    for (size_t at = indexEnd; at < last200; at += 29) form.ChangeByte(at, Verdict::Fails);
    for (size_t at = last200; at < bytes.size(); ++at) form.ChangeByte(at);
    form.Cuts(indexEnd);
    return form;
  }

  TempDir work;
  Folder originals;
  Bytes wrapped;
};

TEST_F(DamageSweepTest, AFileThatChecksSplitsIntoItsOriginals) {
  Sweep(WithCrc("with a CRC", wrapped));
}

TEST_F(DamageSweepTest, AndSoDoesOneWithAnId3v1Trailer) {
  Bytes tagged = wrapped;
  const std::string trailer = "TAGA title the user gave it";
  tagged.insert(tagged.end(), trailer.begin(), trailer.end());
  tagged.resize(wrapped.size() + 128, 0);
  Form form = WithCrc("with an ID3v1 trailer", tagged);
  // The trailer's own bytes, after "TAG", are no part of the entries.
  for (size_t at = wrapped.size() + 3; at < tagged.size(); at += 11)
    form.ChangeByte(at, Verdict::Passes);
  Sweep(form);
}

// The older form: CRC flag 0, no CRC field, every split point 4 less. Nothing but
// the index and the audio guard it, so each byte of its flag, count and split points
// is changed.
TEST_F(DamageSweepTest, AndSoDoesTheOlderFormWithoutACrc) {
  const std::vector<size_t> splitAt = SplitPointOffsets(wrapped);
  Bytes old = wrapped;
  for (const size_t at : splitAt) PutBE32(old, at, GetBE32(old, at) - 4);
  old.erase(old.begin() + 468, old.begin() + 472);
  old[466] = 0;
  Form form{"without a CRC field", old, {{"as it is", old, Verdict::Passes}}};
  form.ChangeByte(466, Verdict::Fails);
  form.ChangeByte(467, Verdict::Fails);
  for (const size_t at : splitAt)
    for (size_t k = 0; k < 4; ++k) form.ChangeByte(at - 4 + k, Verdict::Fails);
  form.Cuts(IndexEnd() - 4);
  Sweep(form);
}

}  // namespace
}  // namespace quillop::cli
