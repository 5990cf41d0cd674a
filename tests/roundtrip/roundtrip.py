#!/usr/bin/python3
"""The i686 command-line tool against the x86_64 one, both under Wine: a join into a new
file, a join onto it, list, check and split must leave the same files and print the same
bytes, the join's warnings and list's lengths and formats included. Each tool gets each
command once (one 32-bit process per command: under qemu each start costs seconds). The
files are also held to what the format's rules give, so that two builds going wrong the
same way still fail.

Usage: roundtrip.py <work dir> <tool.exe> <reference tool.exe> <emulator>...
"""

import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "cli"))
from test_cli import HEADER_SIZE, wrapped_file  # noqa: E402  (the format, built independently)

# The first source is a tiny real MP3 (lame), for list's length and format; the others are
# deterministic bytes that hold no MPEG audio, which the joins warn of. The odd name has
# spaces and Latin-1 letters beyond ASCII, each stored as one byte.
ODD = "Café für Zoë.mp3"
FIRST = ["a.mp3", ODD]
ADDED = ["c.mp3"]
NO_AUDIO = "quillop: warning: %s: no MPEG audio in it: players skip it or stop at "
COMMANDS = [
    ("join", ["join", "out.mp3", "a.mp3", ODD]),
    ("extend", ["join", "out.mp3", "c.mp3"]),
    ("list", ["list", "out.mp3"]),
    ("check", ["check", "out.mp3"]),
    ("split", ["split", "-d", "parts", "out.mp3"]),
]


def source_bytes(size, seed):
    return bytes((i * seed + seed * seed) & 0xFF for i in range(size))


def tiny_mp3():
    """Half a second of a tone, 44.1 kHz stereo, made by sox and lame."""
    with tempfile.TemporaryDirectory() as folder:
        wav, mp3 = os.path.join(folder, "a.wav"), os.path.join(folder, "a.mp3")
        subprocess.run(["sox", "-n", "-r", "44100", "-c", "2", wav, "synth", "0.5", "sine",
                        "440"], check=True)
        subprocess.run(["lame", "--quiet", wav, mp3], check=True)
        return read(mp3)


def read(path):
    with open(path, "rb") as f:
        return f.read()


def snapshot(folder):
    """Each file under `folder` (relative path) with its bytes."""
    files = {}
    for root, _, names in os.walk(folder):
        for name in names:
            path = os.path.join(root, name)
            files[os.path.relpath(path, folder)] = read(path)
    return files


def run_all(tool, work, emulator, sources):
    """Runs every command with `tool` in a fresh `work`; returns what each printed and the
    files left."""
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    for name in FIRST + ADDED:
        with open(os.path.join(work, name), "wb") as f:
            f.write(sources[name])
    printed = []
    for label, args in COMMANDS:
        result = subprocess.run(emulator + [tool] + args, cwd=work, stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=600)
        printed.append((label, result.returncode, result.stdout, result.stderr))
    return printed, snapshot(work)


def windows_path(folder, name):
    # Wine shows the Unix root as drive Z:.
    return "Z:" + folder.replace("/", "\\") + "\\" + name


def main():
    work, tool, reference, emulator = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4:]
    work = os.path.abspath(work)
    if not os.path.isfile(reference):
        sys.exit("roundtrip: no x86_64 tool at %s (build the x86_64 Windows build's quillop "
                 "first, or set QUILLOP_ROUNDTRIP_REFERENCE)" % reference)
    os.environ["LC_ALL"] = "C.UTF-8"  # Wine takes the names from the arguments as UTF-8
    failures = []

    sources = {"a.mp3": tiny_mp3(), ODD: source_bytes(5000, 7), "c.mp3": source_bytes(100, 13)}
    # Both tools run in the same folder: the index holds absolute names.
    expected_printed, expected_files = run_all(reference, work, emulator, sources)
    shutil.rmtree(work + ".reference", ignore_errors=True)
    os.rename(work, work + ".reference")
    printed, files = run_all(tool, work, emulator, sources)

    for (label, code, out, err), (_, ref_code, ref_out, ref_err) in zip(printed,
                                                                        expected_printed):
        if (code, out, err) != (ref_code, ref_out, ref_err):
            failures.append("%s: exit %d, printed %r, %r; the x86_64 tool: exit %d, %r, %r"
                            % (label, code, out, err, ref_code, ref_out, ref_err))
        if code != 0:
            failures.append("%s failed (exit %d): %r" % (label, code, err))
    if sorted(files) != sorted(expected_files):
        failures.append("files %s; the x86_64 tool left %s" % (sorted(files),
                                                               sorted(expected_files)))
    for name in sorted(set(files) & set(expected_files)):
        if files[name] != expected_files[name]:
            failures.append("%s differs from the x86_64 tool's" % name)

    # What the format says the file holds, and split gives back every source as it was.
    names = [windows_path(work, name).encode("latin-1") for name in FIRST + ADDED]
    datas = [sources[name] for name in FIRST + ADDED]
    out = files.get("out.mp3", b"")
    if out[HEADER_SIZE:] != wrapped_file(names, datas)[HEADER_SIZE:]:
        failures.append("out.mp3 is not the wrapped file of the three sources")
    for name, data in zip(FIRST + ADDED, datas):
        if files.get(os.path.join("parts", name)) != data:
            failures.append("split did not give back %s as it was" % name)
    # The warnings and the audio columns are there, not only alike.
    said = {label: (out, err) for label, _, out, err in printed}
    extended = said["extend"][1]
    if not extended.startswith((NO_AUDIO % "c.mp3").encode()) or extended.count(b"\n") != 1:
        failures.append("the extension did not warn of c.mp3 alone: %r" % (said["extend"][1],))
    if said["join"][1].count(b"no MPEG audio in it") != 1:
        failures.append("the join did not warn of %s alone: %r" % (ODD, said["join"][1]))
    if b"  44.1 kHz stereo  " not in said["list"][0] or b"no MPEG audio" not in said["list"][0]:
        failures.append("list shows no audio format: %r" % (said["list"][0],))

    for line in failures:
        print("FAIL " + line)
    if failures:
        return 1
    print("the i686 tool's %d commands printed and wrote what the x86_64 tool's did"
          % len(COMMANDS))
    for label, code, out, _ in printed:
        print("  %s: exit %d, %d bytes printed" % (label, code, len(out)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
