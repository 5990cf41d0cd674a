#!/usr/bin/python3
"""End-to-end tests of the quillop program: they run the built binary on real MP3
files made with sox and lame, and hand its output to an ID3 reader and a decoder
that were written elsewhere (mutagen, mpg123).

Run: QUILLOP=/path/to/quillop /usr/bin/python3 test_cli.py [TestClass ...]
"""

import errno
import fcntl
import json
import os
import pty
import re
import select
import shutil
import signal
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


class TerminalModel:
    """Just enough of a terminal to see what stays on it: printable text, CR, LF, erase
    to the end of the line or screen, cursor up. The kinds below differ in where the
    text goes."""

    pending = ""  # an escape sequence cut off by the end of a read

    def feed(self, data):
        text = self.pending + data.decode("utf-8", "replace")
        self.pending = ""
        i = 0
        while i < len(text):
            c = text[i]
            if c == "\x1b":
                m = re.match(r"\x1b\[(\d*)([A-Za-z])", text[i:])
                if m is None:
                    self.pending = text[i:]
                    break
                self._escape(m.group(2), int(m.group(1) or 1))
                i += m.end()
                continue
            if c == "\r":
                self._return()
            elif c == "\n":
                self._newline()
            else:
                self._put(c)
            i += 1
        return self


class Screen(TerminalModel):
    """Just enough of a terminal to see what stays on it: printable text, CR, LF, erase
    to the end of the line or screen, cursor up. Like tmux and VTE it rewraps its lines
    when resized, so each line is kept whole and shown over as many rows as it needs."""

    def __init__(self, columns):
        self.columns = columns
        self.lines = [""]
        self.line = 0  # the cursor: a line and an offset in it
        self.pos = 0
        self.at_edge = False  # the last column was just written: the cursor is still there

    def _return(self):
        self.pos -= self.columns if self.at_edge else self.pos % self.columns
        self.at_edge = False

    def _newline(self):
        self.line += 1
        if self.line == len(self.lines):
            self.lines.append("")
        self.at_edge = False

    def _put(self, c):
        line = self.lines[self.line].ljust(self.pos)
        self.lines[self.line] = line[:self.pos] + c + line[self.pos + 1:]
        self.pos += 1
        self.at_edge = self.pos % self.columns == 0

    def _escape(self, command, count):
        self.at_edge = False
        line = self.lines[self.line]
        if command == "K":  # to the end of the cursor's row
            row_end = self.pos - self.pos % self.columns + self.columns
            rest = line[row_end:]
            self.lines[self.line] = line[:self.pos] + (" " * (row_end - self.pos) + rest
                                                       if rest else "")
        elif command == "J":
            self.lines[self.line] = line[:self.pos]
            del self.lines[self.line + 1:]
        elif command == "A":
            for _ in range(count):
                if self.pos >= self.columns:
                    self.pos -= self.columns
                elif self.line > 0:
                    self.line -= 1
                    above = self.lines[self.line]
                    self.pos += len(above) - len(above) % self.columns

    def resize(self, columns):
        self.columns = columns

    def rows(self):
        """The rows that show something, as the screen shows them now."""
        shown = []
        for line in self.lines:
            shown += [line[i:i + self.columns] for i in range(0, max(len(line), 1), self.columns)]
        return [row.rstrip() for row in shown if row.strip()]


class Grid(TerminalModel):
    """A terminal that does not rewrap (xterm, the Linux console): fixed rows that a
    narrowing cuts, the cursor kept on its row."""

    def __init__(self, columns, rows=()):
        self.columns = columns
        self.cells = [list(r) for r in rows] + [[]]
        self.row, self.col, self.wrap_next = len(self.cells) - 1, 0, False

    def _return(self):
        self.col, self.wrap_next = 0, False

    def _newline(self):
        self.row += 1
        if self.row == len(self.cells):
            self.cells.append([])

    def _put(self, c):
        if self.wrap_next:
            self._newline()
            self.col, self.wrap_next = 0, False
        row = self.cells[self.row]
        row.extend(" " * (self.col + 1 - len(row)))
        row[self.col] = c
        if self.col == self.columns - 1:
            self.wrap_next = True
        else:
            self.col += 1

    def _escape(self, command, count):
        if command in "KJ":
            del self.cells[self.row][self.col:]
        if command == "J":
            del self.cells[self.row + 1:]
        elif command == "A":
            self.row = max(0, self.row - count)
        self.wrap_next = False

    def resize(self, columns):
        self.columns = columns
        for row in self.cells:
            del row[columns:]
        self.col, self.wrap_next = min(self.col, columns - 1), False

    def rows(self):
        return ["".join(r).rstrip() for r in self.cells if "".join(r).strip()]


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


def list_line(position, offset, size, name, audio=None):
    """A line of the plain listing; audio: (samples, rate, channels) as decoded."""
    samples, rate, channels = audio or (0, 0, 0)
    length, form = ((duration_text(samples / rate), format_text(rate, channels)) if samples
                    else ("-", "no MPEG audio"))
    return "%4d  %10d  %10s  %7s  %-17s  %s" % (position, offset, size, length, form, name)


# What list --json gives an entry whose file carries no tags.
NO_NAMES = {"title": None, "artist": None, "album": None}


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


# ---------------------------------------------------------------------------
# join, list, check and split on real MP3 files


class RoundTrip(Case):
    def test_join_list_check_split(self):
        names = ["a.mp3", "b.mp3", "c.mp3"]
        # Relative paths, one through "..": the index holds them made absolute.
        result = run(["join", "out.mp3", "src/a.mp3", "src/../src/b.mp3", "./src/c.mp3"],
                     cwd=self.work)
        out = read(self.path("out.mp3"))
        self.assertRun(result, 0, stdout="out.mp3: 3 entries (3 added), file size %s bytes\n"
                       % "{:,}".format(len(out)), stderr="")
        stored = [self.source(n).encode() for n in names]
        datas = [read(self.source(n)) for n in names]
        self.assertEqual(out[HEADER_SIZE:], expected_tail(stored, datas))

        index_length = 4 * 3 + sum(len(s) + 1 for s in stored) + 20
        offset = HEADER_SIZE + index_length
        lines = [LIST_HEAD]
        entries = []
        seconds = 0
        for i, (name, data) in enumerate(zip(stored, datas)):
            audio = decoded(name.decode())
            seconds += audio[0] / audio[1]
            lines.append(list_line(i + 1, offset, len(data), name.decode(), audio))
            entries.append(dict({"position": i + 1, "offset": offset, "size": len(data),
                                 "name": name.decode()}, **audio_fields(name.decode()),
                                **NO_NAMES))
            offset += len(data)
        total = sum(len(d) for d in datas)
        lines.append("3 entries holding %d bytes, length %s" % (total, duration_text(seconds)))
        self.assertRun(run(["list", "out.mp3"], cwd=self.work), 0,
                       stdout="\n".join(lines) + "\n", stderr="")

        result = run(["list", "--json", "out.mp3"], cwd=self.work)
        self.assertRun(result, 0, stderr="")
        self.assertEqual(json.loads(result.stdout), {"file": "out.mp3", "entries": entries,
                                                     "count": 3, "total_size": total,
                                                     "duration_seconds": round(seconds, 3)})

        crc = struct.unpack(">I", out[468:472])[0]
        self.assertEqual(crc, zlib.crc32(out[472:]))
        self.assertRun(run(["check", "out.mp3"], cwd=self.work), 0,
                       stdout="out.mp3: intact (CRC %08X)\n" % crc, stderr="")

        self.assertRun(run(["split", "-d", "pieces", "out.mp3"], cwd=self.work), 0,
                       stdout="".join("pieces/%s\n" % n for n in names), stderr="")
        self.assertEqual(sorted(os.listdir(self.path("pieces"))), names)
        for name, data in zip(names, datas):
            self.assertEqual(read(self.path("pieces", name)), data, name)

    def test_split_defaults_to_the_current_folder(self):
        self.assertRun(run(["join", "-q", "out.mp3", "src/a.mp3"], cwd=self.work), 0)
        os.mkdir(self.path("here"))
        self.assertRun(run(["split", "../out.mp3"], cwd=self.path("here")), 0,
                       stdout="./a.mp3\n", stderr="")
        self.assertEqual(read(self.path("here", "a.mp3")), read(self.source("a.mp3")))

    def test_source_names_are_absolute_but_links_are_not_resolved(self):
        os.symlink(self.src, self.path("linked"))
        self.assertRun(run(["join", "out.mp3", "linked/a.mp3"], cwd=self.work), 0)
        result = run(["list", "--json", "out.mp3"], cwd=self.work)
        self.assertEqual([e["name"] for e in json.loads(result.stdout)["entries"]],
                         [self.path("linked", "a.mp3")])

    def test_latin1_names_round_trip(self):
        shutil.copy(self.source("a.mp3"), self.path("café.mp3"))
        self.assertRun(run(["join", "out.mp3", "café.mp3"], cwd=self.work), 0)
        out = read(self.path("out.mp3"))
        self.assertIn(self.path("caf").encode() + b"\xe9.mp3\0", out)  # one byte per character
        self.assertRun(run(["split", "-d", "x", "out.mp3"], cwd=self.work), 0)
        self.assertEqual(read(self.path("x", "café.mp3")), read(self.source("a.mp3")))


# ---------------------------------------------------------------------------
# Joining onto an existing wrapped file, and every refusal


class Extend(Case):
    def test_extension_adds_entries_after_the_old_ones(self):
        self.assertRun(run(["join", "out.mp3", "src/a.mp3", "src/b.mp3"], cwd=self.work), 0)
        result = run(["join", "out.mp3", "src/c.mp3"], cwd=self.work)
        self.assertRun(result, 0, stdout="out.mp3: 3 entries (1 added), file size %s bytes\n"
                       % "{:,}".format(os.path.getsize(self.path("out.mp3"))), stderr="")
        names = ["a.mp3", "b.mp3", "c.mp3"]
        stored = [self.source(n).encode() for n in names]
        datas = [read(self.source(n)) for n in names]
        self.assertEqual(read(self.path("out.mp3"))[HEADER_SIZE:], expected_tail(stored, datas))
        listing = json.loads(run(["list", "--json", "out.mp3"], cwd=self.work).stdout)
        self.assertEqual([(e["name"], e["size"]) for e in listing["entries"]],
                         [(s.decode(), len(d)) for s, d in zip(stored, datas)])
        self.assertRun(run(["split", "-q", "-d", "p", "out.mp3"], cwd=self.work), 0)
        for name, data in zip(names, datas):
            self.assertEqual(read(self.path("p", name)), data)

    def test_refusals_leave_the_destination_unchanged(self):
        plain = read(self.source("a.mp3"))
        good = wrapped_file([b"x"], [b"12345"])
        damaged = bytearray(good)
        damaged[-3] ^= 0x40
        newer = bytearray(good)
        newer[466] = 2
        full = wrapped_file([b"n%d" % i for i in range(254)], [b"d"] * 254)
        cases = [
            ("empty", b"", "File is empty"),
            ("plain mp3", plain, "not a wrapped file"),
            ("newer version", bytes(newer), "This version of Quillop is too old for this file"),
            ("damaged", bytes(damaged), "Bad CRC. File might be damaged"),
            ("too many", full, None),
        ]
        for label, content, message in cases:
            with self.subTest(label):
                write(self.path("dest.mp3"), content)
                if message is None:
                    stderr = ("quillop: too many files: dest.mp3 holds 254 entries and 2 were "
                              "given; a wrapped file holds at most 255\n")
                else:
                    stderr = "quillop: %s: dest.mp3\n" % message
                if label == "plain mp3":  # DEST first, then the sources
                    stderr += ("quillop: DEST comes first, then the SOURCE files: quillop join "
                               "NEW.mp3 dest.mp3 src/a.mp3 src/b.mp3\n")
                self.assertRun(run(["join", "dest.mp3", "src/a.mp3", "src/b.mp3"], cwd=self.work),
                               1, stdout="", stderr=stderr)
                self.assertEqual(read(self.path("dest.mp3")), content)
                self.assertEqual(temp_leftovers(self.work), [])

    def test_an_id3v1_trailer_stays_and_a_retagged_tag_is_named_before_it_goes(self):
        self.assertRun(run(["join", "-q", "out.mp3", "src/a.mp3", "src/b.mp3"], cwd=self.work), 0)
        # A tag editor gives the file a title (a tag of its own size) and an ID3v1 trailer.
        retag = ("from mutagen.id3 import ID3, TIT2\n"
                 "tags = ID3(%r)\n"
                 "tags.add(TIT2(encoding=3, text='Caf\\u00e9 mix'))\n"
                 "tags.save(v1=2)\n" % self.path("out.mp3"))
        subprocess.run(["/usr/bin/python3", "-c", retag], check=True)
        before = read(self.path("out.mp3"))
        self.assertEqual(before[-128:-125], b"TAG")
        self.assertRun(run(["check", "out.mp3"], cwd=self.work), 0)
        result = run(["join", "out.mp3", "src/c.mp3"], cwd=self.work)
        self.assertRun(result, 0, stderr="quillop: warning: out.mp3: its ID3v2 tag, with the "
                       "title \"Caf\u00e9 mix\", is not the standard one: the join replaces it "
                       "with the standard tag\n")
        names = ["a.mp3", "b.mp3", "c.mp3"]
        stored = [self.source(n).encode() for n in names]
        datas = [read(self.source(n)) for n in names]
        after = read(self.path("out.mp3"))
        self.assertEqual(after[HEADER_SIZE:-128], expected_tail(stored, datas))
        self.assertEqual(after[-128:], before[-128:])
        # The standard tag again: a further extension says nothing of it; the trailer stays.
        self.assertRun(run(["join", "out.mp3", "src/a.mp3"], cwd=self.work), 0, stderr="")
        self.assertEqual(read(self.path("out.mp3"))[-128:], before[-128:])
        self.assertRun(run(["check", "-q", "out.mp3"], cwd=self.work), 0, stderr="")
        self.assertRun(run(["split", "-q", "-d", "p", "out.mp3"], cwd=self.work), 0, stderr="")
        self.assertEqual(sorted(os.listdir(self.path("p"))),
                         ["a (2).mp3", "a.mp3", "b.mp3", "c.mp3"])
        self.assertEqual(read(self.path("p", "a (2).mp3")), datas[0])

    def test_255_entries_are_the_most(self):
        write(self.path("dest.mp3"), wrapped_file([b"n%d" % i for i in range(253)], [b"d"] * 253))
        self.assertRun(run(["join", "dest.mp3", "src/a.mp3", "src/b.mp3"], cwd=self.work), 0)
        listing = json.loads(run(["list", "--json", "dest.mp3"], cwd=self.work).stdout)
        self.assertEqual(listing["count"], 255)

        sources = ["src/a.mp3"] * 256
        self.assertRun(run(["join", "new.mp3"] + sources, cwd=self.work), 1, stdout="",
                       stderr="quillop: too many files: 256 given, and a wrapped file holds at "
                              "most 255: new.mp3\n")
        self.assertFalse(os.path.exists(self.path("new.mp3")))

    def test_a_result_of_4_gib_is_refused(self):
        for name in ("huge1.mp3", "huge2.mp3"):
            with open(self.path(name), "wb") as f:
                f.truncate(2 << 30)  # sparse; together exactly 4 GiB
        self.assertRun(run(["join", "out.mp3", "huge1.mp3", "huge2.mp3"], cwd=self.work), 1,
                       stdout="", stderr=NO_AUDIO_WARNING % "huge1.mp3"
                       + NO_AUDIO_WARNING % "huge2.mp3"
                       + "quillop: The result would be 4 GB or larger: out.mp3\n")
        self.assertFalse(os.path.exists(self.path("out.mp3")))
        self.assertEqual(temp_leftovers(self.work), [])

    def test_a_file_of_almost_4_gib_is_listed_split_and_not_extended_past_the_limit(self):
        # Entries b and d hold real bytes across offset 2^31 and just below 2^32; a and c
        # are holes, so the file costs nothing. No CRC is stored: nothing reads the holes.
        names = [b"a.mp3", b"b.mp3", b"c.mp3", b"d.mp3"]
        b_data, d_data = os.urandom(256), os.urandom(256)
        head = wrapped_file(names, [b""] * 4, crc_flag=0)[:-1]  # tag and index alone
        offsets = [len(head), (1 << 31) - 128, (1 << 31) + 128, (1 << 32) - 512]
        sizes = [offsets[1] - offsets[0], len(b_data), offsets[3] - offsets[2], len(d_data)]
        points = [len(head) - HEADER_SIZE] + [o + n - HEADER_SIZE for o, n in zip(offsets, sizes)]
        head = wrapped_file(names, [b""] * 4, split_points=points, crc_flag=0)[:-1]
        with open(self.path("big.mp3"), "wb") as f:
            f.write(head)
            f.seek(offsets[1])
            f.write(b_data)
            f.seek(offsets[3])
            f.write(d_data + b"\0")
        size = offsets[3] + len(d_data) + 1
        self.assertEqual(os.path.getsize(self.path("big.mp3")), size)

        result = run(["list", "--json", "big.mp3"], cwd=self.work)
        self.assertRun(result, 0, stderr="")
        self.assertEqual(json.loads(result.stdout), {
            "file": "big.mp3", "count": 4, "total_size": sum(sizes), "duration_seconds": 0,
            "entries": [dict({"position": i + 1, "offset": o, "size": n, "name": name.decode()},
                             **NO_AUDIO, **NO_NAMES)
                        for i, (o, n, name) in enumerate(zip(offsets, sizes, names))]})
        self.assertRun(run(["check", "big.mp3"], cwd=self.work), 0,
                       stdout="big.mp3: index sound; no CRC stored, so the audio is not "
                              "verified\n", stderr="")
        self.assertRun(run(["split", "-d", "p", "big.mp3", "2", "4"], cwd=self.work), 0,
                       stdout="p/b.mp3\np/d.mp3\n", stderr="")
        self.assertEqual(snapshot(self.path("p")),
                         {"b.mp3": ("file", b_data), "d.mp3": ("file", d_data)})
        # One more entry would take the result past 4 GiB: refused before anything is copied.
        self.assertRun(run(["join", "big.mp3", "src/a.mp3"], cwd=self.work), 1, stdout="",
                       stderr="quillop: The result would be 4 GB or larger: big.mp3\n")
        self.assertEqual(os.path.getsize(self.path("big.mp3")), size)
        self.assertEqual(temp_leftovers(self.work), [])

    def test_files_dated_after_2038_are_joined_and_extended(self):
        # Past a signed 32-bit time_t: a 32-bit build must still see these files as files.
        when = (1 << 31) + 86400 * 365
        os.utime(self.source("a.mp3"), (when, when))
        self.assertRun(run(["join", "out.mp3", "src/a.mp3"], cwd=self.work), 0, stderr="")
        os.utime(self.path("out.mp3"), (when, when))
        os.utime(self.source("b.mp3"), (when, when))
        self.assertRun(run(["join", "out.mp3", "src/b.mp3"], cwd=self.work), 0, stderr="")
        stored = [self.source(n).encode() for n in ("a.mp3", "b.mp3")]
        datas = [read(self.source(n)) for n in ("a.mp3", "b.mp3")]
        self.assertEqual(read(self.path("out.mp3"))[HEADER_SIZE:], expected_tail(stored, datas))

    def test_bad_sources_are_named_before_the_join_starts(self):
        self.assertRun(run(["join", "out.mp3", "src/a.mp3"], cwd=self.work), 0)
        before = read(self.path("out.mp3"))
        os.mkdir(self.path("folder"))
        os.mkfifo(self.path("fifo"))
        self.assertRun(run(["join", "out.mp3", "missing.mp3", "src/b.mp3", "folder", "fifo"],
                           cwd=self.work), 1, stdout="",
                       stderr="quillop: no such file: missing.mp3\n"
                              "quillop: is a folder, not a file: folder\n"
                              "quillop: not a regular file: fifo\n")
        self.assertEqual(read(self.path("out.mp3")), before)
        self.assertRun(run(["join", "nowhere/out.mp3", "src/a.mp3"], cwd=self.work), 1,
                       stderr="quillop: no such folder: nowhere/out.mp3\n")
        self.assertRun(run(["join", "folder", "src/a.mp3"], cwd=self.work), 1,
                       stderr="quillop: is a folder, not a file: folder\n")
        self.assertEqual(temp_leftovers(self.work), [])

    def test_refused_destination_names_the_reason(self):
        self.assertRun(run(["join", "-q", "real.mp3", "src/a.mp3"], cwd=self.work), 0)
        before = read(self.path("real.mp3"))
        os.symlink("real.mp3", self.path("link.mp3"))
        shutil.copy(self.path("real.mp3"), self.path("ro.mp3"))
        os.chmod(self.path("ro.mp3"), 0o444)
        for dest, reason in (("link.mp3", "is a symbolic link"), ("ro.mp3", "is read-only")):
            with self.subTest(dest):
                self.assertRun(run(["join", "-q", dest, "src/b.mp3"], cwd=self.work), 1,
                               stdout="", stderr="quillop: cannot rewrite destination file: "
                                                 "%s: %s\n" % (dest, reason))
                self.assertEqual(read(self.path(dest)), before)
        self.assertEqual(os.readlink(self.path("link.mp3")), "real.mp3")
        self.assertEqual(temp_leftovers(self.work), [])

    def test_names_beyond_latin1_are_stored_with_question_marks_and_said(self):
        for name in ("日本-é.mp3", "café.mp3"):
            shutil.copy(self.source("a.mp3"), self.path(name))
        result = run(["join", "-q", "out.mp3", "日本-é.mp3", "café.mp3", "日本-é.mp3"],
                     cwd=self.work)
        # Named as typed.
        line = "quillop: name stored with '?' for characters beyond Latin-1: 日本-é.mp3\n"
        self.assertRun(result, 0, stdout="", stderr=line * 2)  # once per source given
        data = read(self.source("a.mp3"))
        stored = [self.path("").encode() + b"??-\xe9.mp3", self.path("caf").encode() + b"\xe9.mp3"]
        self.assertEqual(read(self.path("out.mp3"))[HEADER_SIZE:],
                         expected_tail([stored[0], stored[1], stored[0]], [data] * 3))


    @unittest.skipIf(os.geteuid() == 0, "root reads files whatever their mode")
    def test_unreadable_source(self):
        os.chmod(self.source("a.mp3"), 0)
        self.assertRun(run(["join", "out.mp3", "src/a.mp3"], cwd=self.work), 1,
                       stderr="quillop: cannot open for reading: %s\n" % self.source("a.mp3"))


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
        result = run(["split", "--no-check", "-d", "out", "bad.mp3"], cwd=self.work)
        self.assertRun(result, 1, stdout="out/one.mp3\n",
                       stderr="quillop: entry 2: lies outside the file, not written: two.mp3\n")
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
        for name, message in (("damaged.mp3", "Bad CRC. File might be damaged: damaged.mp3\n"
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
        stored = [os.path.join(work, b"src", name) for name in (b"s?.mp3", b"b.mp3")]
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
            (["check", "-"], 2, "quillop: '-' is taken for no file and no standard stream; for "
             "a file named '-', write './-'" + usage % "check"),
            (["join", "-q", "mix.mp3"] + ["src/a.mp3"] * 255, 1,
             "quillop: too many files: mix.mp3 holds 1 entries and 255 were given; a wrapped "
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
                       stderr="quillop: Bad CRC. File might be damaged: damaged.mp3\n")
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
        two_end = HEADER_SIZE + 16 + sum(len(self.source(n)) + 5 for n in ("a.mp3", "b.mp3")) + 4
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
                # A join onto it says what the window says of a damaged file.
                self.assertRun(run(["join", "d.mp3", "src/a.mp3"], cwd=self.work), 1,
                               stderr="quillop: Bad CRC. File might be damaged: d.mp3\n")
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
        for args in (["list", "-q", "w.mp3"], ["list", "-qh", "w.mp3"],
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
                       stderr="quillop: Bad CRC. File might be damaged: damaged.mp3\n"
                              "quillop: no such file: missing.mp3\n"
                              "quillop: not a wrapped file: src/a.mp3\n")
        self.assertRun(run(["check", "good.mp3", "nocrc.mp3"], cwd=self.work), 0,
                       stdout=intact + nocrc, stderr="")

        result = run(["check", "--json"] + files, cwd=self.work)
        self.assertRun(result, 1)
        self.assertEqual(json.loads(result.stdout), {"files": [
            {"file": "good.mp3", "status": "intact", "crc": "%08X" % crc},
            {"file": "damaged.mp3", "status": "failed", "error": "Bad CRC. File might be damaged"},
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

        def human(n):
            if n < 1024:
                return "%d B" % n
            for unit, scale in (("KiB", 1 << 10), ("MiB", 1 << 20), ("GiB", 1 << 30)):
                if n / scale < 1024:
                    return "%.1f %s" % (n / scale, unit)

        listing = json.loads(run(["list", "--json", "w.mp3"], cwd=self.work).stdout)
        lines = [LIST_HEAD]
        for e in listing["entries"]:
            lines.append(list_line(e["position"], e["offset"], human(e["size"]), e["name"]))
        lines.append("5 entries holding %s, length 0:00" % human(sum(sizes)))
        self.assertEqual(lines[1:3], [
            "   1         515         0 B        -  no MPEG audio      n0",
            "   2         515      1023 B        -  no MPEG audio      n1"])
        for option in ("-h", "--human-readable"):
            self.assertRun(run(["list", option, "w.mp3"], cwd=self.work), 0,
                           stdout="\n".join(lines) + "\n", stderr="")
        # JSON keeps exact sizes.
        self.assertEqual(run(["list", "-h", "--json", "w.mp3"], cwd=self.work).stdout,
                         run(["list", "--json", "w.mp3"], cwd=self.work).stdout)
        self.assertTrue(run(["list", "--help"]).stdout.startswith(b"Usage: quillop list "))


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
                        line += "  [cut short: %d of %d bytes in the file]" % (held[i], len(data))
                    lines.append(line)
                    entries.append(dict({"position": i + 1, "offset": offset, "size": len(data),
                                         "complete": held[i] == len(data), "name": name.decode()},
                                        **audio_fields(self.path("held.mp3")), **NO_NAMES))
                lines.append("3 entries holding %d bytes, length %s"
                             % (total, duration_text(seconds)))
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
                       stderr="quillop: Bad CRC. File might be damaged: w.mp3\n"
                              "quillop: 'quillop split --no-check w.mp3' writes the entries "
                              "that lie wholly in it all the same\n")
        self.assertRun(run(["split", "--no-check", "-d", "p", "w.mp3"], cwd=self.work), 0,
                       stdout="p/a.mp3\np/b.mp3\np/c.mp3\n", stderr="")
        self.assertEqual(read(self.path("p", "a.mp3")),
                         bytes(damaged[self.first:self.first + len(self.datas[0])]))
        self.assertEqual(read(self.path("p", "c.mp3")), self.datas[2])

    def test_no_check_writes_what_a_file_cut_short_still_holds(self):
        offsets = self.offsets()
        write(self.path("w.mp3"), self.whole[:offsets[1] + 100])
        self.assertRun(run(["split", "-q", "--no-check", "-d", "p", "w.mp3"], cwd=self.work), 1,
                       stdout="",
                       stderr="quillop: entry 2: lies outside the file, not written: b.mp3\n"
                              "quillop: entry 3: lies outside the file, not written: c.mp3\n")
        self.assertEqual(os.listdir(self.path("p")), ["a.mp3"])
        self.assertEqual(read(self.path("p", "a.mp3")), self.datas[0])
        # Only the entry asked for, which the file holds whole: a plain success.
        self.assertRun(run(["split", "--no-check", "-d", "q", "w.mp3", "1"], cwd=self.work), 0,
                       stdout="q/a.mp3\n", stderr="")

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


# ---------------------------------------------------------------------------
# A file is never written over itself, whatever name it goes by


class SameFile(Case):
    def test_join_refuses_a_destination_that_is_one_of_its_sources(self):
        self.assertRun(run(["join", "-q", "out.mp3", "src/a.mp3"], cwd=self.work), 0)
        write(self.path("plain.mp3"), b"not wrapped at all")
        os.link(self.path("out.mp3"), self.path("hard.mp3"))
        os.symlink("out.mp3", self.path("sym.mp3"))
        before = snapshot(self.work)
        for dest, sources in (("out.mp3", ["src/b.mp3", "out.mp3"]),
                              ("out.mp3", ["./out.mp3"]),
                              ("out.mp3", ["src/../out.mp3", "src/c.mp3"]),
                              ("out.mp3", ["hard.mp3"]),
                              ("out.mp3", ["sym.mp3"]),
                              ("hard.mp3", ["out.mp3"]),
                              ("plain.mp3", ["plain.mp3"])):  # refused before it is even read
            with self.subTest(dest=dest, sources=sources):
                self.assertRun(run(["join", "-q", dest] + sources, cwd=self.work), 2, stdout="",
                               stderr="quillop: the destination is also a source: %s\n"
                                      "Try 'quillop join --help' for more information.\n" % dest)
                self.assertEqual(snapshot(self.work), before)

    def test_split_never_replaces_the_file_being_split(self):
        names = [b"w.mp3", b"hard.mp3", b"sym.mp3", b"other.mp3"]
        datas = [b"one", b"two", b"three", b"four"]
        whole = wrapped_file(names, datas)
        write(self.path("w.mp3"), whole)
        os.link(self.path("w.mp3"), self.path("hard.mp3"))
        os.symlink("w.mp3", self.path("sym.mp3"))
        os.symlink(self.work, self.path("alias"))
        for folder in (".", "alias", "src/.."):
            with self.subTest(folder):
                if os.path.exists(self.path("other.mp3")):
                    os.remove(self.path("other.mp3"))
                result = run(["split", "--force", "-d", folder, "w.mp3"], cwd=self.work)
                self.assertRun(result, 1, stdout="%s/other.mp3\n" % folder,
                               stderr="".join("quillop: is the file being split, not replaced: "
                                              "%s/%s\n" % (folder, n) for n in
                                              ("w.mp3", "hard.mp3", "sym.mp3")))
                self.assertEqual(read(self.path("w.mp3")), whole)
                self.assertEqual(os.stat(self.path("hard.mp3")).st_ino,
                                 os.stat(self.path("w.mp3")).st_ino)
                self.assertEqual(os.readlink(self.path("sym.mp3")), "w.mp3")
                self.assertEqual(read(self.path("other.mp3")), b"four")
                self.assertEqual(temp_leftovers(self.work), [])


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


# ---------------------------------------------------------------------------
# Progress on a terminal, and Ctrl-C


class Progress(Case):
    def test_progress_only_on_a_terminal_and_not_with_q(self):
        run_ = PtyRun(["join", "out.mp3", "src/a.mp3", "src/b.mp3"], cwd=self.work)
        code, stdout, screen = run_.finish()
        self.assertEqual(code, 0)
        self.assertIn(b"joining", screen)
        self.assertIn(b"100%", screen)
        self.assertRegex(screen, rb"\d+\.\d KiB / \d+\.\d KiB")
        self.assertTrue(screen.endswith(b"\r\x1b[J\r"), screen)  # the line is cleared
        self.assertRegex(stdout, rb"^out\.mp3: 2 entries \(2 added\), file size [\d,]+ bytes\n$")
        self.assertEqual(Screen(80).feed(screen).rows(), [])

        for args in (["check", "-q", "out.mp3"], ["join", "-q", "out.mp3", "src/c.mp3"],
                     ["split", "-q", "-d", "q", "out.mp3"], ["list", "-q", "out.mp3"]):
            with self.subTest(args):
                code, stdout, screen = PtyRun(args, cwd=self.work).finish()
                self.assertEqual((code, stdout, screen), (0, b"", b""))

        # Not a terminal: nothing on standard error.
        self.assertRun(run(["split", "-d", "p", "out.mp3"], cwd=self.work), 0, stderr="")


class BigSources(Case):
    BIG = 200 * 1024 * 1024

    def setUp(self):
        super().setUp()
        for name in ("big1.mp3", "big2.mp3"):
            with open(self.path(name), "wb") as f:
                # Audio at the head, as the join's look for hazards sees it: no warning.
                f.write(read(self.source("a.mp3")))
                f.truncate(self.BIG)  # sparse: fast to read, yet real bytes to copy


class Interrupt(BigSources):
    def interrupt(self, args, wait_text):
        run_ = PtyRun(args, cwd=self.work)
        self.assertTrue(run_.wait_for(wait_text), run_.seen)
        run_.proc.send_signal(signal.SIGINT)
        return run_.finish()

    def test_sigint_during_a_new_join(self):
        code, stdout, screen = self.interrupt(["join", "out.mp3", "big1.mp3", "big2.mp3"],
                                              b"joining")
        self.assertEqual(code, 130, screen)
        self.assertIn(b"quillop: cancelled: out.mp3\r\n", screen)  # a terminal ends lines with \r\n
        self.assertFalse(os.path.exists(self.path("out.mp3")))
        self.assertEqual(temp_leftovers(self.work), [])

    def test_sigint_while_extending(self):
        self.assertRun(run(["join", "out.mp3", "src/a.mp3"], cwd=self.work), 0)
        before = read(self.path("out.mp3"))
        code, _, screen = self.interrupt(["join", "out.mp3", "big1.mp3", "big2.mp3"],
                                         b"joining")
        self.assertEqual(code, 130, screen)
        self.assertEqual(read(self.path("out.mp3")), before)
        self.assertEqual(temp_leftovers(self.work), [])

    def test_sigint_during_split_leaves_no_partial_file(self):
        self.assertRun(run(["join", "-q", "out.mp3", "src/a.mp3", "big1.mp3", "big2.mp3"],
                           cwd=self.work), 0)
        os.mkdir(self.path("p"))
        code, stdout, screen = self.interrupt(["split", "-d", "p", "out.mp3"], b"writing")
        self.assertEqual(code, 130, screen)
        self.assertIn(b"quillop: cancelled: out.mp3\r\n", screen)  # a terminal ends lines with \r\n
        # Whatever was finished is whole; nothing else is there.
        finished = stdout.decode().splitlines()
        self.assertEqual(sorted("p/" + n for n in os.listdir(self.path("p"))), sorted(finished))
        for line in finished:
            self.assertEqual(os.path.getsize(self.path(line)),
                             {"p/a.mp3": os.path.getsize(self.source("a.mp3")),
                              "p/big1.mp3": self.BIG}[line])


class Terminal(BigSources):
    def test_narrowed_mid_join_the_line_follows_and_leaves_nothing_behind(self):
        run_ = PtyRun(["join", "out.mp3", "big1.mp3", "big2.mp3"], cwd=self.work, columns=100)
        self.assertTrue(run_.wait_for(b"joining"), run_.seen)
        run_.proc.send_signal(signal.SIGSTOP)  # holds the join while the terminal narrows
        run_.wait_for(b"\x1b[K", timeout=1)
        wide = run_.seen
        screen = Screen(100).feed(wide)
        self.assertEqual(len(screen.rows()), 1, screen.rows())
        self.assertIn("[", screen.rows()[0])  # room for the bar
        run_.resize(40)  # a rewrapping terminal now shows the line over three rows
        run_.proc.send_signal(signal.SIGCONT)
        code, stdout, seen = run_.finish()
        self.assertEqual(code, 0, seen)
        # Replayed draw by draw: never more than one row with anything on it.
        screen.resize(40)
        narrow_lines = []
        for draw in re.split(rb"(?=\r)", seen[len(wide):])[1:]:
            screen.feed(draw)
            self.assertLessEqual(len(screen.rows()), 1, (draw, screen.rows()))
            if screen.rows():
                narrow_lines.append(screen.rows()[0])
        self.assertEqual(screen.rows(), [])
        self.assertTrue(narrow_lines, seen)
        for line in narrow_lines:  # no bar, no rate, yet percentage and time left
            self.assertRegex(line, r"^joining +\d+% +((\d+:)?\d+:\d\d left|--:-- left|finishing)$")
            self.assertLessEqual(len(line), 38)
        self.assertRegex(stdout, rb"^out\.mp3: 2 entries \(2 added\), file size [\d,]+ bytes\n$")

    def test_narrowed_on_a_terminal_that_does_not_rewrap_only_its_own_line_goes(self):
        above = ["a line another program wrote", "and the shell's prompt"]
        run_ = PtyRun(["join", "out.mp3", "big1.mp3", "big2.mp3"], cwd=self.work, columns=100)
        self.assertTrue(run_.wait_for(b"joining"), run_.seen)
        run_.proc.send_signal(signal.SIGSTOP)
        run_.wait_for(b"\r\x1b[J\r", timeout=1)
        wide = run_.seen
        grid = Grid(100, above).feed(wide)
        self.assertEqual(len(grid.rows()), 3, grid.rows())
        run_.resize(40)  # this terminal cuts the line at 40 columns, the cursor stays on it
        grid.resize(40)
        run_.proc.send_signal(signal.SIGCONT)
        code, _, seen = run_.finish()
        self.assertEqual(code, 0, seen)
        for draw in re.split(rb"(?=\r)", seen[len(wide):])[1:]:
            grid.feed(draw)
            self.assertEqual(grid.rows()[:2], above, draw)
            self.assertLessEqual(len(grid.rows()), 3, (draw, grid.rows()))
        self.assertEqual(grid.rows(), above)

    def test_the_bar_keeps_its_width_and_an_extension_ends_finishing(self):
        self.assertRun(run(["join", "out.mp3", "src/a.mp3"], cwd=self.work), 0)
        code, _, seen = PtyRun(["join", "out.mp3", "big1.mp3", "big2.mp3"], cwd=self.work).finish()
        self.assertEqual(code, 0, seen)
        lines = [draw.split(b"\x1b")[0] for draw in seen.split(b"\r") if b"joining" in draw]
        self.assertGreater(len(lines), 1, seen)
        self.assertEqual({(len(line), line.index(b"]")) for line in lines},
                         {(len(lines[0]), lines[0].index(b"]"))}, lines)
        self.assertRegex(lines[-1], rb"^joining  100% \[#+\] +400\.\d MiB / 400\.\d MiB +"
                                    rb"(--|[\d.]+ (B|[KMG]iB))/s +finishing$")

    def test_check_of_several_files_names_each(self):
        self.assertRun(run(["join", "-q", "one.mp3", "big1.mp3"], cwd=self.work), 0)
        self.assertRun(run(["join", "-q", "two.mp3", "src/a.mp3"], cwd=self.work), 0)
        code, _, seen = PtyRun(["check", "one.mp3", "two.mp3"], cwd=self.work).finish()
        self.assertEqual(code, 0, seen)
        self.assertRegex(seen, rb"checking +\d+% .* left  1 of 2: one\.mp3\x1b")
        self.assertRegex(seen, rb"checking +\d+% .*  2 of 2: two\.mp3\x1b")
        self.assertEqual(Screen(80).feed(seen).rows(), [])

    def test_a_typed_ctrl_c_leaves_only_the_message(self):
        for columns in (80, 30):
            with self.subTest(columns=columns):
                run_ = PtyRun(["join", "out.mp3", "big1.mp3", "big2.mp3"], cwd=self.work,
                              columns=columns)
                self.assertTrue(run_.wait_for(b"joining"), run_.seen)
                os.write(run_.master, b"\x03")  # the terminal echoes ^C and interrupts
                code, _, seen = run_.finish()
                self.assertEqual(code, 130, seen)
                self.assertIn(b"^C", seen)
                self.assertEqual(Screen(columns).feed(seen).rows(),
                                 ["quillop: cancelled: out.mp3"])
                self.assertEqual(temp_leftovers(self.work), [])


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
        offset = HEADER_SIZE + 4 * len(names) + sum(len(self.path(n)) + 1 for n in names) + 20
        lines, entries = [LIST_HEAD], []
        for i, name in enumerate(names):
            size = os.path.getsize(self.path(name))
            line = list_line(i + 1, offset, size, self.path(name), decoded(self.path(name)))
            self.assertLessEqual(len(line) - len(self.path(name)), 80 - 22, line)
            lines.append(line)
            entries.append(dict({"position": i + 1, "offset": offset, "size": size,
                                 "name": self.path(name)}, **audio_fields(self.path(name)),
                                **NO_NAMES))
            offset += size
        total = sum(os.path.getsize(self.path(n)) for n in names)
        lines.append("7 entries holding %d bytes, length %s" % (total, self.length(*names)))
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
        self.assertTrue(plain[2].endswith("  [cut short: %d of %d bytes in the file]"
                                          % (len(a) // 2, len(a))), plain[2])
        self.assertIn("  %s  44.1 kHz stereo  " % duration_text(samples / rate), plain[2])


# ---------------------------------------------------------------------------
# Clients written elsewhere accept the result


class Clients(Case):
    def test_id3_reader(self):
        import mutagen.id3
        for count, sources in ((2, ["src/a.mp3", "src/b.mp3"]), (3, ["src/c.mp3"])):
            self.assertRun(run(["join", "out.mp3"] + sources, cwd=self.work), 0)
            tags = mutagen.id3.ID3(self.path("out.mp3"))
            self.assertEqual(tags.version, (2, 3, 0))
            self.assertEqual(tags.size, 460)
            self.assertEqual(str(tags["TRCK"]), "%02d" % count)
            self.assertEqual(str(tags["TENC"]), "Quillop 0.5     ")

    def test_decoder_reaches_the_end(self):
        self.assertRun(run(["join", "out.mp3", "src/a.mp3", "src/b.mp3", "src/c.mp3"],
                           cwd=self.work), 0)

        def decode(path):
            result = subprocess.run(["mpg123", "-q", "--no-gapless", "-s", path],
                                    stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
            self.assertEqual(result.returncode, 0, result.stderr)
            return result.stdout

        joined = decode(self.path("out.mp3"))
        parts = [decode(self.source(n)) for n in ("a.mp3", "b.mp3", "c.mp3")]
        self.assertGreaterEqual(len(joined), sum(len(p) for p in parts))
        # The last source decodes the same at the end of the joined file as alone.
        tail = len(parts[-1]) // 2
        self.assertEqual(joined[-tail:], parts[-1][-tail:])
        self.assertEqual(joined[:len(parts[0]) // 2], parts[0][:len(parts[0]) // 2])


if __name__ == "__main__":
    if not QUILLOP or not os.access(QUILLOP, os.X_OK):
        sys.exit("set QUILLOP to the quillop program")
    unittest.main(verbosity=2)
