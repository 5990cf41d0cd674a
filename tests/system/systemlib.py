"""What the system-level scripts share: the program under test, the run size,
scratch folders, wrapped files made by the program itself, the outcome checks and
the way a script reports its figures and its verdict.

Every script exits 0 when every check held, 1 when one failed and SKIP (77) when
the machine cannot run it (no strace, no permission to mount). Under CI=true a
check that cannot run fails instead: CI's machine is set up to run them all, and
a skip there would hide what only these checks catch."""

import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

QUILLOP = os.environ.get("QUILLOP", "")
LONG = os.environ.get("QUILLOP_LONG", "") not in ("", "0")
SKIP = 77
# The join's temporary files: 16 drawn characters and ".mp3", in the destination's folder.
TEMP_NAME = re.compile(r"^.{16}\.mp3$")


def read(path):
    with open(path, "rb") as f:
        return f.read()


def same_bytes(path, data):
    """True when the file holds exactly data; read a chunk at a time, since the
    files here are tens of MiB."""
    if os.path.getsize(path) != len(data):
        return False
    view, chunk = memoryview(data), 1 << 20
    with open(path, "rb") as f:
        for offset in range(0, len(data), chunk):
            if f.read(chunk) != view[offset:offset + chunk]:
                return False
    return True


def quillop(args, cwd=None, timeout=300, **kwargs):
    return subprocess.run([QUILLOP] + args, cwd=cwd, stdin=subprocess.DEVNULL,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=timeout,
                          **kwargs)


def temp_leftovers(folder):
    return sorted(n for n in os.listdir(folder) if TEMP_NAME.match(n))


def remove_leftovers(folder):
    names = temp_leftovers(folder)
    for name in names:
        os.remove(os.path.join(folder, name))
    return len(names)


def scratch(prefix, base=None):
    """A new empty folder, by its real path (traces name files by their real paths)."""
    return os.path.realpath(tempfile.mkdtemp(prefix=prefix, dir=base))


def random_file(path, size):
    """size bytes of noise: sources need not be MP3 files for these checks."""
    block = os.urandom(1 << 20)
    with open(path, "wb") as f:
        for offset in range(0, size, len(block)):
            f.write(block[: min(len(block), size - offset)])


def join(dest, sources, cwd=None, **kwargs):
    """A join that must succeed: the way these scripts make their wrapped files."""
    result = quillop(["join", "-q", "--no-warnings", dest] + sources, cwd=cwd, **kwargs)
    if result.returncode != 0:
        raise RuntimeError("join %s failed: %s" % (dest, result.stderr.decode(errors="replace")))


def check_intact(path):
    """True when `quillop check` accepts the file."""
    return quillop(["check", "-q", path]).returncode == 0


class Report:
    """Collects failed checks and figures; finish() prints the verdict and exits."""

    def __init__(self, title):
        self.title = title
        self.failures = []
        self.started = time.monotonic()
        # Stopped from outside (kill, timeout): unwind, so that scratch folders and
        # mounts are removed.
        signal.signal(signal.SIGTERM, lambda number, frame: sys.exit(128 + number))
        print("%s (%s size)" % (title, "long" if LONG else "CI"), flush=True)

    def figure(self, text):
        print("  " + text, flush=True)

    def expect(self, condition, message):
        if not condition:
            self.failures.append(message)
            print("  FAIL: " + message, flush=True)
        return condition

    def finish(self):
        elapsed = time.monotonic() - self.started
        print("  wall time: %.1f s" % elapsed)
        if self.failures:
            print("%s: %d check(s) failed" % (self.title, len(self.failures)))
            sys.exit(1)
        print("%s: all checks passed" % self.title)
        sys.exit(0)


def require_program():
    if not QUILLOP or not os.access(QUILLOP, os.X_OK):
        print("set QUILLOP to the built quillop program")
        sys.exit(2)


def skip(message):
    if os.environ.get("CI", "") == "true":
        print("FAILED (cannot run under CI=true): " + message)
        sys.exit(1)
    print("SKIPPED: " + message)
    sys.exit(SKIP)


def part_cannot_run(report, message):
    """A part of a script that this machine cannot run: skipped, but under CI=true
    a failed check, as skip() is."""
    if os.environ.get("CI", "") == "true":
        report.expect(False, message + " (under CI=true every part must run)")
    else:
        report.figure(message + ": part skipped")


def require_tool(name):
    if shutil.which(name) is None:
        skip("%s is not installed" % name)
