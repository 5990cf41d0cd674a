#!/usr/bin/python3
"""Each entry's own names and the CUE sheet, end to end. Tags are written here by tag
writers made elsewhere (mutagen, its mid3v2, ffmpeg, lame) and read back through `list`;
the sheet's times are held to what mpg123 decodes of the whole wrapped file (where each
entry's tone begins) and to the frames ffprobe counts; its syntax to Debian's cuetools.

Run: QUILLOP=/path/to/quillop /usr/bin/python3 test_cue.py
"""

import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest
import wave

import numpy
from mutagen.id3 import ID3, TALB, TIT2, TPE1

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e import QUILLOP, read, run, write  # noqa: E402


def tone(path, seconds, frequency, rate=44100, options=()):
    """A pure tone encoded by lame."""
    wav = path + ".wav"
    subprocess.run(["sox", "-n", "-r", str(rate), "-c", "2", wav, "synth", str(seconds), "sine",
                    str(frequency), "vol", "0.5"], check=True)
    subprocess.run(["lame", "--quiet"] + list(options) + [wav, path], check=True)
    os.remove(wav)


def packets(path):
    """The audio frames ffmpeg reads from a file of its own (a header frame is none)."""
    out = subprocess.run(["ffprobe", "-v", "error", "-count_packets", "-show_entries",
                          "stream=nb_read_packets", "-of", "csv=p=0", path],
                         stdout=subprocess.PIPE, check=True).stdout
    return int(out.decode().strip().rstrip(","))


def samples(path):
    """mpg123's decoding of the file, every frame whole: the left channel and the rate."""
    wav = path + ".dec.wav"
    subprocess.run(["mpg123", "-q", "--no-gapless", "-w", wav, path], check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    with wave.open(wav) as w:
        rate, channels = w.getframerate(), w.getnchannels()
        data = numpy.frombuffer(w.readframes(w.getnframes()), dtype="<i2")
    os.remove(wav)
    return data[::channels].astype(float), rate


def onset(signal, rate, frequency):
    """The sample at which the tone of `frequency` first reaches half its strength: its
    envelope by complex demodulation, averaged over 20 ms (tones apart by a multiple of
    50 Hz cancel out exactly there)."""
    t = numpy.arange(len(signal)) / rate
    width = rate // 50
    envelope = numpy.abs(numpy.convolve(signal * numpy.exp(-2j * numpy.pi * frequency * t),
                                        numpy.ones(width) / width, mode="same"))
    strength = numpy.percentile(envelope, 99)
    return int(numpy.argmax(envelope >= strength / 2))


def cue_seconds(text):
    minutes, seconds, frames = (int(p) for p in text.split(":"))
    return minutes * 60 + seconds + frames / 75


def sheet_indexes(sheet):
    return re.findall(r"^    INDEX 01 (\d+:\d\d:\d\d)$", sheet, re.M)


def mpv_chapters(sheet):
    """How many chapters mpv makes of a CUE sheet; None where mpv is not installed."""
    if not shutil.which("mpv"):
        return None
    out = subprocess.run(["mpv", "--no-config", "--ao=null", "--vo=null", "--frames=1",
                          "--term-playing-msg=chapters=${=chapters}", sheet],
                         stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=60).stdout
    return int(re.search(rb"^chapters=(\d+)$", out, re.M).group(1))


def tag(path, version, encoding, title=None, artist=None, album=None):
    """An ID3v2 tag written by mutagen, in the text encoding given."""
    tags = ID3()
    for frame, text in ((TIT2, title), (TPE1, artist), (TALB, album)):
        if text is not None:
            tags.add(frame(encoding=encoding, text=[text]))
    tags.save(path, v2_version=version)


class CueTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="quillop-cue-")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, ignore_errors=True)

    def path(self, name):
        return os.path.join(self.work, name)

    def quillop(self, *args):
        return run(list(args), cwd=self.work)

    def ok(self, *args):
        result = self.quillop(*args)
        self.assertEqual(result.returncode, 0, result.stderr)
        return result.stdout.decode()

    def fresh(self, *names):
        for name in names:
            if os.path.isdir(self.path(name)):
                shutil.rmtree(self.path(name))
            elif os.path.exists(self.path(name)):
                os.remove(self.path(name))

    def test_names_from_every_tag_writer(self):
        # (file, writer, its version and encoding, title, artist, album); None where none.
        rows = [
            ("v24-utf8.mp3", "mutagen", (4, 3), "Café ☕ 東京", "Zoë", "Ålbum"),
            ("v24-utf16be.mp3", "mutagen", (4, 2), "Ωmega 𝄞", "Ünal", None),
            ("v24-utf16.mp3", "mutagen", (4, 1), "Ελληνικά", None, None),
            ("v23-latin1.mp3", "mutagen", (3, 0), "Crème brûlée", "Åsa", "Ça va"),
            ("v23-utf16.mp3", "mutagen", (3, 1), "Дорога", None, "Ночь"),
            ("mid3v2.mp3", "mid3v2", None, 'Señal "42"', "Mañana", "Ölands"),
            ("ffmpeg-v23.mp3", "ffmpeg", "3", "Łódź", "Kraków", "Wisła"),
            ("ffmpeg-v24.mp3", "ffmpeg", "4", "Straße", "Øre", "Æble"),
            ("id3v1.mp3", "lame", None, "Old tag", "Latin", "One"),
            # Each name an ID3v2 tag lacks comes from an ID3v1 trailer.
            ("both.mp3", "mutagen+v1", (3, 0), "Own title", "Trailer artist", "Trailer album"),
            ("untagged.mp3", None, None, None, None, None),
        ]
        names = []
        for name, writer, form, title, artist, album in rows:
            path = self.path(name)
            fields = (("title", title), ("artist", artist), ("album", album))
            if writer == "lame":
                tone(path, 0.3, 500, options=["-t", "--id3v1-only", "--tt", title, "--ta",
                                              artist, "--tl", album])
            elif writer == "ffmpeg":
                tone(path + ".raw.mp3", 0.3, 500, options=["-t"])
                metadata = [x for key, value in fields for x in ("-metadata", f"{key}={value}")]
                subprocess.run(["ffmpeg", "-loglevel", "error", "-y", "-i", path + ".raw.mp3",
                                "-c", "copy", "-id3v2_version", form] + metadata + [path],
                               check=True)
            else:
                tone(path, 0.3, 500, options=["-t"])
            if writer == "mid3v2":
                subprocess.run(["mid3v2", "-t", title, "-a", artist, "-A", album, path],
                               check=True)
            elif writer == "mutagen":
                tag(path, *form, title, artist, album)
            elif writer == "mutagen+v1":
                tag(path, *form, title)
                write(path, read(path) + b"TAG" + b"".join(
                    t.encode().ljust(30, b"\0") for t in ("Trailer title", artist, album)) +
                    bytes(35))
            names.append(name)
        self.fresh("tags.mp3")
        self.ok("join", "-q", "tags.mp3", *names)

        listed = json.loads(self.ok("list", "--json", "tags.mp3"))["entries"]
        lines = self.ok("list", "tags.mp3").splitlines()
        # The stored name, which split writes from, then the title in a column of its own.
        width = max(len(name) for name, *_ in rows)
        self.assertEqual(lines[0][58:], "Name".ljust(width) + "  Title")
        for (name, _, _, title, artist, album), entry, line in zip(rows, listed, lines[1:-1]):
            with self.subTest(name):
                self.assertEqual((entry["name"], entry["title"], entry["artist"], entry["album"]),
                                 (name, title, artist, album))
                self.assertEqual(line[58:], name.ljust(width) + "  " + title if title else name)

        sheet = self.ok("list", "--cue", "tags.mp3")
        printed = self.cueprint(sheet)
        for (name, _, _, title, artist, _), (_, shown, performer) in zip(rows, printed):
            with self.subTest(name):
                # No escape in a CUE string: a '"' becomes a "'".
                expected = (title or name[:-len(".mp3")]).replace('"', "'")
                self.assertEqual((shown, performer), (expected, artist or ""))
        self.assertEqual([row[0] for row in printed], [str(i + 1) for i in range(len(rows))])

    def cueprint(self, sheet):
        """Each track's number, title and performer, as cuetools' cueprint reads them."""
        write(self.path("read.cue"), sheet.encode())
        out = subprocess.run(["cueprint", "-d", "", "-t", "%n\t%t\t%p\n", self.path("read.cue")],
                             stdout=subprocess.PIPE, check=True).stdout.decode()
        return [line.split("\t") for line in out.splitlines() if line]

    def timing(self, prefix, rate, entries):
        """Joins the entries (name, seconds, frequency, lame options; frequency None for a
        file without audio), and holds each INDEX 01 of the sheet to where mpg123 comes to
        the entry's tone. Returns the errors in milliseconds."""
        frame = (1152 if rate >= 32000 else 576) / rate
        names = []
        for name, seconds, frequency, options in entries:
            names.append(prefix + name)
            if frequency is None:
                write(self.path(names[-1]), b"no audio here\n" * 50)
            else:
                # lame picks a lower rate for low bitrates unless told.
                tone(self.path(names[-1]), seconds, frequency, rate,
                     ["--resample", str(rate / 1000)] + options)
        mix = prefix + "mix.mp3"
        self.fresh(mix, prefix + "mix.cue")
        self.ok("join", "-q", "--cue", mix, *names)
        sheet = read(self.path(prefix + "mix.cue")).decode()
        self.assertEqual(sheet, self.ok("list", "--cue", mix))
        self.assertTrue(sheet.startswith(f'REM COMMENT "track list written by Quillop"\n'
                                         f'FILE "{mix}" MP3\n'), sheet)
        indexes = sheet_indexes(sheet)
        # An entry without audio gets no track, which would play the tracks after it, but
        # a line that names it, where it lies.
        silent = [prefix + name[:name.rindex(".")] for name, _, f, _ in entries if f is None]
        self.assertEqual(re.findall(r'^  REM COMMENT "no audio, no track: (.*)"\n  TRACK',
                                    sheet, re.M), silent)
        self.assertEqual(len(indexes), len(entries) - len(silent))
        listed = json.loads(self.ok("list", "--json", mix))["entries"]
        self.assertEqual([e["sample_rate"] for e in listed],
                         [rate if f else None for _, _, f, _ in entries])

        # Where each entry's audio starts, counted from the frames ffmpeg reads of each file
        # on its own: a header frame (lame writes one unless -t) plays as one frame of
        # silence but in the first entry, where the decoder takes it for what it is.
        expected, played = [], 0
        for i, (name, _, frequency, options) in enumerate(entries):
            if frequency is None:
                continue
            if "-t" not in options and i > 0:
                played += 1
            expected.append(played)
            played += packets(self.path(prefix + name))
        self.assertEqual([int(cue_seconds(t) * 75 + 0.5) for t in indexes],
                         [int(p * frame * 75) for p in expected])

        # The same, heard: the tone of each entry begins in the whole file's decoding where
        # it begins in the entry's own, that far later.
        whole, decoded_rate = samples(self.path(mix))
        self.assertEqual(decoded_rate, rate)
        errors = []
        for (name, _, frequency, _), index in zip([e for e in entries if e[2]], indexes):
            alone, _ = samples(self.path(prefix + name))
            heard = (onset(whole, rate, frequency) - onset(alone, rate, frequency)) / rate
            errors.append((cue_seconds(index) - heard) * 1000)
            self.assertLessEqual(abs(errors[-1]), frame * 1000, (name, index, heard))
            # Rounded down to 1/75 s: a track never starts after its first sound.
            self.assertLessEqual(errors[-1], 1.0, (name, index, heard))
        cuebreakpoints = subprocess.run(["cuebreakpoints", self.path(prefix + "mix.cue")],
                                        stdout=subprocess.PIPE, check=True).stdout.decode()
        self.assertEqual(cuebreakpoints.split(),
                         [f"{int(m)}:{s}.{f}" for m, s, f in (t.split(":") for t in indexes[1:])])
        self.assertIn(mpv_chapters(self.path(prefix + "mix.cue")), (None, len(indexes)))
        return errors

    def test_each_index_is_where_its_tone_begins(self):
        # Tones 300 Hz apart; CBR and VBR, with and without a header frame; a file without
        # audio gets no track.
        errors = self.timing("t44-", 44100, [
            ("a.mp3", 1.3, 400, ["-b", "128"]),
            ("b.mp3", 1.7, 700, ["-V", "2"]),
            ("c.mp3", 0.9, 1000, ["-t", "-b", "192"]),
            ("notes.txt", 0, None, []),
            ("d.mp3", 1.1, 1300, ["-t", "--abr", "96"]),
            ("e.mp3", 2.3, 1600, ["-V", "5"]),
            ("f.mp3", 0.7, 1900, ["-b", "64"]),
        ])
        errors += self.timing("t22-", 22050, [
            ("a.mp3", 1.2, 400, ["-b", "32"]),
            ("b.mp3", 0.8, 700, ["-V", "4"]),
            ("c.mp3", 1.5, 1000, ["-t", "-b", "48"]),
        ])
        print(f"\nlargest timing error over {len(errors)} entries: "
              f"{max(abs(e) for e in errors):.1f} ms", file=sys.stderr)

    def test_join_writes_the_sheet_and_rewrites_it_after_each_extension(self):
        for name, frequency in (("j1.mp3", 400), ("j2.mp3", 700), ("j3.mp3", 1000)):
            tone(self.path(name), 0.5, frequency, options=["-t"])
        self.fresh("plain.mp3", "album.mp3", "album.cue")
        self.ok("join", "-q", "plain.mp3", "j1.mp3", "j2.mp3")
        self.ok("join", "--cue", "album.mp3", "j1.mp3", "j2.mp3")
        # The joined file's bytes are those of a join without a sheet.
        self.assertEqual(read(self.path("album.mp3"))[460:], read(self.path("plain.mp3"))[460:])
        self.assertEqual(len(sheet_indexes(read(self.path("album.cue")).decode())), 2)
        self.ok("join", "--cue", "album.mp3", "j3.mp3")
        sheet = read(self.path("album.cue")).decode()
        self.assertEqual(sheet, self.ok("list", "--cue", "album.mp3"))
        self.assertEqual(re.findall(r'TITLE "(.*)"', sheet), ["j1", "j2", "j3"])
        self.assertEqual([f for f in os.listdir(self.work) if f.endswith(".tmp")], [])

    def test_a_sheet_that_cannot_be_written_harms_nothing(self):
        tone(self.path("s1.mp3"), 0.5, 400, options=["-t"])
        rows = [
            # (what, arguments, exit status, files that must not exist afterwards)
            ("DEST is its own sheet", ["mix.cue", "s1.mp3"], 2, ["mix.cue"]),
            ("the sheet would replace a source", ["s1.mp3x", "s1.cue"], 2, ["s1.mp3x"]),
            ("a quote in DEST's name", ['say "hi".mp3', "s1.mp3"], 1, ['say "hi".mp3']),
        ]
        write(self.path("s1.cue"), read(self.path("s1.mp3")))
        for what, args, status, absent in rows:
            with self.subTest(what):
                result = self.quillop("join", "--cue", *args)
                self.assertEqual(result.returncode, status, result.stderr)
                for name in absent:
                    self.assertFalse(os.path.exists(self.path(name)), name)
        self.assertEqual(read(self.path("s1.cue")), read(self.path("s1.mp3")))

        # A folder where the sheet goes: the join stands, the failure is said.
        self.fresh("held.mp3", "held.cue")
        os.makedirs(self.path("held.cue/inside"))
        result = self.quillop("join", "--cue", "held.mp3", "s1.mp3")
        self.assertEqual(result.returncode, 1)
        self.assertEqual(result.stderr, b"quillop: cannot write held.cue: Is a directory\n")
        self.ok("check", "held.mp3")
        self.assertEqual([f for f in os.listdir(self.work) if f.endswith(".tmp")], [])

    def test_a_sheet_not_ours_is_kept_unless_forced(self):
        tone(self.path("k1.mp3"), 0.3, 400, options=["-t"])
        self.fresh("mine.mp3", "k1-again.mp3")
        mine = b'FILE "mine.mp3" MP3\n  TRACK 01 AUDIO\n    TITLE "By hand"\n    INDEX 01 00:00:00\n'
        write(self.path("mine.cue"), mine)
        result = self.quillop("join", "--cue", "mine.mp3", "k1.mp3")
        self.assertEqual((result.returncode, result.stdout, result.stderr), (1, b"", (
            b"quillop: a CUE sheet that Quillop did not write is kept (--force replaces it): "
            b"mine.cue\n")))
        self.assertFalse(os.path.exists(self.path("mine.mp3")))  # refused before the join
        self.assertEqual(read(self.path("mine.cue")), mine)
        # Forced, the sheet is ours from then on: the next join replaces it unasked.
        self.ok("join", "-q", "-f", "--cue", "mine.mp3", "k1.mp3")
        self.assertEqual(read(self.path("mine.cue")).decode(), self.ok("list", "--cue", "mine.mp3"))
        self.ok("join", "-q", "--cue", "mine.mp3", "k1.mp3")
        self.assertEqual(len(sheet_indexes(read(self.path("mine.cue")).decode())), 2)

    def test_a_name_that_is_no_utf8_is_refused_before_the_join(self):
        tone(self.path("n1.mp3"), 0.3, 400, options=["-t"])
        dest = os.path.join(os.fsencode(self.work), b"caf\xe9 mix.mp3")  # Latin-1
        result = run(["join", "--cue", dest, "n1.mp3"], cwd=self.work)
        self.assertEqual((result.returncode, result.stdout, result.stderr), (1, b"", (
            b"quillop: a CUE sheet, in UTF-8, cannot name a file whose name is not UTF-8: " +
            dest.replace(b"\xe9", b"\\xE9") + b"\n")))
        self.assertFalse(os.path.exists(dest))

    def test_past_99_tracks_the_sheet_is_written_with_a_warning(self):
        tone(self.path("h.mp3"), 0.1, 400, options=["-t", "-b", "32"])
        names = ["h%d.mp3" % i for i in range(1, 101)]
        for name in names:
            shutil.copy(self.path("h.mp3"), self.path(name))
        self.fresh("hundred.mp3", "hundred.cue")
        result = self.quillop("join", "-q", "--cue", "hundred.mp3", *names)
        self.assertEqual((result.returncode, result.stderr), (0, (
            b"quillop: warning: hundred.mp3: its CUE sheet holds 100 tracks: players that read "
            b"it as a CD's keep only 99 of them\n")))
        self.assertEqual(len(sheet_indexes(read(self.path("hundred.cue")).decode())), 100)
        # cuetools keeps tracks 1 to 98 and shows the last entry as track 99; mpv keeps all.
        printed = self.cueprint(read(self.path("hundred.cue")).decode())
        self.assertEqual([t for _, t, _ in printed], ["h%d" % i for i in range(1, 99)] + ["h100"])
        self.assertIn(mpv_chapters(self.path("hundred.cue")), (None, 100))

    def test_list_cue_takes_one_file_and_no_json(self):
        tone(self.path("u1.mp3"), 0.3, 400, options=["-t"])
        self.fresh("u.mp3")
        self.ok("join", "-q", "u.mp3", "u1.mp3")
        for args in (["--cue", "u.mp3", "u.mp3"], ["--cue", "--json", "u.mp3"]):
            self.assertEqual(self.quillop("list", *args).returncode, 2, args)
        self.assertEqual(self.ok("list", "-q", "--cue", "u.mp3"), "")


if __name__ == "__main__":
    if not QUILLOP or not os.access(QUILLOP, os.X_OK):
        sys.exit("set QUILLOP to the quillop program")
    unittest.main(verbosity=2)
