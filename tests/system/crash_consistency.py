#!/usr/bin/python3
"""The destination after the program is killed (SIGKILL) in the middle of a join.

A 64 MiB wrapped file is extended by 16 MiB, and the program is killed
  - at its Kth write, for K across every write of the run (strace's fault
    injection: the process dies on entry to that call, with no hook in the program);
  - on entry to each later file operation of the joining thread that a count can
    single out: creating the temporary file, closing it, flushing it, the rename,
    opening and flushing the folder;
  - at random times (started, slept, kill -9).
Every time the destination must be byte-identical to the old file or to the
complete new one (computed once by a run that was not killed), and pass
`quillop check`; kills before the rename must leave the old file, kills after it
the new one. The join's file has no name until it is whole: temporary files
left behind (only a kill between its naming and its rename can leave one) are
counted and removed.

Most kills run on /dev/shm (fast, but its flushes do nothing), some in the current
folder, normally a real disk. QUILLOP_LONG=1 gives the long run (500+ kills).

Run: QUILLOP=/path/to/quillop /usr/bin/python3 crash_consistency.py
"""

import collections
import os
import random
import shutil
import signal
import subprocess
import sys
import time

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import systemlib as sl  # noqa: E402
from syscall_order import fd_path, parse_trace, string_value, succeeded  # noqa: E402

OLD_SIZE = 64 << 20
ADDED_SIZE = 16 << 20
POINT_CALLS = "openat,close,fsync,fdatasync,linkat,rename,renameat,renameat2,write,pwrite64"
# The calls that write the file: write(2), or pwrite64 where a stream writes at an offset.
WRITES = ("write", "pwrite64")


def file_system(folder):
    """The type of the file system holding folder, from /proc/mounts."""
    best, kind = "", "?"
    with open("/proc/mounts") as f:
        for line in f:
            point, fs_type = line.split()[1:3]
            if (folder == point or folder.startswith(point.rstrip("/") + "/")) and \
                    len(point) > len(best):
                best, kind = point, fs_type
    return kind


class Site:
    """One folder where the extension runs again and again: its old file, the
    expected new file and the outcome counts."""

    def __init__(self, base, label, big, added, rng):
        self.folder = sl.scratch("quillop-crash-", base)
        self.scratch = os.path.dirname(big)  # for traces: nothing of the join's folder
        self.label = "%s (%s)" % (label, file_system(self.folder))
        self.dest = os.path.join(self.folder, "album.mp3")
        self.added = added
        self.rng = rng
        self.pristine = os.path.join(self.folder, "pristine")
        os.mkdir(self.pristine)
        old = os.path.join(self.pristine, "old.mp3")
        sl.join(old, [big])
        self.old = sl.read(old)
        shutil.copyfile(old, self.dest)
        started = time.monotonic()
        sl.join(self.dest, [added])
        self.duration = time.monotonic() - started
        self.new = sl.read(self.dest)
        self.restore()
        self.outcomes = collections.Counter()
        self.leftovers = 0
        self.kills = 0
        self.elsewhere = 0  # injected kills on the other side of the rename than planned

    def restore(self):
        if not sl.same_bytes(self.dest, self.old):
            shutil.copyfile(os.path.join(self.pristine, "old.mp3"), self.dest)

    def command(self):
        return [sl.QUILLOP, "join", "-q", "--no-warnings", self.dest, self.added]

    def judge(self, report, how, code, expected, keep=False):
        """Checks the destination after one run; `expected` is 'old', 'new' or None
        for either."""
        killed = code == -signal.SIGKILL
        self.kills += killed
        report.expect(killed or code == 0, "%s, %s: not killed, exit status %s" % (
            self.label, how, code))
        state = "old" if sl.same_bytes(self.dest, self.old) else \
            "new" if sl.same_bytes(self.dest, self.new) else "other"
        self.outcomes[state] += 1
        report.expect(state != "other", "%s, %s: destination is neither file" % (self.label, how))
        if expected is not None and killed:
            report.expect(state == expected, "%s, %s: destination is the %s file, expected the %s"
                          % (self.label, how, state, expected))
        report.expect(sl.check_intact(self.dest), "%s, %s: check fails" % (self.label, how))
        if not keep:
            self.leftovers += sl.remove_leftovers(self.folder)
        self.restore()
        return killed

    def injected(self, report, name, when, expected, how, keep=False):
        """Kills the program on entry to its `when`th call of `name`. The run's own
        trace says whether its rename had happened, and so which file the destination
        must be; a kill that landed elsewhere than `expected` foretold is counted."""
        trace = os.path.join(self.scratch, "kill.txt")
        result = subprocess.run(["strace", "-f", "-y", "-qq", "-s", "0", "-o", trace,
                                 "-e", "trace=%s,rename,renameat,renameat2" % name,
                                 "-e", "inject=%s:signal=KILL:when=%d" % (name, when)]
                                + self.command(), stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=300)
        calls = parse_trace(sl.read(trace).decode(errors="surrogateescape"))
        os.remove(trace)
        renamed = any(c.name.startswith("rename") and succeeded(c) for c in calls)
        actual = "new" if renamed else "old"
        self.elsewhere += actual != expected
        return self.judge(report, how, result.returncode, actual, keep)

    def at_random_time(self, report):
        delay = self.rng.uniform(0, 1.2 * self.duration)
        proc = subprocess.Popen(self.command(), stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(delay)
        proc.kill()
        proc.wait()
        return self.judge(report, "killed after %.3f s" % delay, proc.returncode, None)

    def signalled(self, report, number):
        """A signal the program can catch (SIGTERM, SIGHUP) at a random time: it must
        end like a cancelled join, its temporary file removed."""
        delay = self.rng.uniform(0, self.duration)
        proc = subprocess.Popen(self.command(), stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(delay)
        proc.send_signal(number)
        proc.wait()
        how = "%s after %.3f s" % (signal.Signals(number).name, delay)
        # Before the handlers are installed the signal still ends the process, but
        # then nothing has been created yet.
        report.expect(proc.returncode in (0, 128 + number, -number), "%s, %s: exit status %d" % (
            self.label, how, proc.returncode))
        state = "old" if sl.same_bytes(self.dest, self.old) else \
            "new" if sl.same_bytes(self.dest, self.new) else "other"
        report.expect(state != "other", "%s, %s: destination is neither file" % (self.label, how))
        report.expect(sl.check_intact(self.dest), "%s, %s: check fails" % (self.label, how))
        left = sl.remove_leftovers(self.folder)
        report.expect(left == 0, "%s, %s: temporary file left" % (self.label, how))
        self.restore()
        return proc.returncode == 128 + number

    def later_join(self, report, most_writes, points):
        """What is left of a killed join, and what a later join in the folder leaves:
        killed mid-copy (no file: it has no name yet), and killed at the first of
        the later calls (a file named only for its rename is recorded, and the later
        join removes it)."""
        name, k, label, where = points[0]
        for how, call, when, expected in (("mid-copy", self.write_call, most_writes // 2, "old"),
                                          ("at " + label, name, k, where)):
            self.injected(report, call, when, expected, "killed " + how, keep=True)
            left = len(sl.temp_leftovers(self.folder))
            other = os.path.join(self.folder, "other.mp3")
            sl.join(other, [self.added])
            os.remove(other)
            remaining = sl.remove_leftovers(self.folder)
            if call == self.write_call:
                report.expect(left == 0, "%s: a join killed mid-copy left its file" % self.label)
            report.expect(remaining == 0, "%s, killed %s: a later join left the killed join's "
                          "file" % (self.label, how))
            report.figure("  killed %s: %d temporary file left, %d after a later join in the "
                          "folder" % (how, left, remaining))

    def plan(self):
        """From a traced run that is not killed: how many writes each thread makes,
        and the later calls of the joining thread that `when=K` singles out, each
        with the state the destination must be in if the program dies there."""
        trace = os.path.join(self.folder, "trace.txt")
        subprocess.run(["strace", "-f", "-y", "-qq", "-s", "0", "-o", trace,
                        "-e", "trace=" + POINT_CALLS] + self.command(), check=True,
                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, timeout=300)
        calls = sorted(parse_trace(sl.read(trace).decode(errors="surrogateescape")),
                       key=lambda c: c.start)
        os.remove(trace)
        self.restore()
        writes = collections.Counter(c.pid for c in calls if c.name in WRITES)
        # The call the program writes its data with, for the kills at the Kth write.
        self.write_call = collections.Counter(c.name for c in calls
                                              if c.name in WRITES).most_common(1)[0][0]
        rename = next(c for c in calls if c.name.startswith("rename") and succeeded(c))
        worker = rename.pid
        # The temporary file, made without a name or exclusively (the destination's
        # lock file is neither).
        created = next(c for c in calls if c.pid == worker and
                       ("O_EXCL" in "".join(c.args) or "O_TMPFILE" in "".join(c.args)))
        created_path = fd_path(created.result)
        seen = collections.Counter()  # (pid, name) -> calls started so far
        first = {}  # (name, k) -> the call that is the kth of its thread first
        points = []
        for call in calls:
            seen[call.pid, call.name] += 1
            k = seen[call.pid, call.name]
            first.setdefault((call.name, k), call)
            if call.pid == worker and call.start >= created.start and call.name not in WRITES \
                    and first[call.name, k] is call:
                # Only the join's own files: the C library reads files of its own (such as
                # /proc/sys/vm/overcommit_memory when freeing memory) in some runs only.
                what = {created_path: "temporary file", self.folder: "folder",
                        self.dest: "destination"}.get(subject(call))
                if what is None:
                    continue
                where = "new" if call.start > rename.start else "old"
                points.append((call.name, k, "%s #%d %s" % (call.name, k, what), where))
        return max(writes.values()), points


def subject(call):
    """The file a call works on: the one opened, renamed, flushed or closed."""
    if call.name.startswith("open"):
        return fd_path(call.result) or string_value(call.args[1])
    if call.args[0].startswith('"'):
        return string_value(call.args[0])
    return fd_path(call.args[0]) or call.args[0]


def spread(count, top):
    """count values from 1 to top, evenly spread, both ends included."""
    if count >= top:
        return list(range(1, top + 1))
    return sorted({1 + round(i * (top - 1) / (count - 1)) for i in range(count)})


def run_site(report, site, write_kills, random_kills, signals):
    most_writes, points = site.plan()
    report.figure("%s: a run takes %.2f s with %d writes by its busiest thread" % (
        site.label, site.duration, most_writes))
    killed = 0
    for k in spread(write_kills, most_writes):
        killed += site.injected(report, site.write_call, k, "old", "killed at write %d" % k)
    report.expect(killed == len(spread(write_kills, most_writes)),
                  "%s: not every write injection killed the program" % site.label)
    for name, k, label, where in points:
        # The C library opens files of its own in some runs only (see plan()): where the
        # run makes one call fewer of that kind, the kth never comes, and the kill goes to
        # the call before, which the run's trace then judges as it lands.
        happened = any(site.injected(report, name, k - back, where, "killed at " + label)
                       for back in range(min(k, 3)))
        report.expect(happened, "%s: the kill at %s did not happen" % (site.label, label))
    site.later_join(report, most_writes, points)
    # Some runs end before their kill arrives: draw until enough were killed.
    random_runs, random_killed = 0, 0
    while random_killed < random_kills and random_runs < 3 * random_kills:
        random_killed += site.at_random_time(report)
        random_runs += 1
    cancelled = sum(site.signalled(report, (signal.SIGTERM, signal.SIGHUP)[i % 2])
                    for i in range(signals))
    report.figure("  killed at %d of the writes, at %d later calls (%s), and %d times at "
                  "random times (%d runs)" % (len(spread(write_kills, most_writes)), len(points),
                                               ", ".join(p[2] for p in points), random_killed,
                                               random_runs))
    report.figure("  runs %d, killed %d; destination old %d, new %d, other %d; temporary "
                  "files left %d; kills on the other side of the rename than planned %d" % (
                      sum(site.outcomes.values()), site.kills, site.outcomes["old"],
                      site.outcomes["new"], site.outcomes["other"], site.leftovers,
                      site.elsewhere))
    if signals:
        report.figure("  SIGTERM or SIGHUP at random times: %d runs, %d cancelled, checks "
                      "above; temporary files left 0 required" % (signals, cancelled))


def main():
    sl.require_program()
    sl.require_tool("strace")
    report = sl.Report("Crash consistency (SIGKILL during an extension)")
    rng = random.Random(int(os.environ.get("QUILLOP_SEED", "0")) or None)
    sources = sl.scratch("quillop-crash-src-", "/dev/shm" if os.path.isdir("/dev/shm") else None)
    sites = []
    try:
        big, added = os.path.join(sources, "big.bin"), os.path.join(sources, "added.bin")
        sl.random_file(big, OLD_SIZE)
        sl.random_file(added, ADDED_SIZE)
        # (folder, write kills, random kills, catchable signals) at CI size and long.
        layout = [("/dev/shm", (16, 16, 6), (85, 320, 40)), (os.getcwd(), (4, 4, 0), (30, 80, 0))]
        for base, ci, long in layout:
            if not os.path.isdir(base):
                continue
            site = Site(base, "in " + base, big, added, rng)
            sites.append(site)
            run_site(report, site, *(long if sl.LONG else ci))
        total = collections.Counter()
        for site in sites:
            total += site.outcomes
        report.figure("all: %d runs, %d killed; destination old %d, new %d, other %d; "
                      "temporary files left %d" % (
                          sum(total.values()), sum(s.kills for s in sites), total["old"],
                          total["new"], total["other"], sum(s.leftovers for s in sites)))
    finally:
        for site in sites:
            shutil.rmtree(site.folder, ignore_errors=True)
        shutil.rmtree(sources, ignore_errors=True)
    report.finish()


if __name__ == "__main__":
    main()
