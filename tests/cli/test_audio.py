#!/usr/bin/python3
"""The join's lines about the audio, end to end: the built program joins real encodes made
here (sox, lame, and ffmpeg for Layer II and its own MP3 writer), and each line it prints
is held to decoders written elsewhere: mpg123 for how long the audio plays (samples
decoded), ffprobe for the length a player that trusts a file's length header shows, and
for packets counted.

Run: QUILLOP=/path/to/quillop /usr/bin/python3 test_audio.py
"""

import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e import (HEADER_SIZE, QUILLOP, decoded, duration_text, expected_tail, read,  # noqa
                 run, write)


def sox(wav, seconds, rate=44100, channels=2, synth=("sine", "440")):
    subprocess.run(["sox", "-n", "-r", str(rate), "-c", str(channels), wav, "synth",
                    str(seconds)] + list(synth), check=True)


def lame(path, seconds, rate=44100, channels=2, options=(), synth=("sine", "440")):
    wav = path + ".wav"
    sox(wav, seconds, rate, channels, synth)
    subprocess.run(["lame", "--quiet"] + list(options) + [wav, path], check=True)
    os.remove(wav)


def ffmpeg(path, seconds, options):
    wav = path + ".wav"
    sox(wav, seconds)
    subprocess.run(["ffmpeg", "-loglevel", "error", "-y", "-i", wav] + list(options) + [path],
                   check=True)
    os.remove(wav)


def played(path):
    """Seconds mpg123 decodes from the file, every frame whole."""
    samples, rate, _ = decoded(path)
    return samples / rate if samples else 0.0


def shown(path):
    """The length ffprobe gives the file: its length header's, where it has one."""
    out = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "format=duration", "-of",
                          "csv=p=0", path], stdout=subprocess.PIPE, check=True).stdout
    return float(out)


def packets(path):
    out = subprocess.run(["ffprobe", "-v", "error", "-count_packets", "-show_entries",
                          "stream=nb_read_packets", "-of", "csv=p=0", path],
                         stdout=subprocess.PIPE, check=True).stdout
    return int(out)


def seconds_of(text):
    parts = [int(p) for p in text.split(":")]
    return sum(p * 60 ** i for i, p in enumerate(reversed(parts)))


# The lines, with {names} filled in and <numbers> left to compare with the decoders.
NOTE = ("quillop: note: {ref}: some players will show {dest} as <stated> long, the length "
        "stored at {where}, though it plays <whole>: only their clock and seek bar are off, "
        "all of it plays")
FORMAT = ("quillop: warning: {name}: {form}, unlike {ref} ({ref_form}): many players stop at "
          "<start> in {dest}, where it starts, or {what}; re-encode it as {ref_form} for all "
          "of it to play")
MPV = ("quillop: warning: {name}: mpv and players built on it will play nothing of {dest}, "
       "and ffmpeg may take it for another format: "
       "no run of its frames is long enough to outweigh the <bytes> bytes in it that are not "
       "audio (the index, and what is not audio in {tags}); take the tags, or at least their pictures, out "
       "of the files before joining, or join files of more than 6 seconds each")
NO_AUDIO = ("quillop: warning: {name}: no MPEG audio in it: players skip it or stop at <start> "
            "in {dest}, where it starts; leave it out unless {dest} is meant to carry it")


def note(ref, stated_by, where="its start"):
    return NOTE, dict(ref=ref, where=where), stated_by


def format_change(name, form, ref, ref_form, what="play it at the wrong speed"):
    return FORMAT, dict(name=name, form=form, ref=ref, ref_form=ref_form, what=what), None


def no_audio(name):
    return NO_AUDIO, dict(name=name), None


class AudioLines(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp(prefix="quillop-lines-")
        cls.addClassCleanup(shutil.rmtree, cls.folder, True)
        f = lambda name: os.path.join(cls.folder, name)  # noqa: E731
        lame(f("t3.mp3"), 3, options=["-t"])                 # no length header
        lame(f("t2.mp3"), 2, options=["-t"])
        lame(f("a3.mp3"), 3)                                 # lame's default: an Info header
        lame(f("b2.mp3"), 2)
        lame(f("m2.mp3"), 2, 32000, 1, ["-t"])
        lame(f("m44.mp3"), 2, 44100, 1, ["-t"])
        # At a quarter of a3's bitrate: a wrapped file of both is far from one bitrate.
        lame(f("low.mp3"), 10, options=["-t", "-b", "32", "--resample", "44.1"])
        lame(f("free.mp3"), 3, options=["-t", "--freeformat", "-b", "200"])
        # VBR without a header, well past the 64 KiB a join looks at.
        lame(f("vbr.mp3"), 15, options=["-t", "-V", "2"], synth=("sine", "300-3000"))
        ffmpeg(f("l2.mp3"), 2, ["-c:a", "mp2", "-b:a", "192k", "-f", "mp2"])
        ffmpeg(f("f3.mp3"), 3, ["-c:a", "libmp3lame", "-b:a", "128k"])
        ffmpeg(f("f2.mp3"), 2, ["-c:a", "libmp3lame", "-b:a", "128k"])
        write(f("notes.mp3"), b"milk, eggs, a new needle\n")
        # A short source behind which an APE tag holds a 100 KiB cover.
        import mutagen.apev2
        lame(f("short.mp3"), 0.65, options=["-t"])
        ape = mutagen.apev2.APEv2()
        ape["Cover Art (Front)"] = mutagen.apev2.APEValue(b"cover.jpg\0" + bytes(100 * 1024),
                                                          mutagen.apev2.BINARY)
        ape.save(f("short.mp3"))
        # A 10 s file that lost its last 40%: its Info header still says 10 s.
        lame(f("long.mp3"), 10)
        whole = read(f("long.mp3"))
        write(f("cut.mp3"), whole[:len(whole) * 6 // 10])
        # A VBR file whose Xing header counts 0 frames.
        lame(f("zero.mp3"), 3, options=["-V", "2"])
        data = bytearray(read(f("zero.mp3")))
        xing = data.index(b"Xing")
        assert struct.unpack(">I", data[xing + 4:xing + 8])[0] & 1
        data[xing + 8:xing + 12] = bytes(4)
        write(f("zero.mp3"), bytes(data))
        # An ID3v2.3 tag with the bit that is a footer flag only in v2.4 (10 bytes of padding).
        write(f("tag23.mp3"), b"ID3\x03\x00\x10\x00\x00\x00\x0a" + bytes(10) + read(f("a3.mp3")))
        cls.assertGreater(cls, os.path.getsize(f("vbr.mp3")), 70 * 1024)
        cls.assertGreater(cls, os.path.getsize(f("short.mp3")), 70 * 1024)
        cls.played = {n: played(f(n)) for n in os.listdir(cls.folder)}

    def setUp(self):
        self.work = os.path.realpath(tempfile.mkdtemp(prefix="quillop-lines-"))
        self.addCleanup(shutil.rmtree, self.work, True)
        for name in os.listdir(self.folder):
            shutil.copy(os.path.join(self.folder, name), self.path(name))

    def path(self, name):
        return os.path.join(self.work, name)

    def join(self, dest, sources, *options):
        return run(["join"] + list(options) + [dest] + sources, cwd=self.work)

    def assertLines(self, stderr, expected, parts):
        """stderr holds the expected lines, each number within a second of the decoders':
        <stated> of ffprobe's length of the file named, <whole> and <start> of mpg123's
        lengths of all the parts and of those before the line's file."""
        lines = stderr.decode().splitlines()
        self.assertEqual(len(lines), len(expected), lines)
        for line, (template, names, stated_by) in zip(lines, expected):
            text = template.format(dest="mix.mp3", **names)
            pattern = re.escape(text)
            for number in ("stated", "whole", "start"):
                pattern = pattern.replace(re.escape("<%s>" % number),
                                          r"(?P<%s>\d+:\d\d(?::\d\d)?)" % number)
            pattern = pattern.replace(re.escape("<bytes>"), r"[\d,]+")
            match = re.fullmatch(pattern, line)
            self.assertTrue(match, "\n%s\n%s" % (line, text))
            wanted = {"stated": lambda: shown(self.path(stated_by)),
                      "whole": lambda: sum(self.played[p] for p in parts)}
            if "name" in names:
                before = parts[:parts.index(names["name"])]
                wanted["start"] = lambda: sum(self.played[p] for p in before)
            for number, value in match.groupdict().items():
                self.assertLessEqual(abs(seconds_of(value) - wanted[number]()), 1.0,
                                     "%s in %s" % (number, line))

    def test_each_join_gets_the_lines_its_listeners_need(self):
        entry = "the start of its first entry"
        rows = (
            # (what, entries mix.mp3 holds already, sources, options, lines)
            ("one encoder, no length header", [], ["t3.mp3", "t2.mp3"], [], []),
            # lame and ffmpeg store a length in an Info header by default: the note is true
            # (players that trust it show the first file's length), and only a note.
            ("lame's Info header", [], ["a3.mp3", "b2.mp3"], [], [note("a3.mp3", "a3.mp3")]),
            ("ffmpeg's own MP3 writer", [], ["f3.mp3", "f2.mp3"], [],
             [note("f3.mp3", "f3.mp3")]),
            ("--no-notes keeps the warnings", [], ["a3.mp3", "m2.mp3"], ["--no-notes"],
             [format_change("m2.mp3", "32 kHz mono", "a3.mp3", "44.1 kHz stereo")]),
            # -q drops the note, not the warnings that the result will not play right.
            ("-q keeps the warnings", [], ["a3.mp3", "m2.mp3", "notes.mp3"], ["-q"],
             [format_change("m2.mp3", "32 kHz mono", "a3.mp3", "44.1 kHz stereo"),
              no_audio("notes.mp3")]),
            ("-q --no-warnings says nothing", [], ["a3.mp3", "m2.mp3", "notes.mp3"],
             ["-q", "--no-warnings"], []),
            ("rate and channels change", [], ["t3.mp3", "m2.mp3"], [],
             [format_change("m2.mp3", "32 kHz mono", "t3.mp3", "44.1 kHz stereo")]),
            ("channels alone change", [], ["t3.mp3", "m44.mp3"], [],
             [format_change("m44.mp3", "44.1 kHz mono", "t3.mp3", "44.1 kHz stereo")]),
            ("layer II after layer III", [], ["t3.mp3", "l2.mp3"], [],
             [format_change("l2.mp3", "layer II, 44.1 kHz stereo", "t3.mp3",
                            "layer III, 44.1 kHz stereo", "play noise")]),
            ("no MPEG audio", [], ["t3.mp3", "notes.mp3", "t2.mp3"], [],
             [no_audio("notes.mp3")]),
            ("VBR without a header, past the look", [], ["a3.mp3", "vbr.mp3"], [],
             [note("a3.mp3", "a3.mp3")]),
            # mpv finds no run long enough to outweigh the cover, though it plays a cat.
            ("an APE cover is no audio", [], ["a3.mp3", "short.mp3"], [],
             [(MPV, {"name": "a3.mp3", "tags": "short.mp3"}, None)]),
            ("a first source cut short", [], ["cut.mp3", "vbr.mp3"], [],
             [note("cut.mp3", "cut.mp3")]),
            ("a wrapped source plays all its entries", [], ["w.mp3", "t3.mp3"], [],
             [note("w.mp3", "a3.mp3")]),
            ("a Xing count of 0 states nothing", [], ["zero.mp3", "t3.mp3"], [], []),
            ("the footer bit of ID3v2.3", [], ["tag23.mp3", "b2.mp3"], [],
             [note("tag23.mp3", "a3.mp3")]),
            ("free format is audio", [], ["free.mp3", "t3.mp3"], [], []),
            ("an extension that outgrows the header", ["a3.mp3"], ["b2.mp3"], [],
             [note("mix.mp3", "a3.mp3", entry)]),
            ("an extension of a file that had outgrown it", ["a3.mp3", "b2.mp3"], ["t3.mp3"],
             [], []),
        )
        self.assertRun(self.join("w.mp3", ["a3.mp3", "low.mp3"], "-q"))
        self.played["w.mp3"] = self.played["a3.mp3"] + self.played["low.mp3"]
        for what, kept, sources, options, lines in rows:
            with self.subTest(what):
                if os.path.exists(self.path("mix.mp3")):
                    os.remove(self.path("mix.mp3"))
                if kept:
                    self.assertRun(self.join("mix.mp3", kept, "-q"))
                result = self.join("mix.mp3", sources, *options)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertLines(result.stderr, lines, kept + sources)
                # The lines change no byte of the result.
                names = kept + sources
                self.assertEqual(read(self.path("mix.mp3"))[HEADER_SIZE:],
                                 expected_tail([n.encode() for n in names],
                                               [read(self.path(n)) for n in names]))

    def assertRun(self, result):
        self.assertEqual((result.returncode, result.stderr), (0, b""))

    def test_free_format_is_listed_with_its_true_length(self):
        self.assertRun(self.join("mix.mp3", ["free.mp3"], "-q"))
        line = run(["list", "mix.mp3"], cwd=self.work).stdout.decode().splitlines()[1]
        self.assertIn("  44.1 kHz stereo  ", line)
        import json
        result = run(["list", "--json", "mix.mp3"], cwd=self.work)
        entry = json.loads(result.stdout)["entries"][0]
        self.assertAlmostEqual(entry["duration_seconds"], self.played["free.mp3"],
                               delta=1152 / 44100)
        self.assertEqual(entry["bitrate_kbps"], 200)

    def test_ten_hours_fit_the_length_column(self):
        # 8 kbit/s at 8 kHz mono (MPEG-2.5): one second of frames repeated for 10 hours.
        lame(self.path("8k.mp3"), 1, 8000, 1, ["-t", "-b", "8", "--resample", "8"])
        second = read(self.path("8k.mp3"))
        frame = 72  # bytes of each 8 kbit/s frame of 576 samples at 8 kHz
        self.assertEqual(len(second) % frame, 0)
        write(self.path("long.mp3"), second[:frame] * (10 * 3600 * 8000 // 576 + 1))
        self.assertRun(self.join("mix.mp3", ["t3.mp3", "long.mp3"], "-q", "--no-warnings"))
        lines = run(["list", "mix.mp3"], cwd=self.work).stdout.decode().splitlines()
        length = packets(self.path("long.mp3")) * 576 / 8000
        self.assertEqual(duration_text(length), "10:00:00")
        # The column widens for the listing: the name stays in line.
        self.assertEqual(lines[0], "   #      Offset        Size    Length  Format"
                                   "             Name")
        self.assertEqual(lines[1].split()[3], "0:03")
        self.assertEqual(lines[2].split()[3], "10:00:00")
        for line, name in zip(lines[1:3], ["t3.mp3", "long.mp3"]):
            self.assertEqual(line.index(name), lines[0].index("Name"), line)

if __name__ == "__main__":
    if not QUILLOP or not os.access(QUILLOP, os.X_OK):
        sys.exit("set QUILLOP to the quillop program")
    unittest.main(verbosity=2)
