#!/usr/bin/python3
"""The tool speaks with one voice: each message exactly, with its exit status; the
exit status after a signal; where the join lock is kept, and the word said when no
private place for it can be had.

Run: QUILLOP=/path/to/quillop /usr/bin/python3 test_voice.py [TestClass ...]
"""

import os
import shutil
import signal
import subprocess
import time

# setUpModule and tearDownModule make the MP3 sources, once per file.
from e2e import (NEXT_STEP, QUILLOP, TEMP_NAME, BigSources, Case, PtyRun, human, main, read,  # noqa: F401
                 run, setUpModule, tearDownModule, wrapped_file, write)
from test_terminal import Screen

NOBODY = 65534
USAGE = "\nTry 'quillop%s --help' for more information.\n"


def as_nobody():
    """Drops root for a run, so that permissions apply as they do to any user."""
    os.setgroups([])
    os.setgid(NOBODY)
    os.setuid(NOBODY)


def cannot_run(case, why):
    # As the system checks do: under CI a check that cannot run fails.
    (case.fail if os.environ.get("CI") == "true" else case.skipTest)(why)


class Voice(Case):
    def test_each_message_with_its_status(self):
        self.assertRun(run(["join", "-q", "mix.mp3", "src/a.mp3"], cwd=self.work), 0)
        write(self.path("empty.mp3"), b"")
        good = wrapped_file([b"a"], [b"x" * 100])
        write(self.path("damaged.mp3"), good[:-2] + b"y" + good[-1:])
        write(self.path("cut.mp3"), good[:-50])
        write(self.path("full.mp3"), wrapped_file([b"n%d" % i for i in range(254)], [b"d"] * 254))
        write(self.path("afile"), b"")
        os.mkdir(self.path("ro"))
        os.chmod(self.path("ro"), 0o555)
        try_split, try_list, try_join = (USAGE % " split", USAGE % " list", USAGE % " join")
        cases = [
            # The status's words, lower case, as every other message.
            (["join", "empty.mp3", "src/a.mp3"], 1, "quillop: file is empty: empty.mp3\n"
             "quillop: an empty DEST holds no entries to add to: remove empty.mp3 first, or join "
             "into a new DEST\n"),
            # A join onto a file that fails its check: check's words, then the next step.
            (["check", "damaged.mp3"], 1, "quillop: bad CRC, the file may be damaged: "
             "damaged.mp3\n"),
            (["join", "cut.mp3", "src/a.mp3"], 1, "quillop: cut short: its index calls for "
             "{:,} bytes; the file has {:,}: cut.mp3\n".format(len(good), len(good) - 50) +
             NEXT_STEP % ("cut.mp3", "cut.mp3")),
            # One was given.
            (["join", "full.mp3", "src/a.mp3", "src/b.mp3"], 1, "quillop: too many files: full.mp3 "
             "holds 254 entries and 2 were given; a wrapped file holds at most 255\n"),
            (["join", "-q", "mix.mp3"] + ["src/a.mp3"] * 255, 1, "quillop: too many files: mix.mp3 "
             "holds 1 entry and 255 were given; a wrapped file holds at most 255\n"),
            # What is wrong with a destination's folder, in the system's words.
            (["join", "nope/o.mp3", "src/a.mp3"], 1, "quillop: cannot create nope/o.mp3: No such "
             "file or directory\n"),
            (["join", "afile/o.mp3", "src/a.mp3"], 1, "quillop: cannot create afile/o.mp3: Not a "
             "directory\n"),
            # A new file is created, not rewritten.
            (["join", "ro/new.mp3", "src/a.mp3"], 1, "quillop: cannot create ro/new.mp3: is in a "
             "read-only folder\n"),
            (["split", "-d", "afile/sub", "mix.mp3"], 1, "quillop: cannot create folder "
             "afile/sub: Not a directory\n"),
            # Usage errors.
            (["split", "--dir=", "mix.mp3"], 2, "quillop: option '--dir' needs a value" + try_split),
            (["split", "-d", "", "mix.mp3"], 2, "quillop: option '-d' needs a value" + try_split),
            (["list", "-"], 2, "quillop: '-' would be standard input, which quillop does not read; "
             "for a file named '-', write './-'" + try_list),
            (["join", "-", "src/a.mp3"], 2, "quillop: '-' would be standard output, which quillop "
             "writes no wrapped file to; for a file named '-', write './-'" + try_join),
            (["version"], 2, "quillop: unknown command 'version'; did you mean '--version'?"
             + USAGE % ""),
            # Options before the command are the command's.
            (["-q", "list", "mix.mp3"], 0, ""),
            (["-q", "check", "mix.mp3"], 0, ""),
            (["-q", "-d", "parts", "split", "mix.mp3"], 0, ""),
            (["-q", "join", "mix.mp3", "src/b.mp3"], 0, ""),
            (["--frob", "list", "mix.mp3"], 2, "quillop: unknown option '--frob'" + try_list),
        ]
        for args, code, stderr in cases:
            with self.subTest(args[:4]):
                self.assertRun(run(args, cwd=self.work), code, stdout="", stderr=stderr)
        self.assertEqual(read(self.path("parts", "a.mp3")), read(self.source("a.mp3")))
        self.assertEqual(os.listdir(self.path("ro")), [])
        self.assertFalse(os.path.exists(self.path("nope")))

    def test_permission_denied_is_said(self):
        if os.geteuid() != 0:
            os.chmod(self.source("a.mp3"), 0)
            preexec = None
        else:
            preexec = as_nobody
            os.chmod(self.work, 0o755)
            os.chmod(self.source("a.mp3"), 0o600)
            os.mkdir(self.path("locked"), 0o700)
        cases = [(["join", "out.mp3", "src/a.mp3"], "quillop: cannot open src/a.mp3: "
                  "Permission denied\n"),
                 (["check", "src/a.mp3"], "quillop: cannot open src/a.mp3: Permission denied\n")]
        if preexec:
            write(self.path("w.mp3"), wrapped_file([b"x.mp3"], [b"x"]))
            os.chmod(self.path("w.mp3"), 0o644)
            cases.append((["split", "-d", "locked/sub", "w.mp3"],
                          "quillop: cannot create folder locked/sub: Permission denied\n"))
        for args, stderr in cases:
            with self.subTest(args):
                result = subprocess.run([QUILLOP] + args, cwd=self.work, preexec_fn=preexec,
                                        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, timeout=60)
                self.assertRun(result, 1, stdout="", stderr=stderr)

    def test_byte_counts_are_written_one_way(self):
        result = run(["join", "mix.mp3", "src/a.mp3", "src/b.mp3"], cwd=self.work)
        size = os.path.getsize(self.path("mix.mp3"))
        self.assertRun(result, 0, stderr="", stdout="mix.mp3: 2 entries (2 added), file size "
                       "{:,} bytes\n".format(size))
        held = sum(os.path.getsize(self.source(n)) for n in ("a.mp3", "b.mp3"))
        listing = run(["list", "mix.mp3"], cwd=self.work).stdout.decode().splitlines()
        self.assertRegex(listing[-1], r"^2 entries holding %s bytes, length \d+:\d\d$"
                         % "{:,}".format(held))

    def test_an_extension_without_room_for_its_copy_says_so(self):
        if os.geteuid() != 0:
            cannot_run(self, "mounting a small file system needs root")
        point = self.path("small")
        os.mkdir(point)
        mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=256k", "tmpfs", point],
                                 stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        if mounted.returncode != 0:
            cannot_run(self, "cannot mount a tmpfs: %s" % mounted.stdout.decode().strip())
        self.addCleanup(subprocess.run, ["umount", point], check=False)
        write(self.path("old.bin"), os.urandom(150 * 1024))
        write(self.path("add.bin"), os.urandom(48 * 1024))
        self.assertRun(run(["join", "-q", "small/mix.mp3", "old.bin"], cwd=self.work), 0)
        before = read(self.path("small", "mix.mp3"))
        result = run(["join", "-q", "--no-warnings", "small/mix.mp3", "add.bin"], cwd=self.work)
        fs = os.statvfs(point)
        free = fs.f_bavail * fs.f_frsize
        needed = len(before) + 48 * 1024 + len("add.bin") + 5
        self.assertLess(48 * 1024, free)  # room for what is added, not for the copy
        self.assertRun(result, 1, stdout="", stderr=(
            "quillop: cannot write small/mix.mp3: No space left on device\n"
            "quillop: an extension needs room for a whole new copy of small/mix.mp3 beside the "
            "old one: about %s, and %s is free\n" % (human(needed), human(free))))
        self.assertEqual(read(self.path("small", "mix.mp3")), before)


class Signals(BigSources):
    """A signal ends the tool with 128 and its number, as shells, coreutils and Python
    report it; each is taken while a join waits for another one into the same file."""

    def hold(self):
        """A join into out.mp3 stopped while it holds the file, resumed at clean-up."""
        # A named temporary file (the fallback) shows when the holder has begun to write.
        holder = subprocess.Popen([QUILLOP, "join", "-q", "out.mp3", "big1.mp3", "big2.mp3"],
                                  cwd=self.work, stdin=subprocess.DEVNULL,
                                  env=dict(os.environ, QUILLOP_NAMED_TEMPORARIES="1"))
        deadline = time.monotonic() + 60
        while not any(TEMP_NAME.match(n) for n in os.listdir(self.work)):
            self.assertLess(time.monotonic(), deadline, "the holder made no temporary file")
            time.sleep(0.002)
        holder.send_signal(signal.SIGSTOP)

        def resume():
            holder.send_signal(signal.SIGCONT)
            self.assertEqual(holder.wait(timeout=120), 0)
        self.addCleanup(resume)

    def test_the_exit_status_is_128_and_the_signal(self):
        self.hold()
        for number, status in ((signal.SIGINT, 130), (signal.SIGTERM, 143), (signal.SIGHUP, 129)):
            with self.subTest(signal.Signals(number).name):
                waiter = subprocess.Popen([QUILLOP, "join", "out.mp3", "src/a.mp3"], cwd=self.work,
                                          stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                          stderr=subprocess.PIPE)
                first = waiter.stderr.readline()
                waiter.send_signal(number)
                stdout, rest = waiter.communicate(timeout=60)
                self.assertEqual((waiter.returncode, stdout, first + rest),
                                 (status, b"", b"quillop: waiting for another join into out.mp3\n"
                                               b"quillop: cancelled: out.mp3\n"))

    def test_ctrl_c_while_waiting_leaves_the_message_on_a_line_of_its_own(self):
        self.hold()
        waiter = PtyRun(["join", "out.mp3", "src/a.mp3"], cwd=self.work)
        self.assertTrue(waiter.wait_for(b"waiting for another join"), waiter.seen)
        os.write(waiter.master, b"\x03")  # the terminal echoes ^C and interrupts
        code, _, seen = waiter.finish()
        self.assertEqual(code, 130, seen)
        self.assertIn(b"^C", seen)
        self.assertEqual(Screen(80).feed(seen).rows(),
                         ["quillop: waiting for another join into out.mp3",
                          "quillop: cancelled: out.mp3"])


class LockFolder(Case):
    """Where joins into one file are held apart: /tmp/quillop-<uid>, the same for every
    process of the user; where another user took that name, $XDG_RUNTIME_DIR/quillop;
    and where neither can be had, one word that joins are not kept apart."""

    def setUp(self):
        super().setUp()
        if os.geteuid() != 0:
            cannot_run(self, "making another user's lock folder needs root")
        os.chmod(self.work, 0o777)
        os.chmod(self.src, 0o755)
        self.shared = "/tmp/quillop-%d" % NOBODY
        # Another user's folder of that name: as root made it, nobody may not use it.
        shutil.rmtree(self.shared, ignore_errors=True)
        os.mkdir(self.shared, 0o700)
        self.addCleanup(shutil.rmtree, self.shared, True)

    def join(self, runtime, *sources):
        env = {k: v for k, v in os.environ.items() if k != "XDG_RUNTIME_DIR"}
        if runtime is not None:
            env["XDG_RUNTIME_DIR"] = runtime
        return subprocess.run([QUILLOP, "join", "out.mp3"] + list(sources), cwd=self.work,
                              env=env, preexec_fn=as_nobody, stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)

    def test_the_runtime_folder_stands_in_and_else_one_word_is_said(self):
        private = self.path("run")
        os.mkdir(private, 0o700)
        os.chown(private, NOBODY, NOBODY)
        shared_too = self.path("open")
        os.mkdir(shared_too, 0o777)
        os.chown(shared_too, NOBODY, NOBODY)
        word = ("quillop: warning: /tmp/quillop-%d: belongs to another user, and there is no "
                "private $XDG_RUNTIME_DIR to use instead: joins into one file are not kept apart\n"
                % NOBODY)
        for runtime, stderr in ((None, word), (shared_too, word), (private, "")):
            with self.subTest(runtime=runtime):
                if os.path.exists(self.path("out.mp3")):
                    os.remove(self.path("out.mp3"))
                result = self.join(runtime, "src/a.mp3")
                self.assertRun(result, 0, stderr=stderr)
                self.assertEqual(os.listdir(self.shared), [])
        # The lock went into the runtime folder (and its file with the join).
        made = os.stat(os.path.join(private, "quillop"))
        self.assertEqual((made.st_uid, made.st_mode & 0o777), (NOBODY, 0o700))
        self.assertEqual(os.listdir(os.path.join(private, "quillop")), [])
        # With a folder of its own in /tmp, nothing is said and the runtime folder is not used.
        shutil.rmtree(self.shared)
        shutil.rmtree(private)
        os.remove(self.path("out.mp3"))
        self.assertRun(self.join(None, "src/a.mp3"), 0, stderr="")
        self.assertEqual(os.stat(self.shared).st_uid, NOBODY)


if __name__ == "__main__":
    main()
