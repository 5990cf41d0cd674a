#!/usr/bin/env python3
"""Joins that take turns, between processes: a `quillop join` into one.mp3 is
stopped (SIGSTOP, as Ctrl-Z or a debugger would) while it holds its destination.
Then a join into two.mp3 of the same folder must end at once; a join into
one.mp3 must say "waiting for another join into one.mp3" on standard error after
about half a second and end on Ctrl-C (SIGINT) with status 130, leaving nothing;
once resumed, the stopped join ends well. Last, joins into a folder that can be
written but not read (mode 333, a drop box) make and extend their file; as root
the tool runs without the privileges that would read the folder anyway."""

import json
import os
import shutil
import signal
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import systemlib as sl  # noqa: E402

WAITING = "waiting for another join into "


def entries(path):
    listed = sl.quillop(["list", "--json", path])
    if listed.returncode != 0:
        return None
    # Each source was given by its absolute path, which the tool stores without its root.
    return ["/" + e["name"] for e in json.loads(listed.stdout)["entries"]]


def stopped_while_holding(work, dest, source):
    """A join into dest, stopped once its temporary file exists: it holds dest then.
    Named temporary files (the fallback) make that moment visible."""
    run = subprocess.Popen([sl.QUILLOP, "join", "-q", "--no-warnings", dest, source],
                           stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                           stderr=subprocess.PIPE,
                           env=dict(os.environ, QUILLOP_NAMED_TEMPORARIES="1"))
    deadline = time.monotonic() + 30
    while not sl.temp_leftovers(work) and run.poll() is None and time.monotonic() < deadline:
        time.sleep(0.001)
    os.kill(run.pid, signal.SIGSTOP)
    return run


def lock_between_processes(report, work):
    big = os.path.join(work, "big.mp3")
    small = os.path.join(work, "small.mp3")
    sl.random_file(big, 128 << 20)
    sl.random_file(small, 80000)
    one, two = os.path.join(work, "one.mp3"), os.path.join(work, "two.mp3")
    holder = stopped_while_holding(work, one, big)
    try:
        if not report.expect(holder.poll() is None and sl.temp_leftovers(work),
                             "the first join ended before it could be stopped"):
            return
        started = time.monotonic()
        other = sl.quillop(["join", "-q", "--no-warnings", two, small], timeout=60)
        took = time.monotonic() - started
        report.figure("join into two.mp3 beside a stopped join into one.mp3: %.2f s" % took)
        report.expect(other.returncode == 0 and took < 10, "a join into another file of the "
                      "folder waited or failed: exit %d" % other.returncode)
        report.expect(entries(two) == [small], "two.mp3 does not hold its entry")

        waiter = subprocess.Popen([sl.QUILLOP, "join", "-q", "--no-warnings", one, small],
                                  stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE)
        said = []
        reader = threading.Thread(target=lambda: said.append(waiter.stderr.read()))
        reader.start()
        started = time.monotonic()
        time.sleep(2)
        report.expect(waiter.poll() is None, "the join into one.mp3 did not wait")
        os.kill(waiter.pid, signal.SIGINT)
        try:
            waiter.wait(timeout=10)
        except subprocess.TimeoutExpired:
            waiter.kill()
            waiter.wait()
        reader.join()
        err = said[0].decode(errors="replace") if said else ""
        report.figure("the waiting join said %r and ended %.2f s after it started, on Ctrl-C"
                      % (err.strip(), time.monotonic() - started))
        report.expect(err.startswith("quillop: " + WAITING + one + "\n"),
                      "the waiting join did not say so: %r" % err)
        report.expect(waiter.returncode == 130, "Ctrl-C while waiting gave exit %s, not 130"
                      % waiter.returncode)
    finally:
        os.kill(holder.pid, signal.SIGCONT)
        _, err = holder.communicate(timeout=300)
    report.expect(holder.returncode == 0, "the stopped join, resumed, failed: %s"
                  % err.decode(errors="replace").strip())
    report.expect(entries(one) == [big], "one.mp3 does not hold exactly its first entry")
    report.expect(not sl.temp_leftovers(work), "temporary files left")


def unprivileged():
    """How to run the tool so that a folder's mode binds it: as root, without the
    capabilities that read and search any folder. None when that cannot be done."""
    if os.geteuid() != 0:
        return []
    if shutil.which("setpriv") is None:
        return None
    drop = "-dac_override,-dac_read_search"
    return ["setpriv", "--inh-caps=" + drop, "--bounding-set=" + drop, "--"]


def write_only_folder(report, work):
    """False when a folder's mode binds nothing here."""
    drop = os.path.join(work, "drop")
    os.mkdir(drop)
    sources = [os.path.join(work, "w%d.mp3" % k) for k in range(2)]
    for k, source in enumerate(sources):
        sl.random_file(source, 30000 + k)
    dest = os.path.join(drop, "mix.mp3")
    os.chmod(drop, 0o333)
    try:
        prefix = unprivileged()
        if prefix is None or subprocess.run(prefix + ["ls", drop], stdout=subprocess.DEVNULL,
                                            stderr=subprocess.DEVNULL).returncode == 0:
            return False
        for k, source in enumerate(sources):
            run = subprocess.run(prefix + [sl.QUILLOP, "join", "-q", "--no-warnings", dest, source],
                                 stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, timeout=60)
            report.expect(run.returncode == 0, "%s the file in a write-only folder: exit %d: %s"
                          % ("making" if k == 0 else "extending", run.returncode,
                             run.stderr.decode(errors="replace").strip()))
    finally:
        os.chmod(drop, 0o755)
    report.expect(entries(dest) == sources, "the write-only folder's file does not hold both")
    report.expect(not sl.temp_leftovers(drop), "temporary files left in the write-only folder")
    report.figure("write-only folder: a new join and an extension")
    return True


def main():
    sl.require_program()
    report = sl.Report("Joins taking turns between processes")
    work = sl.scratch("quillop-lock-")
    try:
        lock_between_processes(report, work)
        write_only = write_only_folder(report, work)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    if not write_only and not report.failures:
        sl.skip("a folder of mode 333 can be read here (root without setpriv?)")
    report.finish()


if __name__ == "__main__":
    main()
