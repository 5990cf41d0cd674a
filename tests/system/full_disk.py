#!/usr/bin/python3
"""Joins on a really full disk and under a file-size limit.

A small tmpfs (and a loop-mounted ext4) is mounted for the run; a filler file
leaves exactly F bytes free, for F stepped from 0 up past what the result needs,
for a new join and for an extension. On tmpfs, which counts whole pages, the join
must succeed exactly when the result's pages fit; on ext4, whose metadata takes a
few blocks of its own, it must fail when the data cannot fit and succeed with a
little room to spare. Then RLIMIT_FSIZE below, at and above the result's size:
it must succeed exactly when the result fits the limit. Every failure must leave
the old destination byte for byte (or none), no temporary file, and the free space
as it was.

Needs root to mount (SKIP otherwise). Run:
QUILLOP=/path/to/quillop /usr/bin/python3 full_disk.py
"""

import errno
import os
import resource
import shutil
import signal
import subprocess
import sys

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import systemlib as sl  # noqa: E402

PAGE = 4096


def free_bytes(folder):
    st = os.statvfs(folder)
    return st.f_bavail * st.f_frsize


def pages(size, unit=PAGE):
    return -(-size // unit)


class Mount:
    """A file system mounted on a new folder for the run; unmounted on exit."""

    def __init__(self, kind, size, work):
        self.kind = kind
        self.point = os.path.join(work, kind)
        os.mkdir(self.point)
        self.image = None
        if kind == "tmpfs":
            command = ["mount", "-t", "tmpfs", "-o", "size=%d" % size, "tmpfs", self.point]
        else:
            self.image = os.path.join(work, "ext4.img")
            with open(self.image, "wb") as f:
                f.truncate(size)
            made = subprocess.run(["mkfs.ext4", "-q", "-F", "-m", "0", "-b", str(PAGE),
                                   self.image], stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
            if made.returncode != 0:
                raise OSError("mkfs.ext4: " + made.stdout.decode(errors="replace"))
            command = ["mount", "-o", "loop", self.image, self.point]
        done = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        if done.returncode != 0:
            raise OSError(done.stdout.decode(errors="replace").strip())
        self.folder = os.path.join(self.point, "dest")
        os.mkdir(self.folder)
        self.fill = os.path.join(self.point, "fill")

    def unmount(self):
        subprocess.run(["umount", self.point], check=False)

    def leave_free(self, free):
        """Fills the file system until exactly `free` bytes are left: one large filler
        file, then files of one block each (ext4 spends blocks of its own on a large
        file's extents and on a growing folder, so the last blocks are counted out)."""
        shutil.rmtree(self.fill, ignore_errors=True)
        os.mkdir(self.fill)
        large = free_bytes(self.folder) - free - 32 * PAGE
        while large > 0:
            try:
                with open(os.path.join(self.fill, "large"), "wb") as f:
                    os.posix_fallocate(f.fileno(), 0, large)
                break
            except OSError:
                large -= 16 * PAGE
        small = []
        for _ in range(400):
            now = free_bytes(self.folder)
            if now == free:
                return True
            if now > free:
                small.append(os.path.join(self.fill, "%d" % len(small)))
                with open(small[-1], "wb") as f:
                    os.posix_fallocate(f.fileno(), 0, PAGE)
            elif small:
                os.remove(small.pop())
            else:
                return False
        return False

    def empty(self):
        shutil.rmtree(self.fill, ignore_errors=True)


def outcome_ok(report, label, result, dest, before, expected, must_succeed, folder, reason):
    """The rule every run obeys; returns whether the join succeeded. A failure says
    why in the system's words: `reason` (strerror's text)."""
    done = result.returncode == 0
    if not done and result.returncode == 1:
        said = result.stderr.decode(errors="replace")
        report.expect("quillop: cannot write %s: %s\n" % (dest, reason) in said,
                      "%s: the reason is not '%s': %s" % (label, reason, said.strip()))
    if must_succeed is not None:
        report.expect(done == must_succeed, "%s: exit status %d (%s)" % (
            label, result.returncode, result.stderr.decode(errors="replace").strip()))
    report.expect(result.returncode in (0, 1), "%s: ended by signal or usage error %d" % (
        label, result.returncode))
    if done:
        report.expect(os.path.exists(dest) and sl.read(dest) == expected,
                      "%s: succeeded but the result is not the expected file" % label)
    elif before is None:
        report.expect(not os.path.exists(dest), "%s: a failed new join left a file" % label)
    else:
        report.expect(sl.read(dest) == before, "%s: the old destination changed" % label)
    left = sl.remove_leftovers(folder)
    report.expect(left == 0, "%s: %d temporary file(s) left" % (label, left))
    return done


class Job:
    """A new join or an extension: its sources, old file and expected result."""

    def __init__(self, name, old, sources, expected):
        self.name, self.old, self.sources, self.expected = name, old, sources, expected

    def prepare(self, dest):
        if os.path.exists(dest):
            os.remove(dest)
        if self.old is not None:
            shutil.copyfile(self.old, dest)


def make_jobs(work):
    """Sources above the write buffer's size (1 MiB), so that the write-behind thread
    meets the full disk too; the expected results come from joins elsewhere."""
    src = os.path.join(work, "src")
    os.mkdir(src)
    first, second = os.path.join(src, "first.mp3"), os.path.join(src, "second.mp3")
    sl.random_file(first, (1 << 20) + 300 * 1024 + 11)
    sl.random_file(second, 700 * 1024 + 5)
    old = os.path.join(src, "old.wrap")
    sl.join(old, [first])
    extended = os.path.join(src, "extended.wrap")
    shutil.copyfile(old, extended)
    sl.join(extended, [second])
    return [Job("new join", None, [first], sl.read(old)),
            Job("extension", old, [second], sl.read(extended))]


def disk_steps(low, high):
    """Free-space values to try, in blocks: every one from a little below `low` (the
    least that can do) to a little above `high` (the least that must do), and a
    spread below."""
    if sl.LONG:
        return list(range(0, high + 9))
    spread = {0, 1, low // 4, low // 2, 3 * low // 4}
    return sorted(spread | set(range(max(0, low - 3), high + 4)))


def full_disk(report, mount, jobs):
    dest = os.path.join(mount.folder, "out.mp3")
    unit = PAGE
    for job in jobs:
        before = sl.read(job.old) if job.old else None
        need = pages(len(job.expected), unit)
        # ext4 spends some blocks on the file's own metadata: a band where either
        # outcome is right, as long as it is clean.
        slack = 0 if mount.kind == "tmpfs" else 16
        first_success, runs = None, 0
        for free_units in disk_steps(need, need + slack):
            mount.empty()
            job.prepare(dest)
            if not report.expect(mount.leave_free(free_units * unit),
                                 "%s: cannot leave %d bytes free" % (mount.kind,
                                                                     free_units * unit)):
                continue
            label = "%s, %s, %d of %d blocks free" % (mount.kind, job.name, free_units, need)
            must = True if free_units >= need + slack else False if free_units < need else None
            result = sl.quillop(["join", "-q", "--no-warnings", dest] + job.sources)
            runs += 1
            if outcome_ok(report, label, result, dest, before, job.expected, must,
                          mount.folder, os.strerror(errno.ENOSPC)):
                if first_success is None:
                    first_success = free_units
            elif first_success is not None:
                report.expect(False, "%s: failed with more room than a success had" % label)
            if job.old is not None or result.returncode == 0:
                os.remove(dest)
            # Nothing of the run may still hold space once the destination is gone.
            back = free_units * unit + (pages(len(before), unit) * unit if before else 0)
            now = free_bytes(mount.folder)
            if not report.expect(now == back if mount.kind == "tmpfs" else now >= back,
                                 "%s: %d bytes free afterwards, %d expected" % (label, now, back)):
                break
        report.figure("%-6s %-10s result %8d bytes = %4d blocks; %2d runs; first success at "
                      "%s blocks free" % (mount.kind, job.name, len(job.expected), need, runs,
                                          first_success))
        mount.empty()


def file_size_limit(report, work, jobs):
    folder = os.path.join(work, "limited")
    os.mkdir(folder)
    dest = os.path.join(folder, "out.mp3")
    for job in jobs:
        before = sl.read(job.old) if job.old else None
        size = len(job.expected)
        limits = sorted({0, 1, 4096, 1 << 20, size // 2, size - 4096, size - 1, size, size + 1,
                         2 * size})
        if sl.LONG:
            limits = sorted(set(limits) | set(range(0, 2 * size, 65536)))
        successes, failed = 0, len(report.failures)
        for limit in limits:
            job.prepare(dest)

            def limited(limit=limit):
                # As the program would start from a shell: the signal's default action.
                signal.signal(signal.SIGXFSZ, signal.SIG_DFL)
                resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))

            result = sl.quillop(["join", "-q", "--no-warnings", dest] + job.sources,
                                preexec_fn=limited)
            label = "RLIMIT_FSIZE %d, %s of %d bytes" % (limit, job.name, size)
            successes += outcome_ok(report, label, result, dest, before, job.expected,
                                    limit >= size, folder, os.strerror(errno.EFBIG))
        report.figure("RLIMIT_FSIZE %-10s %2d limits, %d successes, %d failed checks"
                      % (job.name, len(limits), successes, len(report.failures) - failed))


def main():
    sl.require_program()
    report = sl.Report("Full disk and file-size limit")
    work = sl.scratch("quillop-full-")
    mounts = []
    try:
        jobs = make_jobs(work)
        file_size_limit(report, work, jobs)
        for kind, size in (("tmpfs", 6 << 20), ("ext4", 16 << 20)):
            try:
                mounts.append(Mount(kind, size, work))
            except OSError as e:
                if kind == "tmpfs":
                    sl.part_cannot_run(report, "cannot mount a tmpfs (%s)" % e)
                    break
                sl.part_cannot_run(report, "cannot mount an ext4 image (%s)" % e)
                continue
            full_disk(report, mounts[-1], jobs)
    finally:
        for mount in mounts:
            mount.unmount()
        shutil.rmtree(work, ignore_errors=True)
    if not mounts and not report.failures:
        sl.skip("no file system could be mounted (not root?); the file-size limit held")
    report.finish()


if __name__ == "__main__":
    main()
