#!/usr/bin/python3
"""split with names and split points chosen by a hostile maker, names that are
no UTF-8, and the rescue of what a damaged or cut-short file holds.

Run: QUILLOP=/path/to/quillop /usr/bin/python3 test_split.py [TestClass ...]
"""

import json
import os
import shutil
import struct
import subprocess

# setUpModule and tearDownModule make the MP3 sources, once per file.
from e2e import (NO_NAMES, Case, HEADER_SIZE, LIST_HEAD, audio_fields, decoded, duration_text,  # noqa: F401
                 expected_tail, list_line, main, read, run, setUpModule, snapshot, tearDownModule,
                 temp_leftovers, wrapped_file, write)


# ---------------------------------------------------------------------------
# split with names and split points chosen by a hostile maker


class SplitHostile(Case):
    def setUp(self):
        super().setUp()
        # The folder split writes into sits among things it must not touch.
        self.outside = self.path("outside.mp3")
        write(self.outside, b"outside, keep me")
        self.dir = self.path("dir")
        os.mkdir(self.dir)
        write(os.path.join(self.dir, "exists.mp3"), b"already here")
        os.symlink(self.outside, os.path.join(self.dir, "link.mp3"))
        # Stored name, the file it becomes, and whether split says it renamed it.
        self.entries = [
            (b"/etc/passwd-x.mp3", "passwd-x.mp3", False),
            (b"../../escape.mp3", "escape.mp3", False),
            (b"C:\\..\\..\\x", "x", False),
            (b"/", "entry 4.mp3", True),
            (b"..", "entry 5.mp3", True),
            (b"a/.", "entry 6.mp3", True),
            (b"", "entry 7.mp3", True),
            (b"trailing\\", "entry 8.mp3", True),
            (b"bad\x01name.mp3", "bad_name.mp3", True),
            (b"\x1b[31mred.mp3", "_[31mred.mp3", True),
            (b"del\x7f.mp3", "del_.mp3", True),
            (b"c1\x85.mp3", "c1_.mp3", True),
            (b"dup.mp3", "dup.mp3", False),
            (b"sub/DUP.mp3", "DUP (2).mp3", False),
            (b"x:dup.mp3", "dup (3).mp3", False),
            (b"exists.mp3", "exists.mp3", False),
            (b"link.mp3", "link.mp3", False),
            (b"caf\xe9.mp3", "café.mp3", False),
            (b"bad_name.mp3", "bad_name (2).mp3", False),  # a renamed entry came first
            (b"entry 5.mp3", "entry 5 (2).mp3", False),
        ]
        self.datas = [b"entry %d " % i * (i + 1) for i in range(len(self.entries))]
        write(self.path("hostile.mp3"), wrapped_file([n for n, _, _ in self.entries], self.datas))

    def rename_lines(self):
        lines = []
        for i, (stored, target, renamed) in enumerate(self.entries):
            if renamed:
                shown = "".join(chr(c) if 0x20 <= c < 0x7F or c >= 0xA0 else "\\x%02X" % c
                                for c in stored)
                lines.append("quillop: entry %d: name not usable here, written as dir/%s: %s"
                             % (i + 1, target, shown))
        return lines

    def check_outside_untouched(self, before):
        after = snapshot(self.work)
        for path, what in before.items():
            if not path.startswith("dir"):
                self.assertEqual(after.get(path), what, path)
        self.assertEqual(sorted(p for p in after if not p.startswith("dir")),
                         sorted(p for p in before if not p.startswith("dir")))
        self.assertEqual(read(self.outside), b"outside, keep me")

    def test_without_force(self):
        before = snapshot(self.work)
        result = run(["split", "-d", "dir", "hostile.mp3"], cwd=self.work)
        self.assertRun(result, 1)
        errors = result.stderr.decode().splitlines()
        expected = self.rename_lines() + [
            "quillop: file exists (--force overwrites it): dir/exists.mp3",
            "quillop: file exists (--force overwrites it): dir/link.mp3",
        ]
        self.assertEqual(errors, expected)
        self.check_outside_untouched(before)

        written = {t: d for (_, t, _), d in zip(self.entries, self.datas)
                   if t not in ("exists.mp3", "link.mp3")}
        self.assertEqual(result.stdout.decode(), "".join("dir/%s\n" % t for t in written))
        self.assertEqual(sorted(os.listdir(self.dir)),
                         sorted(list(written) + ["exists.mp3", "link.mp3"]))
        for target, data in written.items():
            self.assertEqual(read(os.path.join(self.dir, target)), data, target)
        self.assertEqual(read(os.path.join(self.dir, "exists.mp3")), b"already here")
        self.assertEqual(os.readlink(os.path.join(self.dir, "link.mp3")), self.outside)

    def test_force_replaces_files_and_links_but_never_writes_through_a_link(self):
        before = snapshot(self.work)
        result = run(["split", "--force", "-d", "dir", "hostile.mp3"], cwd=self.work)
        self.assertRun(result, 0)
        self.assertEqual(result.stderr.decode().splitlines(), self.rename_lines())
        self.check_outside_untouched(before)
        self.assertEqual(sorted(os.listdir(self.dir)), sorted(t for _, t, _ in self.entries))
        for (_, target, _), data in zip(self.entries, self.datas):
            path = os.path.join(self.dir, target)
            self.assertFalse(os.path.islink(path), target)
            self.assertEqual(read(path), data, target)
        self.assertEqual(temp_leftovers(self.dir), [])

    def test_split_points_outside_the_file(self):
        names, datas = [b"one.mp3", b"two.mp3"], [b"first", b"second"]
        length = 4 * 2 + 8 + 8 + 20
        points = [length, length + 5, length + 5 + 0x10000]  # the second runs past the end
        write(self.path("bad.mp3"), wrapped_file(names, datas, split_points=points))
        # The index does not add up, whatever the CRC says: nothing is written...
        result = run(["split", "-d", "out", "bad.mp3"], cwd=self.work)
        self.assertRun(result, 1, stdout="",
                       stderr="quillop: cut short: its index calls for 66,046 bytes; the file "
                              "has 516: bad.mp3\n"
                              "quillop: 'quillop split --no-check bad.mp3' writes the entries "
                              "that lie wholly in it all the same\n")
        self.assertFalse(os.path.exists(self.path("out")))
        # ...but what lies wholly in the file can be rescued.
        # Each written piece is said to be unverified, after what the check would have said.
        result = run(["split", "--no-check", "-d", "out", "bad.mp3"], cwd=self.work)
        self.assertRun(result, 1, stdout="out/one.mp3\n",
                       stderr="quillop: entry 2: lies outside the file, not written: two.mp3\n"
                              "quillop: warning: bad.mp3: cut short: its index calls for 66,046 "
                              "bytes; the file has 516: 1 piece written without a verified CRC\n"
                              "quillop: warning: out/one.mp3: written without a verified CRC\n")
        self.assertEqual(os.listdir(self.path("out")), ["one.mp3"])
        self.assertEqual(read(self.path("out", "one.mp3")), b"first")

    def test_a_name_too_long_for_the_file_system_is_cut_keeping_its_extension(self):
        long_name = "\u00e9" * 200 + ".mp3"  # 404 bytes of UTF-8: past a name's 255
        stored = long_name.encode("latin-1")
        write(self.path("long.mp3"), wrapped_file([stored, b"ok.mp3"], [b"long", b"fine"]))
        cut = "\u00e9" * 125 + ".mp3"
        self.assertRun(run(["split", "-d", "out", "long.mp3"], cwd=self.work), 0,
                       stdout="out/%s\nout/ok.mp3\n" % cut,
                       stderr="quillop: entry 1: name not usable here, written as out/%s: %s\n"
                       % (cut, long_name))
        self.assertEqual(read(self.path("out", cut)), b"long")

    def test_damaged_or_foreign_files_are_refused_whole(self):
        damaged = bytearray(read(self.path("hostile.mp3")))
        damaged[-2] ^= 1
        write(self.path("damaged.mp3"), bytes(damaged))
        write(self.path("plain.mp3"), read(self.source("a.mp3")))
        rescue = ("quillop: 'quillop split --no-check damaged.mp3' writes the entries that lie "
                  "wholly in it all the same\n")
        for name, message in (("damaged.mp3", "bad CRC, the file may be damaged: damaged.mp3\n"
                               + rescue),
                              ("plain.mp3", "not a wrapped file: plain.mp3\n"),
                              ("missing.mp3", "no such file: missing.mp3\n")):
            with self.subTest(name):
                self.assertRun(run(["split", "-d", "new", name], cwd=self.work), 1, stdout="",
                               stderr="quillop: " + message)
                self.assertFalse(os.path.exists(self.path("new")))


class Names(Case):
    """A file name is the file the user named, and split gives names back as they went in."""

    def test_a_name_that_is_no_utf8_is_joined_listed_checked_and_split(self):
        work = os.fsencode(self.work)
        odd = b"w\xe9.mp3"  # a Latin-1 byte, as old disks and archives have them
        shutil.copy(self.source("a.mp3"), os.path.join(work, b"src", b"s\xff.mp3"))
        datas = [read(self.source("a.mp3")), read(self.source("b.mp3"))]

        self.assertRun(run(["join", odd, b"src/s\xff.mp3"], cwd=work), 0)
        result = run(["join", odd, "src/b.mp3"], cwd=work)  # extends that very file
        self.assertRun(result, 0)
        self.assertTrue(result.stdout.startswith(b"w\\xE9.mp3: 2 entries (1 added), "), result)
        self.assertEqual(sorted(os.listdir(work)), [b"src", odd])
        # The index keeps one byte per character: the byte that is no character is '?'.
        stored = [b"src/" + name for name in (b"s?.mp3", b"b.mp3")]
        self.assertEqual(read(os.path.join(work, odd))[HEADER_SIZE:], expected_tail(stored, datas))

        listing = run(["list", odd], cwd=work)
        self.assertRun(listing, 0)
        self.assertIn(stored[0], listing.stdout)
        listing = run(["list", "--json", odd], cwd=work)
        self.assertRun(listing, 0)
        self.assertEqual(os.fsencode(json.loads(listing.stdout)["file"]), odd)
        crc = struct.unpack(">I", read(os.path.join(work, odd))[468:472])[0]
        self.assertRun(run(["check", odd], cwd=work), 0,
                       stdout="w\\xE9.mp3: intact (CRC %08X)\n" % crc, stderr="")
        self.assertRun(run(["check", b"x\xe9.mp3"], cwd=work), 1,
                       stderr="quillop: no such file: x\\xE9.mp3\n")

        folder = b"d\xe9"
        self.assertRun(run(["split", "-d", folder, odd], cwd=work), 0,
                       stdout="d\\xE9/s_.mp3\nd\\xE9/b.mp3\n",
                       stderr="quillop: entry 1: name not usable here, written as d\\xE9/s_.mp3: "
                              "%s\n" % stored[0].decode())
        self.assertEqual(snapshot(os.path.join(work, folder)),
                         {b"s_.mp3": ("file", datas[0]), b"b.mp3": ("file", datas[1])})

    def test_every_byte_from_0x80_to_0xff_in_a_name(self):
        work = os.fsencode(self.work)
        data = read(self.source("a.mp3"))
        # Names on disk that are no UTF-8: each byte alone in the destination's name, the
        # source's and the folder split writes into. The index keeps '?' for the source's.
        for byte in range(0x80, 0x100):
            with self.subTest(byte="%02X" % byte):
                b, shown = bytes([byte]), "\\x%02X" % byte
                dest, source, folder = b"w" + b + b".mp3", b"src/s" + b + b".mp3", b"d" + b
                write(os.path.join(work, source), data)
                stored = b"src/s?.mp3"
                result = run(["join", dest, source], cwd=work)
                self.assertRun(result, 0, stdout="w%s.mp3: 1 entry (1 added), file size {:,} "
                               "bytes\n".format(HEADER_SIZE + 4 + len(stored) + 1 + 20
                                                + len(data) + 1) % shown)
                self.assertEqual(read(os.path.join(work, dest))[HEADER_SIZE:],
                                 expected_tail([stored], [data]))
                listing = run(["list", "--json", dest], cwd=work)
                self.assertRun(listing, 0, stderr="")
                self.assertEqual(os.fsencode(json.loads(listing.stdout)["file"]), dest)
                self.assertRun(run(["split", "-d", folder, dest], cwd=work), 0,
                               stdout="d%s/s_.mp3\n" % shown,
                               stderr="quillop: entry 1: name not usable here, written as "
                                      "d%s/s_.mp3: %s\n" % (shown, stored.decode()))
                self.assertEqual(read(os.path.join(work, folder, b"s_.mp3")), data)
        # The characters U+0080 to U+00FF of UTF-8 names: one byte each in the index, of
        # the same code, and back as they were, but for the C1 controls, shown as \xNN and
        # written as '_'; a small letter after its capital is numbered, as names that differ
        # in case only are in a folder.
        sources = [self.path("n%s.mp3" % chr(c)) for c in range(0x80, 0x100)]
        datas = [bytes([c]) * 3 for c in range(0x80, 0x100)]
        for path, d in zip(sources, datas):
            write(path, d)
        self.assertRun(run(["join", "-q", "--no-warnings", "all.mp3"] + sources, cwd=self.work),
                       0, stdout="", stderr="")
        stored = [s[1:].encode("latin-1") for s in sources]  # absolute, less its root
        self.assertEqual(read(self.path("all.mp3"))[HEADER_SIZE:], expected_tail(stored, datas))
        listing = run(["list", "--json", "all.mp3"], cwd=self.work)
        self.assertEqual([e["name"] for e in json.loads(listing.stdout)["entries"]],
                         [s[1:] for s in sources])
        plain = run(["list", "all.mp3"], cwd=self.work).stdout.decode().splitlines()[1:-1]
        self.assertEqual([line.split("  ")[-1] for line in plain],
                         [s[1:].replace(chr(c), "\\x%02X" % c) if c < 0xA0 else s[1:]
                          for c, s in zip(range(0x80, 0x100), sources)])
        result = run(["split", "-q", "-d", "p", "all.mp3"], cwd=self.work)
        self.assertRun(result, 0, stdout="", stderr="")
        small = set(range(0xE0, 0xFF)) - {0xF7}
        written = {"n%s%s.mp3" % (chr(c), " (2)" if c in small else ""): d
                   for c, d in zip(range(0xA0, 0x100), datas[0x20:])}
        written.update({"n_.mp3" if c == 0x80 else "n_ (%d).mp3" % (c - 0x7F): d
                        for c, d in zip(range(0x80, 0xA0), datas)})
        self.assertEqual(snapshot(self.path("p")), {n: ("file", d) for n, d in written.items()})

    def test_split_gives_posix_names_back_with_their_colons_and_backslashes(self):
        names = ["Disc 1: Intro.mp3", "Disc 2: Intro.mp3", "AC\\DC - Song.mp3"]
        for name, source in zip(names, ("a.mp3", "b.mp3", "c.mp3")):
            os.rename(self.source(source), self.source(name))
        self.assertRun(run(["join", "-q", "mix.mp3"] + ["src/" + n for n in names],
                           cwd=self.work), 0)
        self.assertRun(run(["split", "-d", "out", "mix.mp3"], cwd=self.work), 0,
                       stdout="".join("out/%s\n" % n for n in names), stderr="")
        self.assertEqual(snapshot(self.path("out")),
                         {n: ("file", read(self.source(n))) for n in names})

    def test_a_full_disk_stops_the_split_with_its_reason(self):
        # As the system checks do: under CI a check that cannot run fails.
        cannot_run = self.fail if os.environ.get("CI") == "true" else self.skipTest
        if os.geteuid() != 0:
            cannot_run("mounting a small file system needs root")
        point = self.path("small")
        os.mkdir(point)
        mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=256k", "tmpfs", point],
                                 stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        if mounted.returncode != 0:
            cannot_run("cannot mount a tmpfs: %s" % mounted.stdout.decode().strip())
        self.addCleanup(subprocess.run, ["umount", point], check=False)
        names = [b"s%03d.mp3" % i for i in range(40)]
        datas = [bytes([i]) * 20000 for i in range(40)]  # 800,000 bytes: far more than fits
        write(self.path("many.mp3"), wrapped_file(names, datas))

        result = run(["split", "-d", "small", "many.mp3"], cwd=self.work)
        self.assertEqual(result.returncode, 1, result)
        written = result.stdout.decode().splitlines()
        self.assertTrue(0 < len(written) < len(names), result)
        self.assertEqual(written, ["small/%s" % n.decode() for n in names[:len(written)]])
        first = len(written)
        self.assertEqual(result.stderr.decode(),
                         "quillop: cannot write small/%s: No space left on device\n"
                         "quillop: split stopped, %d entries not written: many.mp3\n"
                         % (names[first].decode(), len(names) - first))
        # What was written is whole, and nothing else is there.
        self.assertEqual(snapshot(point),
                         {n.decode(): ("file", d) for n, d in zip(names[:first], datas)})

# ---------------------------------------------------------------------------
# What is left of a damaged or cut-short file: list marks it, split rescues it


class Rescue(Case):
    def setUp(self):
        super().setUp()
        self.names = [b"a.mp3", b"b.mp3", b"c.mp3"]
        self.datas = [read(self.source(n.decode())) for n in self.names]
        self.whole = wrapped_file(self.names, self.datas)
        self.first = len(self.whole) - 1 - sum(len(d) for d in self.datas)  # entry 1's offset
        write(self.path("w.mp3"), self.whole)

    def offsets(self):
        result = [self.first]
        for data in self.datas[:-1]:
            result.append(result[-1] + len(data))
        return result

    def test_list_marks_what_a_file_cut_short_no_longer_holds(self):
        offsets = self.offsets()
        for cut, held in ((offsets[1] + 100, [len(self.datas[0]), 100, 0]),
                          (offsets[2], [len(self.datas[0]), len(self.datas[1]), 0])):
            with self.subTest(cut=cut):
                write(self.path("cut.mp3"), self.whole[:cut])
                total = sum(len(d) for d in self.datas)
                lines = [LIST_HEAD]
                entries = []
                seconds = 0
                for i, (name, data, offset) in enumerate(zip(self.names, self.datas, offsets)):
                    # An entry counts the audio of the bytes the file still holds.
                    write(self.path("held.mp3"), data[:held[i]])
                    audio = decoded(self.path("held.mp3"))
                    seconds += audio[0] / audio[1] if audio[0] else 0
                    line = list_line(i + 1, offset, len(data), name.decode(), audio)
                    if held[i] < len(data):
                        line += "  [cut short: {:,} of {:,} bytes in the file]".format(held[i],
                                                                                   len(data))
                    lines.append(line)
                    entries.append(dict({"position": i + 1, "offset": offset, "size": len(data),
                                         "complete": held[i] == len(data), "name": name.decode()},
                                        **audio_fields(self.path("held.mp3")), **NO_NAMES))
                lines.append("3 entries holding {:,} bytes, length {}".format(
                    total, duration_text(seconds)))
                error = "cut short: its index calls for {:,} bytes; the file has {:,}".format(
                    len(self.whole), cut)
                warning = "quillop: %s: cut.mp3\n" % error
                self.assertRun(run(["list", "cut.mp3"], cwd=self.work), 1,
                               stdout="\n".join(lines) + "\n", stderr=warning)
                result = run(["list", "--json", "cut.mp3"], cwd=self.work)
                self.assertRun(result, 1, stderr=warning)
                self.assertEqual(json.loads(result.stdout),
                                 {"file": "cut.mp3", "entries": entries, "count": 3,
                                  "total_size": total, "duration_seconds": round(seconds, 3),
                                  "truncated": True, "error": error})
        # Cut only in the closing zero byte: every entry is whole, so none is marked, but
        # the file is not.
        write(self.path("cut.mp3"), self.whole[:-1])
        result = run(["list", "--json", "cut.mp3"], cwd=self.work)
        self.assertRun(result, 1, stderr="quillop: cut short: its index calls for {:,} bytes; "
                                         "the file has {:,}: cut.mp3\n".format(
                                             len(self.whole), len(self.whole) - 1))
        self.assertNotIn(b"complete", result.stdout)

    def test_no_check_writes_every_entry_of_a_damaged_file(self):
        damaged = bytearray(self.whole)
        damaged[self.first + 10] ^= 0xFF
        write(self.path("w.mp3"), bytes(damaged))
        self.assertRun(run(["split", "-d", "p", "w.mp3"], cwd=self.work), 1, stdout="",
                       stderr="quillop: bad CRC, the file may be damaged: w.mp3\n"
                              "quillop: 'quillop split --no-check w.mp3' writes the entries "
                              "that lie wholly in it all the same\n")
        # Written all the same, exit 0, but not without a word: the stored CRC that failed and
        # every piece that it did not verify.
        crc = "%08X" % struct.unpack(">I", self.whole[468:472])[0]
        self.assertRun(run(["split", "--no-check", "-d", "p", "w.mp3"], cwd=self.work), 0,
                       stdout="p/a.mp3\np/b.mp3\np/c.mp3\n",
                       stderr="quillop: warning: w.mp3: stored CRC %s failed: 3 pieces written "
                              "without a verified CRC\n" % crc +
                              "".join("quillop: warning: p/%s: written without a verified CRC\n" % n
                                      for n in ("a.mp3", "b.mp3", "c.mp3")))
        self.assertEqual(read(self.path("p", "a.mp3")),
                         bytes(damaged[self.first:self.first + len(self.datas[0])]))
        self.assertEqual(read(self.path("p", "c.mp3")), self.datas[2])

    def test_no_check_writes_what_a_file_cut_short_still_holds(self):
        offsets = self.offsets()
        write(self.path("w.mp3"), self.whole[:offsets[1] + 100])
        # -q keeps the warnings: the piece it wrote is not verified.
        self.assertRun(run(["split", "-q", "--no-check", "-d", "p", "w.mp3"], cwd=self.work), 1,
                       stdout="",
                       stderr="quillop: entry 2: lies outside the file, not written: b.mp3\n"
                              "quillop: entry 3: lies outside the file, not written: c.mp3\n"
                              "quillop: warning: w.mp3: cut short: its index calls for {:,} bytes; "
                              "the file has {:,}: 1 piece written without a verified CRC\n"
                              "quillop: warning: p/a.mp3: written without a verified CRC\n".format(
                                  len(self.whole), offsets[1] + 100))
        self.assertEqual(os.listdir(self.path("p")), ["a.mp3"])
        self.assertEqual(read(self.path("p", "a.mp3")), self.datas[0])
        # Only the entry asked for, which the file holds whole: a success, but the piece is
        # not verified.
        self.assertRun(run(["split", "--no-check", "-d", "q", "w.mp3", "1"], cwd=self.work), 0,
                       stdout="q/a.mp3\n",
                       stderr="quillop: warning: w.mp3: cut short: its index calls for {:,} bytes; "
                              "the file has {:,}: 1 piece written without a verified CRC\n"
                              "quillop: warning: q/a.mp3: written without a verified CRC\n".format(
                                  len(self.whole), offsets[1] + 100))

    def test_positions_write_only_those_entries_under_their_usual_names(self):
        write(self.path("dup.mp3"), wrapped_file([b"x.mp3", b"/y/x.mp3", b""], [b"1", b"22", b"3"]))
        for positions, written in ((["3", "1"], {"x.mp3": b"1", "entry 3.mp3": b"3"}),
                                   (["2", "2"], {"x (2).mp3": b"22"})):
            with self.subTest(positions):
                folder = "p" + "".join(positions)
                result = run(["split", "-d", folder, "dup.mp3"] + positions, cwd=self.work)
                self.assertRun(result, 0, stdout="".join("%s/%s\n" % (folder, n)
                                                         for n in written))
                self.assertEqual(snapshot(self.path(folder)),
                                 {n: ("file", d) for n, d in written.items()})

    def test_positions_that_name_no_entry_are_usage_errors(self):
        for positions, message in (
                (["4"], "no entry 4 in w.mp3, which holds 3"),
                (["1", "9"], "no entry 9 in w.mp3, which holds 3"),
                (["0"], "not an entry position (1 is the first): '0'"),
                (["x"], "not an entry position (1 is the first): 'x'"),
                (["1.5"], "not an entry position (1 is the first): '1.5'"),
                (["99999999999"], "not an entry position (1 is the first): '99999999999'")):
            with self.subTest(positions):
                self.assertRun(run(["split", "-d", "p", "w.mp3"] + positions, cwd=self.work), 2,
                               stdout="", stderr="quillop: %s\nTry 'quillop split --help' for "
                                                 "more information.\n" % message)
                self.assertFalse(os.path.exists(self.path("p")))
        # A position that is no number is refused before the file is even looked at.
        self.assertRun(run(["split", "missing.mp3", "x"], cwd=self.work), 2)


if __name__ == "__main__":
    main()
