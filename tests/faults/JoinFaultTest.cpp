// Every file operation of a new join, of an extension and of a split, failed in
// turn: for N = 1, 2, ... the Nth operation fails (no space, I/O error, access
// denied; once, or from then on) until a run completes without the fault.
//
// The rule each run is held to: the join commits when its temporary file is
// renamed onto the destination. A run whose failed operations are all harmless
// (a close of a file that was only read, or anything after the commit, such as
// the flush of the folder) must succeed and leave the complete new file; any
// other failed operation must end the run with a failure status and leave the
// destination exactly as it was (absent for a new join). Either way no
// temporary file remains, unless the deletion of that very file was refused,
// and the process holds as many handles as before.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "cli/Cli.h"
#include "engine/EngineFixture.h"
#include "support/FaultInjector.h"
#include "support/GrowAfter.h"
#include "support/OpenHandles.h"

namespace quillop::testing {
namespace {

using Mode = FaultInjector::Mode;

bool LongRun() {
  const char* value = std::getenv("QUILLOP_LONG");
  return value != nullptr && std::string(value) == "1";
}

struct Variant {
  FileFault fault;
  Mode mode;
  bool deletesFail;  // false: from then on spares deletions, so the clean-up is tested
};

std::string Describe(const Variant& v) {
  return std::string(FaultName(v.fault)) + (v.mode == Mode::Once ? ", once"
                                            : v.deletesFail      ? ", from then on, deletions too"
                                                                 : ", from then on");
}

// Every fault, once and from then on. Under Wine and the sanitizers a run costs
// ten to a hundred times what it does natively, so there each fault comes in one
// mode (each still takes its own error path) unless QUILLOP_LONG=1.
std::vector<Variant> Variants() {
  std::vector<Variant> all;
  for (const FileFault fault : {FileFault::NoSpace, FileFault::IO, FileFault::Access}) {
    all.push_back({fault, Mode::Once, true});
    all.push_back({fault, Mode::FromThenOn, false});
    all.push_back({fault, Mode::FromThenOn, true});
  }
#if defined(_WIN32) || defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
  if (!LongRun()) all = {all[0], all[4], all[8]};
#endif
  return all;
}

// What the log of one run says about it.
struct Verdict {
  bool faulted = false;  // some operation failed
  bool harmless = true;  // ... and each of them was harmless
  bool deleteRefused = false;
  std::string first;  // the first failed operation, for messages
};

// commitName empty: each file that gets one of the names `pieces` commits itself
// (split), until the next file is created.
Verdict Judge(const std::vector<FaultInjector::Record>& log, const NativePath& commitName,
              const std::vector<std::string>& pieces = {}) {
  Verdict v;
  std::set<NativePath> readOnly;  // opened for reading and not closed since
  bool committed = false;
  for (const auto& r : log) {
    if (commitName.empty() && r.op == FileOp::Create) committed = false;
    if (r.failed) {
      if (!v.faulted)
        v.first = std::string(FileOpName(r.op)) + " of " + ToUtf8(FromNativePath(r.path));
      v.faulted = true;
      const bool closesReadOnly = r.op == FileOp::Close && readOnly.count(r.path) > 0;
      if (!committed && !closesReadOnly) v.harmless = false;
      if (r.op == FileOp::Delete) v.deleteRefused = true;
    }
    if (r.op == FileOp::Open && !r.failed) readOnly.insert(r.path);
    if (r.op == FileOp::Close) readOnly.erase(r.path);
    if (r.op == FileOp::Rename && !r.failed && !commitName.empty() && r.path == commitName)
      committed = true;
    if (commitName.empty() && r.op == FileOp::Rename && !r.failed &&
        std::find(pieces.begin(), pieces.end(),
                  std::filesystem::path(r.path).filename().string()) != pieces.end())
      committed = true;
  }
  return v;
}

struct Figures {
  int runs = 0, failed = 0, succeeded = 0, violations = 0, leftovers = 0;
  int64_t leaked = 0;
};

class FaultSweep : public EngineTest {
 protected:
  // The sweeps' files are a few MiB: past this, blocks are written on the file
  // stream's writer thread too, whose failures each operation must also survive.
  const ScopedGrowAfter grow{2 << 20};

  // Runs `run` under every variant for N = 1, 2, ... until a run sees no fault;
  // `check` judges one run and returns false on a violation (after reporting it).
  // `ops` is the number of operations of a run without faults.
  void Sweep(const std::string& what, int64_t ops, const std::function<void()>& reset,
             const std::function<bool(const Verdict&, bool& cleanLeft)>& runAndCheck,
             const std::function<Verdict(FaultInjector&)>& run) {
    const auto start = std::chrono::steady_clock::now();
    {
      // The process's first failure sets up what then stays for good (under Wine,
      // two handles), so it is not counted as a leak.
      reset();
      FaultInjector first(1, FileFault::IO, Mode::Once);
      run(first);
    }
    Figures total;
    for (const Variant& variant : Variants()) {
      Figures f;
      for (int64_t n = 1;; ++n) {
        SCOPED_TRACE(what + ", " + Describe(variant) + ", operation " + std::to_string(n));
        reset();
        std::vector<FileOp> kinds = AllFileOps();
        if (!variant.deletesFail) std::erase(kinds, FileOp::Delete);
        const int64_t handles = OpenHandleCount();
        Verdict verdict;
        {
          // Gone before the count: its mutex may hold a handle of its own (Windows).
          FaultInjector injector(n, variant.fault, variant.mode, kinds);
          verdict = run(injector);
        }
        ++f.runs;
        bool clean = true;
        bool ok = runAndCheck(verdict, clean);
        if (!clean) ++f.leftovers;
        const int64_t leak = OpenHandleCount() - handles;
        if (leak != 0) {
          ADD_FAILURE() << leak << " handles leaked; first failed operation: " << verdict.first;
          f.leaked += leak;
          ok = false;
        }
        if (!ok) ++f.violations;
        if (!verdict.faulted) break;
        ++(verdict.harmless ? f.succeeded : f.failed);
        if (n > 100000) {
          ADD_FAILURE() << "the run never completes";
          break;
        }
      }
      std::printf(
          "[faults] %s, %s: %d runs, %d failed, %d succeeded (harmless fault), %d temp files "
          "left (deletion refused), %lld handles leaked, %d violations\n",
          what.c_str(), Describe(variant).c_str(), f.runs, f.failed, f.succeeded, f.leftovers,
          static_cast<long long>(f.leaked), f.violations);
      total.runs += f.runs, total.violations += f.violations, total.leaked += f.leaked;
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf(
        "[faults] %s: %lld operations per run, %d runs in %.1f s, %lld handles leaked, "
        "%d violations\n",
        what.c_str(), static_cast<long long>(ops), total.runs, seconds,
        static_cast<long long>(total.leaked), total.violations);
    std::fflush(stdout);
  }

  // Removes what a refused deletion left, so that the next run starts clean.
  // Returns false when anything but one temporary file was left.
  bool TempFilesAllowed(const Verdict& verdict, const std::filesystem::path& folder) {
    const auto left = TempFiles(folder);
    for (const auto& name : left) std::filesystem::remove(name);
    if (left.empty()) return true;
    if (verdict.deleteRefused && left.size() == 1) return true;
    ADD_FAILURE() << left.size()
                  << " temporary files left; first failed operation: " << verdict.first;
    return false;
  }

  // One join sweep: `old` is the destination before each run (none: a new join).
  // `viaTool`: through `quillop join` in this process rather than the worker alone.
  void SweepJoin(const std::string& what, const std::optional<std::vector<uint8_t>>& old,
                 const TStringList& sources, bool viaTool = false) {
    const String dest = Path("dest.mp3");
    const auto reset = [&] {
      if (old)
        WriteFile(dir / "dest.mp3", *old);
      else
        std::filesystem::remove(dir / "dest.mp3");
    };
    // The look before the join reads what it can and gives up quietly: it is not swept.
    std::vector<String> args = {u"join", u"--quiet", u"--no-warnings", dest};
    args.insert(args.end(), sources.begin(), sources.end());
    const auto join = [&] {
      if (!viaTool) return Join(dest, sources);
      Outcome out;
      const int code = cli::Run(args);
      out.status = code == cli::ExitOk ? StatusOk : StatusUnexpected;
      return out;
    };
    // A run without faults gives the new file and the number of operations.
    reset();
    FaultInjector counter(0, FileFault::None, Mode::Once);
    join();  // the first join starts what stays for the process (Wine's handles)
    reset();
    {
      ScopedFileOpHook installed(&counter);
      ASSERT_EQ(join().status, StatusOk);
    }
    const std::vector<uint8_t> expected = Read("dest.mp3");
    const NativePath commitName = ToNativePath(dest);

    Outcome outcome;
    Sweep(
        what, counter.Counted(), reset,
        [&](const Verdict& verdict, bool& clean) {
          bool ok = true;
          if (verdict.faulted && !verdict.harmless) {
            // A failing disk is never blamed on the user's file (damaged, not wrapped, ...).
            if (outcome.status != StatusUnexpected && outcome.status != StatusCannotRewrite) {
              ADD_FAILURE() << "status " << outcome.status
                            << "; first failed operation: " << verdict.first;
              ok = false;
            }
            // The system said why: the failure names its step, a file the user
            // knows (never the temporary file) and the system's words.
            const TFailure& why = outcome.failure;
            const bool knownFile = why.File == dest || std::find(sources.begin(), sources.end(),
                                                                 why.File) != sources.end();
            if (!viaTool && (why.Step == TFailedStep::None || !knownFile || why.Reason.empty())) {
              ADD_FAILURE() << "no reason given: step " << static_cast<int>(why.Step) << ", file "
                            << ToUtf8(why.File) << ", reason '" << ToUtf8(why.Reason)
                            << "'; first failed operation: " << verdict.first;
              ok = false;
            }
            const bool asItWas =
                old ? std::filesystem::exists(dir / "dest.mp3") && Read("dest.mp3") == *old
                    : !std::filesystem::exists(dir / "dest.mp3");
            if (!asItWas) {
              ADD_FAILURE() << "the destination changed; first failed operation: " << verdict.first;
              ok = false;
            }
          } else if (outcome.status != StatusOk || Read("dest.mp3") != expected) {
            ADD_FAILURE() << "status " << outcome.status
                          << " or a wrong result after a harmless fault: " << verdict.first;
            ok = false;
          }
          clean = TempFiles().empty();
          return TempFilesAllowed(verdict, dir.path()) && ok;
        },
        [&](FaultInjector& injector) {
          {
            ScopedFileOpHook installed(&injector);
            outcome = join();
          }
          return Judge(injector.Log(), commitName);
        });
  }
};

TEST_F(FaultSweep, NewJoin) {
  // More than the file stream writes before it starts its writer thread, so that
  // blocks are written on that thread too.
  const size_t big = LongRun() ? 6'500'000 : 4'500'000;
  const TStringList sources = {Make("a.mp3", Pattern(200'000, 1)), Make("b.mp3", Pattern(big, 2)),
                               Make("c.mp3", Pattern(5, 3))};
  SweepJoin("new join", std::nullopt, sources);
}

// The destination before the extension: a wrapped file of two entries.
class ExtensionSweep : public FaultSweep {
 protected:
  void SetUp() override {
    ASSERT_EQ(
        Join(Path("dest.mp3"), {Make("a.mp3", Pattern(150'000, 4)), Make("b.mp3", Pattern(3, 5))})
            .status,
        StatusOk);
    old = Read("dest.mp3");
  }
  std::vector<uint8_t> old;
};

TEST_F(ExtensionSweep, Worker) {
  // Together more than the file stream writes before it starts its writer
  // thread: the last block is still being written on that thread when the file
  // is flushed.
  const size_t big = LongRun() ? 6'000'000 : 4'400'000;
  SweepJoin("extension", old, {Make("c.mp3", Pattern(big, 6)), Make("d.mp3", Pattern(7, 7))});
}

// The tool checks the sources itself before the same worker runs: small files
// suffice for those operations.
TEST_F(ExtensionSweep, Tool) {
  SweepJoin("quillop join, extension", old,
            {Make("e.mp3", Pattern(LongRun() ? 300'000 : 90'000, 8)), Make("f.mp3", Pattern(7, 9))},
            true);
}

// split writes each entry through a temporary file renamed into place: a fault
// may cost pieces, but each piece present is complete and nothing else is left.
TEST_F(FaultSweep, Split) {
  const size_t big = LongRun() ? 2'500'000 : 300'000;
  const std::vector<std::vector<uint8_t>> pieces = {Pattern(100'000, 8), Pattern(1, 9),
                                                    Pattern(big, 10)};
  const std::vector<std::string> names = {"p1.mp3", "p2.mp3", "p3.mp3"};
  TStringList sources;
  for (size_t i = 0; i < pieces.size(); ++i) sources.push_back(Make(names[i], pieces[i]));
  ASSERT_EQ(Join(Path("wrapped.mp3"), sources).status, StatusOk);
  for (const auto& name : names) std::filesystem::remove(dir / name);
  const std::filesystem::path out = dir / "out";
  const std::vector<String> args = {u"split", Path("wrapped.mp3"), u"--dir", dir.str("out"),
                                    u"--quiet"};
  const auto reset = [&] {
    std::filesystem::remove_all(out);
    std::filesystem::create_directory(out);
  };
  reset();
  ASSERT_EQ(cli::Run(args), cli::ExitOk);
  reset();
  FaultInjector counter(0, FileFault::None, Mode::Once);
  {
    ScopedFileOpHook installed(&counter);
    ASSERT_EQ(cli::Run(args), cli::ExitOk);
  }
  int exitCode = 0;
  Sweep(
      "split", counter.Counted(), reset,
      [&](const Verdict& verdict, bool& clean) {
        bool ok = true;
        const bool mustFail = verdict.faulted && !verdict.harmless;
        if ((exitCode == cli::ExitOk) == mustFail) {
          ADD_FAILURE() << "exit code " << exitCode
                        << "; first failed operation: " << verdict.first;
          ok = false;
        }
        for (size_t i = 0; i < pieces.size(); ++i) {
          const auto piece = out / names[i];
          if (std::filesystem::exists(piece) ? ReadFile(piece) != pieces[i] : !mustFail) {
            ADD_FAILURE() << names[i]
                          << " is wrong or missing; first failed operation: " << verdict.first;
            ok = false;
          }
        }
        clean = TempFiles(out).empty();
        return TempFilesAllowed(verdict, out) && ok;
      },
      [&](FaultInjector& injector) {
        {
          ScopedFileOpHook installed(&injector);
          exitCode = cli::Run(args);
        }
        return Judge(injector.Log(), {}, names);
      });
}

}  // namespace
}  // namespace quillop::testing
