#!/usr/bin/python3
"""list and check: verdicts, several files, sizes for people, and the audio in
entries judged by mpg123 and mutagen.

Run: QUILLOP=/path/to/quillop /usr/bin/python3 test_inspect.py [TestClass ...]
"""

import json
import os
import shutil
import struct
import tempfile

# setUpModule and tearDownModule make the MP3 sources, once per file.
from e2e import (NEXT_STEP, NO_NAMES, Case, HEADER_SIZE, LIST_HEAD, PROJECT_VERSION, audio_fields,  # noqa: F401
                 decoded, duration_text, human, list_line, main, make_mp3, read, run,
                 setUpModule, tearDownModule, wrapped_file, write)


# ---------------------------------------------------------------------------
# list and check on their own; usage


class Inspect(Case):
    def test_check_verdicts(self):
        good = wrapped_file([b"a", b"b"], [b"x" * 1000, b"y" * 2000])
        crc = struct.unpack(">I", good[468:472])[0]
        write(self.path("good.mp3"), good)
        write(self.path("trailer.mp3"), good + b"TAG" + bytes(125))
        write(self.path("damaged.mp3"), good[:600] + b"z" + good[601:])
        write(self.path("nocrc.mp3"), wrapped_file([b"a"], [b"x"], crc_flag=0))
        self.assertRun(run(["check", "good.mp3"], cwd=self.work), 0,
                       stdout="good.mp3: intact (CRC %08X)\n" % crc, stderr="")
        self.assertRun(run(["check", "trailer.mp3"], cwd=self.work), 0,
                       stdout="trailer.mp3: intact (CRC %08X)\n" % crc)
        self.assertRun(run(["check", "-q", "damaged.mp3"], cwd=self.work), 1, stdout="",
                       stderr="quillop: bad CRC, the file may be damaged: damaged.mp3\n")
        self.assertRun(run(["check", "nocrc.mp3"], cwd=self.work), 0,
                       stdout="nocrc.mp3: index sound; no CRC stored, so the audio is not "
                              "verified\n")
        self.assertRun(run(["check", "src/a.mp3"], cwd=self.work), 1,
                       stderr="quillop: not a wrapped file: src/a.mp3\n")

    def test_an_index_that_does_not_add_up_is_damaged_whatever_its_crc_says(self):
        self.assertRun(run(["join", "-q", "w.mp3", "src/a.mp3", "src/b.mp3", "src/c.mp3"],
                           cwd=self.work), 0)
        whole = read(self.path("w.mp3"))
        # Where two entries' names would end the index: the marker, version, flag, count,
        # CRC and split point 0, each name, its zero and split point, the four zeros.
        two_end = HEADER_SIZE + 16 + sum(len("src/" + n) + 5 for n in ("a.mp3", "b.mp3")) + 4
        first = HEADER_SIZE + struct.unpack(">I", whole[472:476])[0]
        # The count and the flag lie outside the CRC.
        for label, offset, value, error in (
                ("count 2", 467, 2, "damaged index: its count and names end it at offset {:,}, "
                 "but it starts the first entry at offset {:,}".format(two_end, first)),
                ("count 67", 467, 67, None),
                ("flag 0", 466, 0, None)):
            with self.subTest(label):
                damaged = bytearray(whole)
                damaged[offset] = value
                write(self.path("d.mp3"), bytes(damaged))
                result = run(["check", "d.mp3"], cwd=self.work)
                self.assertRun(result, 1, stdout="")
                said = result.stderr.decode()
                self.assertTrue(said.startswith("quillop: damaged index: "), said)
                if error is not None:
                    self.assertEqual(said, "quillop: %s: d.mp3\n" % error)
                # The same words from list (which still lists) and split (which writes nothing).
                self.assertRun(run(["list", "-q", "d.mp3"], cwd=self.work), 1, stderr=said)
                self.assertRun(run(["split", "-d", "p", "d.mp3"], cwd=self.work), 1, stdout="",
                               stderr=said + "quillop: 'quillop split --no-check d.mp3' writes "
                               "the entries that lie wholly in it all the same\n")
                self.assertFalse(os.path.exists(self.path("p")))
                # A join onto it says what check says, and what to do next.
                self.assertRun(run(["join", "d.mp3", "src/a.mp3"], cwd=self.work), 1, stdout="",
                               stderr=said + NEXT_STEP % ("d.mp3", "d.mp3"))
                self.assertEqual(read(self.path("d.mp3")), bytes(damaged))

    def test_list_shows_hostile_names_safely(self):
        write(self.path("w.mp3"), wrapped_file([b"\x1b]0;owned\x07", b"caf\xe9"], [b"ab", b""]))
        self.assertRun(run(["list", "w.mp3"], cwd=self.work), 0,
                       stdout="\n".join([LIST_HEAD, list_line(1, 504, 2, "\\x1B]0;owned\\x07"),
                                          list_line(2, 506, 0, "café"),
                                          "2 entries holding 2 bytes, length 0:00\n"]))
        result = run(["list", "--json", "w.mp3"], cwd=self.work)
        self.assertIn(b'"\\u001B]0;owned\\u0007"', result.stdout)
        self.assertEqual([e["name"] for e in json.loads(result.stdout)["entries"]],
                         ["\x1b]0;owned\x07", "café"])
        write(self.path("none.mp3"), wrapped_file([], []))
        self.assertRun(run(["list", "--json", "none.mp3"], cwd=self.work), 0)
        self.assertEqual(json.loads(run(["list", "--json", "none.mp3"], cwd=self.work).stdout),
                         {"file": "none.mp3", "entries": [], "count": 0, "total_size": 0,
                          "duration_seconds": 0})

    def test_usage(self):
        for args in (["frob"], ["--frob"], ["join"], ["join", "x.mp3"], ["list"],
                     ["check"], ["check", "--bogus", "f"], ["split", "-d"],
                     ["split", "--force=yes", "f"], ["list", "-f", "f"]):
            with self.subTest(args):
                result = run(args, cwd=self.work)
                self.assertRun(result, 2, stdout="")
                lines = result.stderr.decode().splitlines()
                self.assertEqual(len(lines), 2, lines)
                self.assertTrue(lines[0].startswith("quillop: "), lines)
                self.assertTrue(lines[1].startswith("Try 'quillop "), lines)
        for args in (["--version"], ["-V"]):
            self.assertRun(run(args), 0, stdout="quillop %s\n" % PROJECT_VERSION, stderr="")
        # "--" ends the options: a file may start with a dash.
        shutil.copy(self.source("a.mp3"), self.path("-a.mp3"))
        self.assertRun(run(["join", "-q", "--", "out.mp3", "-a.mp3"], cwd=self.work), 0)

# ---------------------------------------------------------------------------
# What the commands say: the join's line, check of several files, sizes for people


class Report(Case):
    def test_join_says_entries_added_and_size(self):
        for sources, count, added in ((["src/a.mp3"], "1 entry", 1),
                                      (["src/b.mp3", "src/c.mp3"], "3 entries", 2)):
            result = run(["join", "mix.mp3"] + sources, cwd=self.work)
            size = os.path.getsize(self.path("mix.mp3"))
            self.assertGreater(size, 1000)
            self.assertRun(result, 0, stderr="",
                           stdout="mix.mp3: %s (%d added), file size %s bytes\n"
                           % (count, added, "{:,}".format(size)))

    def test_check_of_several_files(self):
        good = wrapped_file([b"a", b"b"], [b"x" * 1000, b"y" * 2000])
        crc = struct.unpack(">I", good[468:472])[0]
        write(self.path("good.mp3"), good)
        write(self.path("nocrc.mp3"), wrapped_file([b"a"], [b"x"], crc_flag=0))
        write(self.path("damaged.mp3"), good[:600] + b"z" + good[601:])
        files = ["good.mp3", "damaged.mp3", "missing.mp3", "nocrc.mp3", "src/a.mp3", "good.mp3"]
        intact = "good.mp3: intact (CRC %08X)\n" % crc
        nocrc = "nocrc.mp3: index sound; no CRC stored, so the audio is not verified\n"
        self.assertRun(run(["check"] + files, cwd=self.work), 1,
                       stdout=intact + nocrc + intact,
                       stderr="quillop: bad CRC, the file may be damaged: damaged.mp3\n"
                              "quillop: no such file: missing.mp3\n"
                              "quillop: not a wrapped file: src/a.mp3\n")
        self.assertRun(run(["check", "good.mp3", "nocrc.mp3"], cwd=self.work), 0,
                       stdout=intact + nocrc, stderr="")

        result = run(["check", "--json"] + files, cwd=self.work)
        self.assertRun(result, 1)
        self.assertEqual(json.loads(result.stdout), {"files": [
            {"file": "good.mp3", "status": "intact", "crc": "%08X" % crc},
            {"file": "damaged.mp3", "status": "failed", "error": "bad CRC, the file may be damaged"},
            {"file": "missing.mp3", "status": "failed", "error": "no such file"},
            {"file": "nocrc.mp3", "status": "no crc"},
            {"file": "src/a.mp3", "status": "failed", "error": "not a wrapped file"},
            {"file": "good.mp3", "status": "intact", "crc": "%08X" % crc},
        ], "count": 6, "all_intact": False})
        result = run(["check", "--json", "good.mp3"], cwd=self.work)
        self.assertRun(result, 0, stderr="")
        self.assertTrue(json.loads(result.stdout)["all_intact"])

    def test_list_human_readable(self):
        sizes = [0, 1023, 1024, 1536, 5 * 1024 * 1024 + 100]
        names = [b"n%d" % i for i in range(len(sizes))]
        write(self.path("w.mp3"), wrapped_file(names, [b"z" * n for n in sizes]))
        listing = json.loads(run(["list", "--json", "w.mp3"], cwd=self.work).stdout)
        lines = [LIST_HEAD]
        for e in listing["entries"]:
            lines.append(list_line(e["position"], e["offset"], human(e["size"]), e["name"]))
        lines.append("5 entries holding %s, length 0:00" % human(sum(sizes)))
        self.assertEqual(lines[1:3], [
            "   1         515         0 B        -  no MPEG audio      n0",
            "   2         515      1023 B        -  no MPEG audio      n1"])
        for option in ("-H", "--human-readable"):
            self.assertRun(run(["list", option, "w.mp3"], cwd=self.work), 0,
                           stdout="\n".join(lines) + "\n", stderr="")
        # JSON keeps exact sizes.
        self.assertEqual(run(["list", "-H", "--json", "w.mp3"], cwd=self.work).stdout,
                         run(["list", "--json", "w.mp3"], cwd=self.work).stdout)
        self.assertTrue(run(["list", "--help"]).stdout.startswith(b"Usage: quillop list "))

# ---------------------------------------------------------------------------
# The audio in entries (list) and the hazards a join warns of


class Audio(Case):
    """Encodes of every kind a hazard needs, their lengths and formats judged by mpg123
    and mutagen."""

    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp(prefix="quillop-audio-")
        cls.addClassCleanup(shutil.rmtree, cls.folder, True)
        for name, seconds, rate, channels, options in (
                ("a.mp3", 3, 44100, 2, ()),            # an Info header: lame's default
                ("t.mp3", 2, 44100, 2, ("-t",)),       # no header frame
                ("m.mp3", 2, 32000, 1, ("-t",)),
                ("v.mp3", 2, 22050, 2, ("-t",)),       # MPEG-2
                ("x.mp3", 3, 44100, 2, ("-V", "2"))):  # VBR, a Xing header
            make_mp3(os.path.join(cls.folder, name), seconds, 440, rate, channels, options)
        write(os.path.join(cls.folder, "notes.mp3"), b"milk, eggs, a new needle\n")
        # A picture-sized ID3v2.3 tag, far past what a join looks at after it.
        size = 300 * 1024
        tag = b"ID3\x03\x00\x00" + bytes([size >> 21 & 0x7F, size >> 14 & 0x7F,
                                          size >> 7 & 0x7F, size & 0x7F]) + bytes(size)
        write(os.path.join(cls.folder, "tagged.mp3"),
              tag + read(os.path.join(cls.folder, "t.mp3")))
        cls.seconds = {}
        for name in os.listdir(cls.folder):
            samples, rate, _ = decoded(os.path.join(cls.folder, name))
            cls.seconds[name] = samples / rate if samples else 0

    def setUp(self):
        super().setUp()
        for name in os.listdir(self.folder):
            shutil.copy(os.path.join(self.folder, name), self.path(name))

    def join(self, dest, sources, *options):
        return run(["join"] + list(options) + [dest] + sources, cwd=self.work)

    def length(self, *names):
        return duration_text(sum(self.seconds[n] for n in names))

    def test_list_shows_each_entry_s_length_and_format(self):
        names = ["t.mp3", "a.mp3", "m.mp3", "v.mp3", "x.mp3", "notes.mp3", "tagged.mp3"]
        self.assertRun(self.join("mix.mp3", names, "-q"), 0)
        offset = HEADER_SIZE + 4 * len(names) + sum(len(n) + 1 for n in names) + 20
        lines, entries = [LIST_HEAD], []
        for i, name in enumerate(names):
            size = os.path.getsize(self.path(name))
            # The name as typed: a name of up to 22 characters fits 80 columns.
            line = list_line(i + 1, offset, size, name, decoded(self.path(name)))
            self.assertLessEqual(len(line) - len(name), 80 - 22, line)
            lines.append(line)
            entries.append(dict({"position": i + 1, "offset": offset, "size": size,
                                 "name": name}, **audio_fields(self.path(name)),
                                **NO_NAMES))
            offset += size
        total = sum(os.path.getsize(self.path(n)) for n in names)
        lines.append("7 entries holding {:,} bytes, length {}".format(total, self.length(*names)))
        self.assertRun(run(["list", "mix.mp3"], cwd=self.work), 0,
                       stdout="\n".join(lines) + "\n", stderr="")

        result = run(["list", "--json", "mix.mp3"], cwd=self.work)
        self.assertRun(result, 0, stderr="")
        listing = json.loads(result.stdout)
        # mutagen takes a VBR file's average from its Xing header and gapless length:
        # within a kbps or two of the frames' own.
        vbr = names.index("x.mp3")
        self.assertTrue(listing["entries"][vbr]["vbr"])
        self.assertAlmostEqual(listing["entries"][vbr].pop("bitrate_kbps"),
                               entries[vbr].pop("bitrate_kbps"), delta=2)
        self.assertEqual(listing["entries"], entries)
        self.assertAlmostEqual(listing["duration_seconds"],
                               sum(self.seconds[n] for n in names), delta=0.001)

    def test_an_entry_cut_short_gets_the_length_of_what_is_there(self):
        self.assertRun(self.join("mix.mp3", ["t.mp3", "a.mp3"], "-q"), 0)
        whole = read(self.path("mix.mp3"))
        a = read(self.path("a.mp3"))
        start = whole.index(a)
        write(self.path("cut.mp3"), whole[:start + len(a) // 2])
        write(self.path("held.mp3"), a[:len(a) // 2])
        samples, rate, _ = decoded(self.path("held.mp3"))
        result = run(["list", "--json", "cut.mp3"], cwd=self.work)
        self.assertRun(result, 1, stderr="quillop: cut short: its index calls for {:,} bytes; "
                                         "the file has {:,}: cut.mp3\n".format(
                                             len(whole), start + len(a) // 2))
        listing = json.loads(result.stdout)
        self.assertFalse(listing["entries"][1]["complete"])
        self.assertTrue(listing["truncated"])
        self.assertAlmostEqual(listing["entries"][1]["duration_seconds"], samples / rate,
                               delta=1152 / rate)  # within one frame
        plain = run(["list", "cut.mp3"], cwd=self.work).stdout.decode().splitlines()
        self.assertTrue(plain[2].endswith("  [cut short: {:,} of {:,} bytes in the file]"
                                          .format(len(a) // 2, len(a))), plain[2])
        self.assertIn("  %s  44.1 kHz stereo  " % duration_text(samples / rate), plain[2])


if __name__ == "__main__":
    main()
