#!/usr/bin/python3
"""Usage: help texts, the bare command, suggestions, -q on every command,
messages that lead somewhere, and standard output that cannot take the results.

Run: QUILLOP=/path/to/quillop /usr/bin/python3 test_usage.py [TestClass ...]
"""

import json
import os
import re
import shutil
import subprocess

# setUpModule and tearDownModule make the MP3 sources, once per file.
from e2e import (Case, LIST_HEAD, QUILLOP, main, read, run, setUpModule,  # noqa: F401
                 tearDownModule, temp_leftovers, wrapped_file, write)


class Messages(Case):
    """Messages that lead somewhere: each says what to type instead."""

    def test_what_was_likely_meant(self):
        shutil.copy(self.source("a.mp3"), self.path("-dash.mp3"))
        self.assertRun(run(["join", "-q", "mix.mp3", "src/a.mp3"], cwd=self.work), 0)
        dest_first = "quillop: DEST comes first, then the SOURCE files: quillop join "
        usage = "\nTry 'quillop %s --help' for more information.\n"
        cases = [
            # The destination typed last: no such file, the others exist.
            (["join", "src/a.mp3", "src/b.mp3", "new mix.mp3"], 1,
             "quillop: no such file: new mix.mp3\n" + dest_first
             + "'new mix.mp3' src/a.mp3 src/b.mp3\n"),
            # ... or a wrapped file, with a plain MP3 first.
            (["join", "src/a.mp3", "src/b.mp3", "mix.mp3"], 1,
             "quillop: not a wrapped file: src/a.mp3\n" + dest_first
             + "mix.mp3 src/a.mp3 src/b.mp3\n"),
            (["join", "odd.mp3", "-dash.mp3"], 2,
             "quillop: unknown option '-d'; for the file '-dash.mp3', put '--' before it or "
             "write './-dash.mp3'" + usage % "join"),
            (["check", "-"], 2, "quillop: '-' would be standard input, which quillop does not "
             "read; for a file named '-', write './-'" + usage % "check"),
            (["join", "-q", "mix.mp3"] + ["src/a.mp3"] * 255, 1,
             "quillop: too many files: mix.mp3 holds 1 entry and 255 were given; a wrapped "
             "file holds at most 255\n"),
        ]
        for args, code, stderr in cases:
            with self.subTest(args[:4]):
                self.assertRun(run(args, cwd=self.work), code, stdout="", stderr=stderr)
        self.assertFalse(os.path.exists(self.path("new mix.mp3")))
        self.assertFalse(os.path.exists(self.path("odd.mp3")))

    def test_list_takes_several_files_as_check_does(self):
        self.assertRun(run(["join", "-q", "one.mp3", "src/a.mp3"], cwd=self.work), 0)
        self.assertRun(run(["join", "-q", "two.mp3", "src/b.mp3", "src/c.mp3"], cwd=self.work), 0)
        alone = {f: run(["list", f], cwd=self.work).stdout.decode() for f in ("one.mp3", "two.mp3")}
        self.assertRun(run(["list", "one.mp3", "missing.mp3", "two.mp3"], cwd=self.work), 1,
                       stdout="one.mp3:\n%s\ntwo.mp3:\n%s" % (alone["one.mp3"], alone["two.mp3"]),
                       stderr="quillop: no such file: missing.mp3\n")
        result = run(["list", "--json", "one.mp3", "two.mp3"], cwd=self.work)
        self.assertRun(result, 0, stderr="")
        self.assertEqual(json.loads(result.stdout), {"count": 2, "files": [
            json.loads(run(["list", "--json", f], cwd=self.work).stdout)
            for f in ("one.mp3", "two.mp3")]})
        # A file that fails keeps its place, with its error, as in check --json.
        result = run(["list", "--json", "one.mp3", "missing.mp3", "src/a.mp3"], cwd=self.work)
        self.assertRun(result, 1, stderr="quillop: no such file: missing.mp3\n"
                                         "quillop: not a wrapped file: src/a.mp3\n")
        self.assertEqual(json.loads(result.stdout), {"count": 3, "files": [
            json.loads(run(["list", "--json", "one.mp3"], cwd=self.work).stdout),
            {"file": "missing.mp3", "error": "no such file"},
            {"file": "src/a.mp3", "error": "not a wrapped file"}]})

    def test_limits_are_in_the_help_and_q_silences_renames(self):
        for args in (["--help"], ["join", "--help"]):
            text = run(args).stdout.decode()
            self.assertIn("at most 255 entries", text)
            self.assertIn("smaller than 4 GiB", text)
        write(self.path("odd.mp3"), wrapped_file([b"a?b.mp3"], [b"x"]))
        self.assertRun(run(["split", "-q", "-d", "out", "odd.mp3"], cwd=self.work), 0,
                       stdout="", stderr="")
        self.assertEqual(os.listdir(self.path("out")), ["a_b.mp3"])

class Usage(Case):
    COMMANDS = ("join", "list", "check", "split")

    def test_every_help_fits_79_columns_and_leads_with_commands_and_examples(self):
        main_help = run(["--help"])
        self.assertRun(main_help, 0, stderr="")
        text = main_help.stdout.decode()
        for command in self.COMMANDS:
            self.assertIn("\n  %s " % command, text)
        self.assertIn("\n  join DEST SOURCE...  ", text)
        self.assertLess(text.index("Commands:"), text.index("Examples:"))
        self.assertLess(text.index("Examples:"), text.index("Options:"))
        self.assertEqual(run(["help"]).stdout, main_help.stdout)
        helps = {"": text}
        for command in self.COMMANDS:
            result = run([command, "--help"])
            self.assertRun(result, 0, stderr="")
            helps[command] = result.stdout.decode()
            self.assertTrue(helps[command].startswith("Usage: quillop %s " % command))
            self.assertIn("\nExamples:\n  quillop %s " % command, helps[command])
            self.assertEqual(run(["help", command]).stdout, result.stdout)
            # -h is help in every command, before it or after it.
            for args in ([command, "-h"], ["-h", command, "x.mp3"], [command, "-q", "-h"]):
                self.assertEqual(run(args).stdout, result.stdout, args)
        self.assertIn("DEST comes first", helps["join"])
        for command, help_text in helps.items():
            for line in help_text.splitlines():
                self.assertLessEqual(len(line), 79, (command, line))
            self.assertTrue(help_text.endswith(".\n") or help_text.endswith("help\n"), command)

    def test_no_command_prints_the_commands(self):
        result = run([])
        self.assertRun(result, 2, stdout="")
        self.assertEqual(re.findall(r"^  (\w+) ", result.stderr.decode(), re.M),
                         list(self.COMMANDS))
        self.assertTrue(result.stderr.decode().endswith(
            "Try 'quillop --help' for more information.\n"))

    def test_unknown_commands_close_to_a_real_one_suggest_it(self):
        for typed, meant in (("jion", "join"), ("joni", "join"), ("lst", "list"),
                             ("chekc", "check"), ("ch", "check"), ("spilt", "split"),
                             ("Split", "split"), ("frobnicate", None), ("x", None)):
            with self.subTest(typed):
                hint = "; did you mean '%s'?" % meant if meant else ""
                self.assertRun(run([typed, "a.mp3"]), 2, stdout="",
                               stderr="quillop: unknown command '%s'%s\nTry 'quillop --help' "
                                      "for more information.\n" % (typed, hint))

    def test_quiet_on_every_command_prints_only_errors(self):
        self.assertRun(run(["join", "-q", "w.mp3", "src/a.mp3", "src/b.mp3"], cwd=self.work),
                       0, stdout="", stderr="")
        self.assertRun(run(["join", "--quiet", "w.mp3", "src/c.mp3"], cwd=self.work),
                       0, stdout="", stderr="")
        for args in (["list", "-q", "w.mp3"], ["list", "-qH", "w.mp3"],
                     ["list", "-q", "--json", "w.mp3"], ["check", "-q", "w.mp3", "w.mp3"],
                     ["check", "-q", "--json", "w.mp3"], ["split", "-q", "-d", "p", "w.mp3"]):
            with self.subTest(args):
                self.assertRun(run(args, cwd=self.work), 0, stdout="", stderr="")
        self.assertEqual(sorted(os.listdir(self.path("p"))), ["a.mp3", "b.mp3", "c.mp3"])
        # Failures still speak.
        whole = read(self.path("w.mp3"))
        write(self.path("cut.mp3"), whole[:len(whole) // 2])
        cut_short = "cut short: its index calls for %s bytes; the file has %s" % (
            "{:,}".format(len(whole)), "{:,}".format(len(whole) // 2))
        for args, code, error in (
                # One diagnosis in both: the same words.
                (["check", "-q", "w.mp3", "cut.mp3"], 1, cut_short),
                (["list", "-q", "cut.mp3"], 1, cut_short),
                (["split", "-q", "-d", "p", "w.mp3", "1"], 1,
                 "file exists (--force overwrites it)"),
                (["join", "-q", "src/a.mp3", "src/b.mp3"], 1, "not a wrapped file")):
            with self.subTest(args):
                result = run(args, cwd=self.work)
                self.assertRun(result, code, stdout="")
                self.assertIn("quillop: %s: " % error, result.stderr.decode())
        # -f is --force.
        write(self.path("p", "a.mp3"), b"old")
        self.assertRun(run(["split", "-qf", "-d", "p", "w.mp3", "1"], cwd=self.work), 0,
                       stdout="", stderr="")
        self.assertEqual(read(self.path("p", "a.mp3")), read(self.source("a.mp3")))

# ---------------------------------------------------------------------------
# Standard output that cannot take the results


class Streams(Case):
    def setUp(self):
        super().setUp()
        self.assertRun(run(["join", "-q", "w.mp3", "src/a.mp3", "src/b.mp3"], cwd=self.work), 0)

    def run_to(self, args, stdout):
        return subprocess.run([QUILLOP] + args, cwd=self.work, stdin=subprocess.DEVNULL,
                              stdout=stdout, stderr=subprocess.PIPE, timeout=120)

    def test_a_full_output_is_a_failure_with_its_reason(self):
        for args in (["list", "w.mp3"], ["list", "--json", "w.mp3"], ["check", "w.mp3"],
                     ["split", "-d", "p", "w.mp3"], ["--help"], ["split", "--help"]):
            with self.subTest(args), open("/dev/full", "wb") as full:
                result = self.run_to(args, full)
                self.assertEqual((result.returncode, result.stderr),
                                 (1, b"quillop: cannot write standard output: "
                                     b"No space left on device\n"))
        # The work itself was done: split wrote every entry.
        self.assertEqual(sorted(os.listdir(self.path("p"))), ["a.mp3", "b.mp3"])
        # A failure keeps its own status and message.
        with open("/dev/full", "wb") as full:
            result = self.run_to(["split", "-d", "p", "w.mp3"], full)
        self.assertEqual(result.returncode, 1)
        self.assertTrue(result.stderr.startswith(b"quillop: file exists"), result.stderr)

    def test_a_reader_that_went_away_is_no_error(self):
        for args in (["list", "w.mp3"], ["list", "--json", "w.mp3"],
                     ["split", "-d", "p", "w.mp3"]):
            with self.subTest(args):
                reader, writer = os.pipe()
                os.close(reader)
                try:
                    result = self.run_to(args, writer)
                finally:
                    os.close(writer)
                self.assertEqual((result.returncode, result.stderr), (0, b""))
        self.assertEqual(sorted(os.listdir(self.path("p"))), ["a.mp3", "b.mp3"])
        self.assertEqual(temp_leftovers(self.path("p")), [])
        # The same through a shell, whose head may or may not have gone by the first write.
        result = subprocess.run("'%s' list w.mp3 | head -1" % QUILLOP, shell=True, cwd=self.work,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120)
        self.assertEqual((result.stdout, result.stderr),
                         (LIST_HEAD.encode() + b"\n", b""))


if __name__ == "__main__":
    main()
