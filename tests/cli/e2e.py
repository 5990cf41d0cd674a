#!/usr/bin/python3
"""What the end-to-end tests of the quillop program share: the tool's path, small
real MP3 files made once per run with sox and lame, a wrapped file built from the
format's rules independently of the engine, the decoder's and the ID3 reader's view
of a file (mpg123, mutagen), a run of the tool on a pseudo-terminal, and the test
case that gives each test a folder of its own.

Each test_*.py file holds the tests of one command or theme; run one as
    QUILLOP=/path/to/quillop /usr/bin/python3 test_join.py [TestClass ...]
"""

import errno
import fcntl
import os
import pty
import re
import select
import shutil
import struct
import subprocess
import sys
import tempfile
import termios
import time
import unittest
import wave
import zlib

QUILLOP = os.environ.get("QUILLOP", "")
# The package's version, as the build gives it to the program.
with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..",
                       "CMakeLists.txt")) as _f:
    PROJECT_VERSION = re.search(r"project\(\w+ VERSION ([\d.]+)", _f.read()).group(1)
HEADER_SIZE = 460
TEMP_NAME = re.compile(r"^.{16}\.mp3$")


# ---------------------------------------------------------------------------
# Helpers


def read(path):
    with open(path, "rb") as f:
        return f.read()


def write(path, data):
    with open(path, "wb") as f:
        f.write(data)


def run(args, cwd=None, **kwargs):
    return subprocess.run([QUILLOP] + args, cwd=cwd, stdin=subprocess.DEVNULL,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120,
                          **kwargs)


def wrapped_file(names, datas, split_points=None, crc_flag=1, crc=None):
    """A wrapped file built from the format's rules, independently of the engine:
    an ID3v2.3 tag of 460 bytes (here only padding), the index, the data, one
    zero byte and a CRC-32 of everything from offset 472 on."""
    assert len(names) == len(datas)
    index_length = 4 * len(names) + sum(len(n) + 1 for n in names) + 20
    if crc_flag == 0:
        index_length -= 4
    if split_points is None:
        split_points = [index_length]
        for data in datas:
            split_points.append(split_points[-1] + len(data))
    size = 450
    tag = b"ID3\x03\x00\x00" + bytes([(size >> 21) & 0x7F, (size >> 14) & 0x7F,
                                      (size >> 7) & 0x7F, size & 0x7F]) + bytes(450)
    body = struct.pack(">I", split_points[0])
    for name, point in zip(names, split_points[1:]):
        body += name + b"\0" + struct.pack(">I", point)
    body += bytes(4) + b"".join(datas) + b"\0"
    head = b"WRAP05" + bytes([crc_flag, len(names) & 0xFF])
    if crc_flag:
        if crc is None:
            crc = zlib.crc32(body)
        head += struct.pack(">I", crc)
    return tag + head + body


# What a join onto a file that fails its check says after the check's words.
NEXT_STEP = ("quillop: nothing was added; 'quillop check %s' says what is wrong, 'quillop split "
             "--no-check %s' writes the entries that lie wholly in it\n")


def expected_tail(names, datas):
    """Everything a join writes after its 460-byte header: the index with its
    CRC, the data and the closing zero byte."""
    return wrapped_file(names, datas)[HEADER_SIZE:]


def snapshot(folder):
    """Every path under folder with what it is: bytes of a file, target of a link."""
    result = {}
    for root, dirs, files in os.walk(folder):
        for name in dirs + files:
            path = os.path.join(root, name)
            rel = os.path.relpath(path, folder)
            if os.path.islink(path):
                result[rel] = ("link", os.readlink(path))
            elif os.path.isdir(path):
                result[rel] = ("dir",)
            else:
                result[rel] = ("file", read(path))
    return result


def temp_leftovers(folder):
    return [n for n in os.listdir(folder) if TEMP_NAME.match(n)]


class PtyRun:
    """The program with its standard error on a terminal, so that it draws progress.
    The terminal is the program's controlling one: a ^C typed into it interrupts."""

    def __init__(self, args, cwd, columns=80):
        master, slave = pty.openpty()
        self.master = master
        self.resize(columns)

        def take_terminal():
            fcntl.ioctl(2, termios.TIOCSCTTY, 0)

        self.proc = subprocess.Popen([QUILLOP] + args, cwd=cwd, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=slave,
                                     env=dict(os.environ, TERM="xterm"),
                                     start_new_session=True, preexec_fn=take_terminal)
        os.close(slave)
        self.seen = b""

    def resize(self, columns):
        fcntl.ioctl(self.master, termios.TIOCSWINSZ, struct.pack("HHHH", 24, columns, 0, 0))

    def wait_for(self, text, timeout=60):
        """Reads the terminal until text appears; False when the program ended first."""
        deadline = time.monotonic() + timeout
        while text not in self.seen:
            if time.monotonic() > deadline:
                return False
            ready, _, _ = select.select([self.master], [], [], 0.1)
            if ready and not self._read_some():
                return False
        return True

    def _read_some(self):
        try:
            chunk = os.read(self.master, 65536)
        except OSError as e:  # EIO once the program has closed its side
            if e.errno != errno.EIO:
                raise
            return False
        self.seen += chunk
        return bool(chunk)

    def finish(self):
        stdout, _ = self.proc.communicate(timeout=120)
        while self._read_some():
            pass
        os.close(self.master)
        return self.proc.returncode, stdout, self.seen




def make_mp3(path, seconds, frequency, rate=44100, channels=2, lame_options=("-t",)):
    """A sine tone encoded by lame; by default without the Info header (-t), so that
    a join of several is clean and draws no warning."""
    wav = path[:-4] + ".wav"
    subprocess.run(["sox", "-n", "-r", str(rate), "-c", str(channels), wav, "synth",
                    str(seconds), "sine", str(frequency)], check=True)
    subprocess.run(["lame", "--quiet"] + list(lame_options) + [wav, path], check=True)
    os.remove(wav)


def decoded(path):
    """What mpg123 decodes of a file, every frame whole (no gapless trimming): the
    samples per channel, the sample rate and the channels; (0, 0, 0) for no audio."""
    wav = path + ".dec.wav"
    subprocess.run(["mpg123", "-q", "--no-gapless", "-w", wav, path],
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        with wave.open(wav) as w:
            return w.getnframes(), w.getframerate(), w.getnchannels()
    except (OSError, EOFError, wave.Error):
        return 0, 0, 0
    finally:
        if os.path.exists(wav):
            os.remove(wav)


def human(n):
    """Bytes as the tool writes them for people: B, then KiB, MiB, GiB with one decimal."""
    if n < 1024:
        return "%d B" % n
    for unit, scale in (("KiB", 1 << 10), ("MiB", 1 << 20), ("GiB", 1 << 30)):
        if n / scale < 1024:
            return "%.1f %s" % (n / scale, unit)


def duration_text(seconds):
    total = int(seconds + 0.5)
    if total >= 3600:
        return "%d:%02d:%02d" % (total // 3600, total // 60 % 60, total % 60)
    return "%d:%02d" % (total // 60, total % 60)


def format_text(rate, channels):
    return "%s kHz %s" % (("%.3f" % (rate / 1000)).rstrip("0").rstrip("."),
                          "mono" if channels == 1 else "stereo")


LIST_HEAD = "   #      Offset        Size   Length  Format             Name"
NO_AUDIO = dict(duration_seconds=None, sample_rate=None, channels=None, mpeg_version=None,
                layer=None, bitrate_kbps=None, vbr=None, frames=0)
NO_AUDIO_WARNING = ("quillop: warning: %s: no MPEG audio in it: players skip it or stop at 0:00 in "
                    "out.mp3, where it starts; leave it out unless out.mp3 is meant to carry it\n")


# What list --json gives an entry whose file carries no tags.
NO_NAMES = {"title": None, "artist": None, "album": None}


def list_line(position, offset, size, name, audio=None):
    """A line of the plain listing; audio: (samples, rate, channels) as decoded."""
    samples, rate, channels = audio or (0, 0, 0)
    length, form = ((duration_text(samples / rate), format_text(rate, channels)) if samples
                    else ("-", "no MPEG audio"))
    return "%4d  %10d  %10s  %7s  %-17s  %s" % (position, offset, size, length, form, name)


def audio_fields(path, samples_per_frame=1152):
    """The audio fields list --json gives an entry holding the file's bytes, from the
    decoder (length, rate, channels, frames) and mutagen (version, layer, bitrate)."""
    import mutagen.mp3

    samples, rate, channels = decoded(path)
    if samples == 0:
        return NO_AUDIO
    info = mutagen.mp3.MP3(path).info
    version = {1: "1", 2: "2", 2.5: "2.5"}[info.version]
    spf = samples_per_frame if info.version == 1 else samples_per_frame // 2
    return dict(duration_seconds=round(samples / rate, 3), sample_rate=rate, channels=channels,
                mpeg_version=version, layer=info.layer, bitrate_kbps=round(info.bitrate / 1000),
                vbr=info.bitrate_mode == mutagen.mp3.BitrateMode.VBR, frames=samples // spf)


SOURCES = {}  # name -> path of a small real MP3 file, made once per run


def setUpModule():
    folder = tempfile.mkdtemp(prefix="quillop-mp3-")
    for name, seconds, frequency in (("a.mp3", 1, 440), ("b.mp3", 1.5, 660), ("c.mp3", 0.5, 880)):
        SOURCES[name] = os.path.join(folder, name)
        make_mp3(SOURCES[name], seconds, frequency)
    SOURCES["_folder"] = folder


def tearDownModule():
    shutil.rmtree(SOURCES["_folder"], ignore_errors=True)


class Case(unittest.TestCase):
    def setUp(self):
        self.work = os.path.realpath(tempfile.mkdtemp(prefix="quillop-cli-"))
        self.addCleanup(shutil.rmtree, self.work, True)
        self.src = os.path.join(self.work, "src")
        os.mkdir(self.src)
        for name in ("a.mp3", "b.mp3", "c.mp3"):
            shutil.copy(SOURCES[name], os.path.join(self.src, name))

    def path(self, *parts):
        return os.path.join(self.work, *parts)

    def source(self, name):
        return os.path.join(self.src, name)

    def assertRun(self, result, code, stdout=None, stderr=None):
        message = "stdout: %r\nstderr: %r" % (result.stdout, result.stderr)
        self.assertEqual(result.returncode, code, message)
        if stdout is not None:
            self.assertEqual(result.stdout.decode(), stdout, message)
        if stderr is not None:
            self.assertEqual(result.stderr.decode(), stderr, message)



class BigSources(Case):
    BIG = 200 * 1024 * 1024

    def setUp(self):
        super().setUp()
        for name in ("big1.mp3", "big2.mp3"):
            with open(self.path(name), "wb") as f:
                # Audio at the head, as the join's look for hazards sees it: no warning.
                # Six seconds of it, enough for mpv to take the file from the run.
                f.write(read(self.source("a.mp3")) * 6)
                f.truncate(self.BIG)  # sparse: fast to read, yet real bytes to copy


def main():
    """Runs the calling test file's tests against the program in $QUILLOP."""
    if not QUILLOP or not os.access(QUILLOP, os.X_OK):
        sys.exit("set QUILLOP to the quillop program")
    unittest.main(module="__main__", verbosity=2)

