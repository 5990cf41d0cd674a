#!/usr/bin/python3
"""A joined file plays where its sources play, or the join says which players it fails in.

Real joins of encodes made here (sox, lame, ffmpeg; tags and pictures by mutagen) are
decoded by the players people use, mpg123, mpv, ffmpeg and GStreamer (gst-launch-1.0),
and so is a `cat` of the same sources. Where a player plays less than 95 % of what it
plays of the cat, the join must have warned of that player, and nowhere else; ffmpeg's
tool, which falls back on the name's extension where mpv finds nothing and then plays the
file or takes it for another format as the bytes of a picture happen to look, must be
warned of wherever it fails, within mpv's warning; `list` of
the joined file warns of the same players, and its --json carries the warnings.

Run: QUILLOP=/path/to/quillop /usr/bin/python3 test_players.py
"""

import json
import os
import random
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest
from concurrent.futures import ThreadPoolExecutor

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e import QUILLOP, main, run  # noqa: E402

from mutagen.id3 import APIC, ID3, TIT2  # noqa: E402

# Each player as a command that decodes FILE into the WAV file OUT.
DECODERS = {
    "mpg123": lambda f, o: ["mpg123", "-q", "-w", o, f],
    # One output format throughout: mpv stops at a change of rate when its output follows it.
    "mpv": lambda f, o: ["mpv", "--no-config", "--really-quiet", "--vo=null", "--no-video",
                         "--ao=pcm", "--ao-pcm-file=" + o, "--audio-samplerate=44100",
                         "--audio-format=s16", "--audio-channels=stereo", f],
    "ffmpeg": lambda f, o: ["ffmpeg", "-v", "quiet", "-y", "-i", f, "-vn", "-f", "wav", o],
    "gstreamer": lambda f, o: ["gst-launch-1.0", "-q", "filesrc", "location=" + f, "!",
                               "decodebin", "!", "audioconvert", "!", "wavenc", "!", "filesink",
                               "location=" + o],
}
# How each player's warning begins, after "quillop: warning: FILE: ".
FAMILY = {"mpg123": "mpg123 and players built on it will play nothing of ",
          "mpv": "mpv and players built on it will play nothing of ",
          "ffmpeg": "and ffmpeg may take it for another format",
          "gstreamer": "GStreamer players will play nothing of "}


def wav_seconds(path):
    """Seconds of audio in a WAV file, from its data chunk's bytes: a player that is
    stopped may leave the sizes in the header unwritten."""
    try:
        with open(path, "rb") as f:
            data = f.read()
    except OSError:
        return 0.0
    pos, rate, align = 12, 0, 0
    while data[:4] == b"RIFF" and pos + 8 <= len(data):
        chunk, size = data[pos:pos + 4], struct.unpack("<I", data[pos + 4:pos + 8])[0]
        if chunk == b"fmt ":
            rate = struct.unpack("<I", data[pos + 12:pos + 16])[0]
            align = struct.unpack("<H", data[pos + 20:pos + 22])[0]
        elif chunk == b"data":
            return (len(data) - pos - 8) / align / rate if rate and align else 0.0
        pos += 8 + size + (size & 1)
    return 0.0


def played(player, path):
    out = "%s.%s.wav" % (path, player)
    try:
        subprocess.run(DECODERS[player](path, out), stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60)
    except subprocess.TimeoutExpired:
        pass  # what it wrote until then is what it played
    seconds = wav_seconds(out)
    if os.path.exists(out):
        os.remove(out)
    return seconds


def encode(path, seconds, frequency, rate=44100, lame=("-V2",)):
    wav = path + ".wav"
    subprocess.run(["sox", "-n", "-r", str(rate), "-c", "2", wav, "synth", str(seconds), "sine",
                    str(frequency)], check=True)
    subprocess.run(["lame", "--quiet"] + list(lame) + [wav, path], check=True)
    os.remove(wav)


def tag(path, picture=0, padding=None):
    """An ID3v2.3 tag as rippers write it: a title and, when asked, a cover picture of
    `picture` bytes (random, as compressed images are; the same each run, since a player
    that finds no audio where it looks may take random bytes for another format)."""
    tags = ID3()
    tags.add(TIT2(encoding=3, text=os.path.basename(path)))
    if picture:
        tags.add(APIC(encoding=3, mime="image/jpeg", type=3, desc="",
                      data=random.Random(picture).randbytes(picture)))
    tags.save(path, v2_version=3, padding=(lambda info: padding) if padding is not None else None)


KB = 1000


class Players(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = os.path.realpath(tempfile.mkdtemp(prefix="quillop-players-"))
        # The songs (lame -V2, as rippers encode), the short clips, and one at 48 kHz;
        # made once, copied for each join and tagged there.
        cls.plain = {}
        jobs = [("song%d" % i, (6 + i, 300 + 110 * i)) for i in range(3)]
        jobs += [("clip%d" % i, (2, 500 + 40 * i)) for i in range(12)]
        jobs += [("five%d" % i, (5, 700 + 50 * i)) for i in range(3)]
        jobs += [("tick", (1, 1000))]
        for name, _ in jobs:
            cls.plain[name] = os.path.join(cls.work, name + ".mp3")
        with ThreadPoolExecutor(os.cpu_count() or 2) as pool:
            list(pool.map(lambda job: encode(cls.plain[job[0]], *job[1]), jobs))
            cls.plain["rate48"] = os.path.join(cls.work, "rate48.mp3")
            encode(cls.plain["rate48"], 6, 550, rate=48000)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, ignore_errors=True)

    def sources(self, case, plains, pictures, folder_name="", padding=None):
        """Copies of the plain encodes in a folder of the case's own, each tagged with a
        picture of the size given (None: no tag at all)."""
        folder = os.path.join(self.work, case, folder_name) if folder_name else \
            os.path.join(self.work, case)
        os.makedirs(folder, exist_ok=True)
        paths = []
        for i, (plain, picture) in enumerate(zip(plains, pictures)):
            path = os.path.join(folder, "%02d.mp3" % (i + 1))
            shutil.copy(self.plain[plain], path)
            if picture is not None:
                tag(path, picture, padding)
            paths.append(path)
        return paths

    def judge(self, case, sources):
        """Joins the sources, cats them, decodes both with every player, and holds the
        join's warnings (and list's) to what the players did."""
        folder = os.path.join(self.work, case)
        joined, cat = os.path.join(folder, "album.mp3"), os.path.join(folder, "cat.mp3")
        result = run(["join", joined] + sources, cwd=folder)
        self.assertEqual(result.returncode, 0, result.stderr)
        with open(cat, "wb") as out:
            for source in sources:
                with open(source, "rb") as f:
                    out.write(f.read())
        with ThreadPoolExecutor(os.cpu_count() or 2) as pool:
            seconds = dict(zip([(p, f) for f in (joined, cat) for p in DECODERS],
                               pool.map(lambda job: played(*job),
                                        [(p, f) for f in (joined, cat) for p in DECODERS])))
        lines = result.stderr.decode().splitlines()
        warned = {p for p, start in FAMILY.items()
                  if start and any(start in line for line in lines)}
        broken = {p for p in DECODERS if seconds[p, joined] < 0.95 * seconds[p, cat]}
        report = "%s\n%s" % ({k[0] + (" join" if k[1] == joined else " cat"): round(v, 2)
                              for k, v in seconds.items()}, "\n".join(lines))
        # ffmpeg at risk is no proof that it fails: only its failures count.
        self.assertEqual(warned - {"ffmpeg"}, broken - {"ffmpeg"}, report)
        self.assertLessEqual(broken & {"ffmpeg"}, warned, report)
        for line in lines:
            self.assertTrue(line.startswith(("quillop: warning: ", "quillop: note: ")), report)
        if any(line.startswith("quillop: warning: ") for line in lines):
            self.assertNotIn("all of it plays", result.stderr.decode(), report)
        # list says the same of the file made, on standard error and in its JSON.
        listed = run(["list", joined], cwd=folder)
        self.assertEqual(listed.returncode, 0)
        listed_lines = listed.stderr.decode().splitlines()
        player_lines = [line for line in lines if any(
            start and start in line for start in FAMILY.values())]
        self.assertEqual(len(listed_lines), len(player_lines), listed.stderr)
        for player in warned:
            self.assertTrue(any(FAMILY[player] in line for line in listed_lines), listed.stderr)
        self.assertTrue("ffmpeg" not in warned or "mpv" in warned)
        document = json.loads(run(["list", "--json", joined], cwd=folder).stdout)
        self.assertEqual(len(document.get("warnings", [])), len(warned - {"ffmpeg"}), document)
        return warned, broken

    def test_cover_pictures(self):
        """Pictures of 20 to 1,000 KB on every song, on the first only, on later ones only."""
        songs = ["song0", "song1", "song2"]
        cases = []
        for size in (20, 60, 90, 300, 1000):
            cases += [("every%d" % size, [size * KB] * 3), ("first%d" % size, [size * KB, 0, 0]),
                      ("later%d" % size, [0, size * KB, size * KB])]
        for name, pictures in cases:
            with self.subTest(name):
                self.judge(name, self.sources(name, songs, pictures))

    def test_short_clips(self):
        """Twelve clips of 2 s, untagged and with tags of about 1 KB; three of 5 s with
        1 KiB tags; three of 2 s whose second carries a 150 KB picture."""
        clips = ["clip%d" % i for i in range(12)]
        cases = [("clips_untagged", clips, [None] * 12, None),
                 ("clips_tagged", clips, [0] * 12, 1000),
                 ("five_tagged", ["five0", "five1", "five2"], [0] * 3, 1024),
                 ("second_picture", clips[:3], [0, 150 * KB, 0], None)]
        for name, plains, pictures, padding in cases:
            with self.subTest(name):
                self.judge(name, self.sources(name, plains, pictures, padding=padding))

    def test_long_names(self):
        """An index that alone passes a player's limit: 70 entries of a second stored under
        paths of about 1,000 characters each."""
        folder = os.path.join("long", *(["n" * 240] * 4))
        sources = self.sources(folder, ["tick"] * 70, [None] * 70)
        warned, _ = self.judge(folder, sources)
        self.assertIn("mpg123", warned)

    def test_rates_that_differ(self):
        """44.1 kHz then 48 kHz: a warning stands, so the note does not say all of it plays."""
        sources = self.sources("rates", ["song0", "rate48"], [None, None])
        self.judge("rates", sources)


if __name__ == "__main__":
    main()
