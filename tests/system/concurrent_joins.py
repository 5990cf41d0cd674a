#!/usr/bin/env python3
"""Many `quillop join` processes onto one destination at the same moment: each
must either succeed with its entry in the file or fail and say why; none may
succeed while its entry is missing. Joins wait for each other, so all succeed
here. Rounds onto a new destination and onto an existing one; every round ends
with an intact file whose entries are exactly the sources joined so far, each
holding its source's bytes, and no temporary file left."""

import json
import os
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import systemlib as sl  # noqa: E402

PROCESSES = 24 if sl.LONG else 8
ROUNDS = 5 if sl.LONG else 2


def main():
    sl.require_program()
    report = sl.Report("Concurrent joins onto one destination")
    work = sl.scratch("quillop-concurrent-")
    try:
        dest = os.path.join(work, "mix.mp3")
        joined = {}  # source path -> its bytes
        for round_ in range(ROUNDS):
            sources = []
            for k in range(PROCESSES):
                path = os.path.join(work, "r%d-s%d.mp3" % (round_, k))
                sl.random_file(path, 40000 + 1777 * k)
                sources.append(path)
            runs = [subprocess.Popen([sl.QUILLOP, "join", "-q", "--no-warnings", dest, s],
                                     stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE) for s in sources]
            for source, run in zip(sources, runs):
                _, err = run.communicate(timeout=300)
                if report.expect(run.returncode == 0, "round %d, %s: exit %d: %s" % (
                        round_, source, run.returncode, err.decode(errors="replace").strip())):
                    joined[source] = sl.read(source)
            listed = sl.quillop(["list", "--json", dest])
            entries = json.loads(listed.stdout)["entries"] if listed.returncode == 0 else []
            # Each source was given by its absolute path, which the tool stores without its root.
            names = sorted("/" + e["name"] for e in entries)
            report.expect(names == sorted(joined), "round %d: %d entries listed, %d joins "
                          "succeeded" % (round_, len(names), len(joined)))
            data = sl.read(dest)
            for e in entries:
                expected = joined.get("/" + e["name"])
                piece = data[e["offset"]:e["offset"] + e["size"]]
                report.expect(piece == expected, "round %d: entry %s does not hold its "
                              "source's bytes" % (round_, e["name"]))
            report.expect(sl.check_intact(dest), "round %d: the result is not intact" % round_)
            report.expect(not sl.temp_leftovers(work), "round %d: temporary files left"
                          % round_)
        report.figure("%d rounds of %d joins at once: %d entries" % (ROUNDS, PROCESSES,
                                                                      len(joined)))
    finally:
        shutil.rmtree(work, ignore_errors=True)
    report.finish()


if __name__ == "__main__":
    main()
