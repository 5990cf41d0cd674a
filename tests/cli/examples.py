#!/usr/bin/python3
"""Runs the command examples of README.md and docs/*.md and compares what they print
with what the page shows.

An example is a fenced block marked `console`: lines that start with "$ " are
commands, the lines after one are what it prints (standard output and standard
error together, in the order they reach one pipe). A block of another kind holding
"$ " lines is an error: it would show output that nothing checks. The commands of one page run in order in
one bash, in a fresh folder holding the example files (music/intro.mp3,
music/song.mp3, music/outro.mp3, memo.mp3, notes.txt, made here with sox and lame),
with `quillop` on the PATH. That folder is /home/ann, mounted for the run in a mount
namespace of its own (unshare), so that paths, and the offsets and CRCs that follow
from the names a join stores, are the same on every run; the scratch folder's path,
which is not, reads /tmp/scratch.

Run:    QUILLOP=/path/to/quillop /usr/bin/python3 tests/cli/examples.py [PAGE.md...]
Update: /usr/bin/python3 tests/cli/examples.py --update   (rewrites the shown output
        from a real run; QUILLOP defaults to build/native/cli/quillop)
"""

import difflib
import glob
import os
import re
import shutil
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
QUILLOP = os.environ.get("QUILLOP") or os.path.join(ROOT, "build", "native", "cli", "quillop")
HOME = "/home/ann"
FENCE = re.compile(r"^```(\w*)\n(.*?)^```$", re.S | re.M)
MARK = "\x1equillop-example\x1e"

ALBUM = ["--ta", "Ann Example", "--tl", "Live at the Café"]
# name, sox synth arguments (rate, channels, seconds, tone), lame arguments
# The music lasts long enough (over 200 frames each) for every player's first look to
# find its audio behind the index and the tags, so that the examples show a clean join.
SOURCES = [
    ("music/intro.mp3", (44100, 2, 7, 440), ["-b", "128", "--tt", "Intro"] + ALBUM),
    ("music/song.mp3", (44100, 2, 9, 523), ["-b", "128", "--tt", 'The "Big" Song'] + ALBUM),
    ("music/outro.mp3", (44100, 2, 7, 660), ["-b", "128", "--tt", "Outro"] + ALBUM),
    ("memo.mp3", (16000, 1, 1, 300), ["-b", "32"]),
]


def pages(args):
    if args:
        return [os.path.abspath(a) for a in args]
    return [os.path.join(ROOT, "README.md")] + sorted(glob.glob(os.path.join(ROOT, "docs", "*.md")))


def make_sources(folder):
    """The example files, the same bytes on every run (a pure tone, no dither)."""
    for name, (rate, channels, seconds, tone), lame in SOURCES:
        path = os.path.join(folder, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        wav = path[:-len(".mp3")] + ".wav"
        subprocess.run(["sox", "-D", "-n", "-r", str(rate), "-c", str(channels), "-b", "16", wav,
                        "synth", str(seconds), "sine", str(tone), "gain", "-6"], check=True)
        subprocess.run(["lame", "--quiet"] + lame + [wav, path], check=True)
        os.remove(wav)
    with open(os.path.join(folder, "notes.txt"), "w") as f:
        f.write("Bring the cables.\n")


def examples(text):
    """(match of the block, [(command, shown lines)]) for each console block."""
    for block in FENCE.finditer(text):
        if block.group(1) != "console":
            if any(line.startswith("$ ") for line in block.group(2).splitlines()):
                raise ValueError("a %r block with commands; mark it console: %r"
                                 % (block.group(1), block.group(2)[:60]))
            continue
        steps = []
        for line in block.group(2).splitlines():
            if line.startswith("$ "):
                steps.append((line[2:], []))
            elif steps:
                steps[-1][1].append(line)
            else:
                raise ValueError("output before the first command: %r" % line)
        yield block, steps


def run_page(commands, sources, scratch):
    """What each command prints, as lists of lines. The page runs in /home/ann, a
    folder of its own in a mount namespace of its own, so that the names a join
    stores, and with them the offsets and CRCs shown, are the same on every run."""
    bin_dir = os.path.join(scratch, "bin")
    os.makedirs(bin_dir)
    os.symlink(os.path.abspath(QUILLOP), os.path.join(bin_dir, "quillop"))
    script = ("mount -t tmpfs -o size=256m quillop-examples /home && mkdir %s && "
              "cp -a %s/. %s && cd %s || exit 99\nexec 2>&1\n" % (HOME, sources, HOME, HOME))
    # Each command's output is opened by a mark; $? is kept across it for `echo $?`.
    script += "".join("s=$?; printf '\\n%s\\n'; (exit $s)\n%s\n" % (MARK, c) for c in commands)
    env = {"PATH": bin_dir + ":/usr/bin:/bin", "HOME": HOME, "LC_ALL": "C.UTF-8", "TZ": "UTC",
           "TERM": "dumb"}
    unshare = ["unshare", "--mount", "--propagation", "private"]
    if os.geteuid() != 0:
        unshare.append("--map-root-user")
    result = subprocess.run(unshare + ["bash", "--norc", "--noprofile"], input=script.encode(),
                            env=env, stdout=subprocess.PIPE, timeout=120)
    out = result.stdout.decode("utf-8", "replace")
    if MARK not in out:
        raise RuntimeError("cannot set up /home/ann in a mount namespace (status %d): %s"
                           % (result.returncode, out))
    # What still differs from run to run: the scratch folder (the tool's own path).
    out = out.replace(scratch, "/tmp/scratch")
    printed = [p.splitlines() for p in out.split("\n" + MARK + "\n")[1:]]
    return printed + [[]] * (len(commands) - len(printed))  # after an `exit`, nothing


def check_page(path, sources, update):
    with open(path, encoding="utf-8") as f:
        text = f.read()
    found = list(examples(text))
    commands = [c for _, steps in found for c, _ in steps]
    if not commands:
        return True
    with tempfile.TemporaryDirectory(prefix="quillop-examples-") as scratch:
        printed = iter(run_page(commands, sources, scratch))
    name = os.path.relpath(path, ROOT)
    ok, pieces, at = True, [], 0
    for block, steps in found:
        shown = "\n".join(line for c, lines in steps for line in ["$ " + c] + lines)
        real = "\n".join(line for c, _ in steps for line in ["$ " + c] + next(printed))
        if shown != real:
            ok = False
            if not update:
                sys.stdout.writelines(difflib.unified_diff(
                    (shown + "\n").splitlines(True), (real + "\n").splitlines(True),
                    "%s, as shown" % name, "%s, as run" % name))
        pieces += [text[at:block.start(2)], real + "\n"]
        at = block.end(2)
    if update and not ok:
        with open(path, "w", encoding="utf-8") as f:
            f.write("".join(pieces) + text[at:])
        print("updated %s" % name)
    return ok


def main(argv):
    update = "--update" in argv
    if not os.access(QUILLOP, os.X_OK):
        sys.exit("set QUILLOP to the quillop program (or build build/native)")
    with tempfile.TemporaryDirectory(prefix="quillop-sources-") as sources:
        make_sources(sources)
        results = [check_page(p, sources, update) for p in pages([a for a in argv if a != "--update"])]
    if update or all(results):
        print("examples: %d pages %s" % (len(results), "updated" if update else "as shown"))
        return 0
    print("examples: the pages above print otherwise; to take what they print now, run\n"
          "  /usr/bin/python3 tests/cli/examples.py --update")
    return 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
