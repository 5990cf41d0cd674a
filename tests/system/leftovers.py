#!/usr/bin/python3
"""Nothing but its own: what a join leaves in its folder and what it removes there.

  - Files of the user's that look like a killed join's temporary file (a name of
    16 characters of the temporary alphabet, a wrapped file whose CRC field is
    zero, old and new times) survive, byte for byte and untouched, a join, an
    extension, check, list, split and join --cue in their folder.
  - SIGKILL at moments spread over a large join, an extension and a --cue join,
    where the file system offers unnamed files (tmpfs, ext4): afterwards the folder
    holds the sources and the old or new destination (and sheet), nothing else.
  - With named temporary files forced (QUILLOP_NAMED_TEMPORARIES), a join killed
    mid-copy leaves its file, and the next join in the folder removes that file
    and nothing else.

Run: QUILLOP=/path/to/quillop /usr/bin/python3 leftovers.py
"""

import os
import shutil
import signal
import subprocess
import sys
import time

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import systemlib as sl  # noqa: E402

CRC_FIELD = slice(468, 472)
DAY = 86400
# name, CRC field zeroed, age in seconds
LOOK_ALIKES = [
    ("abcdefghijklmnop.mp3", True, 3 * DAY),
    ("summer-party-mix.mp3", True, 3 * DAY),
    ("Summer_Party_Mix.mp3", True, 0),
    ("-RUk92T3NijinESi.mp3", True, 0),
    ("0123456789abcdef.mp3", False, 400 * DAY),
    ("0123456789abcdef.tmp", True, 3 * DAY),
]


def unnamed_files_work(folder):
    try:
        os.close(os.open(folder, os.O_TMPFILE | os.O_RDWR, 0o600))
        return True
    except OSError:
        return False


def state(folder):
    """Every entry of the folder with its bytes and time."""
    out = {}
    for name in os.listdir(folder):
        path = os.path.join(folder, name)
        if os.path.isfile(path):
            out[name] = (sl.read(path), os.stat(path).st_mtime_ns)
    return out


def look_alikes(report, work):
    folder = sl.scratch("quillop-lookalike-", work)
    try:
        one, two = os.path.join(folder, "one.mp3"), os.path.join(folder, "two.mp3")
        sl.random_file(one, 300000)
        sl.random_file(two, 200000)
        made = os.path.join(work, "made-%d.mp3" % os.getpid())
        sl.join(made, [one, two])
        wrapped = bytearray(sl.read(made))
        os.remove(made)
        zeroed = bytes(wrapped[:CRC_FIELD.start]) + bytes(4) + bytes(wrapped[CRC_FIELD.stop:])
        now = time.time()
        for name, zero, age in LOOK_ALIKES:
            path = os.path.join(folder, name)
            with open(path, "wb") as f:
                f.write(zeroed if zero else bytes(wrapped))
            os.utime(path, (now - age, now - age))
        theirs = {n: v for n, v in state(folder).items() if n in dict((l[0], 0) for l in LOOK_ALIKES)}
        names = [n for n, _, _ in LOOK_ALIKES]
        runs = [
            ("join", ["join", "-q", "x.mp3", "one.mp3"]),
            ("extension", ["join", "-q", "x.mp3", "two.mp3"]),
            ("check", ["check", "-q", "--"] + names + ["x.mp3"]),
            ("list", ["list", "--"] + names + ["x.mp3"]),
            ("split", ["split", "-q", "-d", "parts", "x.mp3"]),
            ("split --no-check of a look-alike", ["split", "-q", "--no-check", "-d", "rescued",
                                                  "--", "summer-party-mix.mp3"]),
            ("join --cue", ["join", "-q", "--cue", "y.mp3", "one.mp3", "two.mp3"]),
            ("join --cue again", ["join", "-q", "--cue", "y.mp3", "one.mp3"]),
        ]
        for label, args in runs:
            sl.quillop(args, cwd=folder)
            now_state = state(folder)
            for name, value in theirs.items():
                report.expect(now_state.get(name) == value,
                              "look-alike %s changed or removed by %s" % (name, label))
        expected = set(theirs) | {"one.mp3", "two.mp3", "x.mp3", "y.mp3", "y.cue"}
        report.expect(set(os.listdir(folder)) == expected | {"parts", "rescued"},
                      "folder after the runs: %s" % sorted(os.listdir(folder)))
        report.figure("%d look-alike files kept through %d commands" % (len(theirs), len(runs)))
    finally:
        shutil.rmtree(folder, ignore_errors=True)


class Scene:
    """A folder with sources and perhaps an old destination, a command and the
    files it may leave."""

    def __init__(self, work, label, sizes, existing, cue):
        self.label = label
        self.folder = sl.scratch("quillop-kill-", work)
        self.sources = []
        for i, size in enumerate(sizes):
            path = os.path.join(self.folder, "s%d.mp3" % i)
            sl.random_file(path, size)
            self.sources.append(path)
        self.dest = os.path.join(self.folder, "dest.mp3")
        self.sheet = os.path.join(self.folder, "dest.cue")
        self.cue = cue
        self.old, self.old_sheet = None, None
        if existing:
            sl.join(self.dest, [self.sources[0]] + (["--cue"] if cue else []))
            self.old = sl.read(self.dest)
            self.old_sheet = sl.read(self.sheet) if cue else None
        self.pristine = state(self.folder)
        started = time.monotonic()
        subprocess.run(self.command(), check=True, stdout=subprocess.DEVNULL)
        self.duration = time.monotonic() - started
        self.new = sl.read(self.dest)
        self.new_sheet = sl.read(self.sheet) if cue else None
        self.restore()

    def command(self):
        return [sl.QUILLOP, "join", "-q", "--no-warnings"] + (["--cue"] if self.cue else []) + \
            [self.dest] + self.sources[1:]

    def restore(self):
        for name in os.listdir(self.folder):
            if name not in self.pristine:
                os.remove(os.path.join(self.folder, name))
        for name, (data, _) in self.pristine.items():
            path = os.path.join(self.folder, name)
            if not os.path.exists(path) or not sl.same_bytes(path, data):
                with open(path, "wb") as f:
                    f.write(data)

    def kill_at(self, delay, env=None):
        proc = subprocess.Popen(self.command(), stdin=subprocess.DEVNULL, env=env,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(delay)
        proc.send_signal(signal.SIGKILL)
        proc.wait()
        return proc.returncode == -signal.SIGKILL

    def kill_once_named(self, env):
        """Kills the join as soon as its named temporary file is being written,
        whatever the machine's speed; returns the temporary files left."""
        proc = subprocess.Popen(self.command(), stdin=subprocess.DEVNULL, env=env,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 30
        # Once bytes are in it: the record is written before the first of them.
        def writing():
            for name in sl.temp_leftovers(self.folder):
                try:
                    if os.path.getsize(os.path.join(self.folder, name)) > 0:
                        return True
                except FileNotFoundError:  # renamed meanwhile
                    pass
            return False
        while not writing() and proc.poll() is None and time.monotonic() < deadline:
            time.sleep(0.0005)
        proc.send_signal(signal.SIGKILL)
        proc.wait()
        return sl.temp_leftovers(self.folder)

    def judge(self, report, how):
        names = set(os.listdir(self.folder))
        allowed = set(self.pristine) | {"dest.mp3"} | ({"dest.cue"} if self.cue else set())
        report.expect(names <= allowed, "%s, %s: left %s" % (
            self.label, how, sorted(names - allowed)))
        if os.path.exists(self.dest):
            report.expect(sl.same_bytes(self.dest, self.new) or
                          (self.old is not None and sl.same_bytes(self.dest, self.old)),
                          "%s, %s: destination is neither file" % (self.label, how))
        else:
            report.expect(self.old is None, "%s, %s: destination gone" % (self.label, how))
        if self.cue and os.path.exists(self.sheet):
            sheet = sl.read(self.sheet)
            report.expect(sheet in (self.old_sheet, self.new_sheet),
                          "%s, %s: sheet is neither" % (self.label, how))

    def close(self):
        shutil.rmtree(self.folder, ignore_errors=True)


def kills(report, work, moments):
    scenes = []
    try:
        big = [4 << 20, 40 << 20, 40 << 20]
        for label, existing, cue in (("new join", False, False), ("extension", True, False),
                                     ("--cue join", True, True)):
            scene = Scene(work, label, big, existing, cue)
            scenes.append(scene)
            killed = 0
            for i in range(moments):
                delay = scene.duration * 1.1 * i / (moments - 1)
                killed += scene.kill_at(delay)
                scene.judge(report, "killed after %.3f s" % delay)
                scene.restore()
            report.figure("%s: a run takes %.2f s; %d of %d runs killed at spread moments" % (
                label, scene.duration, killed, moments))
        # The fallback: a named file, left by a kill mid-copy, recorded; the next join
        # in the folder (into another file) removes it and nothing else.
        scene = scenes[1]
        env = dict(os.environ, QUILLOP_NAMED_TEMPORARIES="1")
        left = scene.kill_once_named(env)
        report.expect(len(left) == 1, "named fallback: a kill mid-copy left %s" % left)
        other = os.path.join(scene.folder, "other.mp3")
        sl.join(other, [scene.sources[1]], env=env)
        report.expect(sl.temp_leftovers(scene.folder) == [],
                      "named fallback: the next join left %s" % sl.temp_leftovers(scene.folder))
        os.remove(other)
        scene.judge(report, "named fallback, after the next join")
        report.figure("named fallback: the killed join's file %s removed by the next join" %
                      ("was" if left else "(none left)"))
    finally:
        for scene in scenes:
            scene.close()


def main():
    sl.require_program()
    report = sl.Report("Leftovers (look-alike files kept, killed joins leave nothing)")
    work = "/dev/shm" if os.path.isdir("/dev/shm") else os.getcwd()
    if not unnamed_files_work(work):
        sl.skip("%s offers no unnamed files (O_TMPFILE)" % work)
    look_alikes(report, work)
    kills(report, work, 12)
    report.finish()


if __name__ == "__main__":
    main()
