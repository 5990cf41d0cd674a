#!/usr/bin/python3
"""join, list, check and split on real MP3 files, and clients written elsewhere
(mutagen's ID3 reader, mpg123) reading the result.

Run: QUILLOP=/path/to/quillop /usr/bin/python3 test_roundtrip.py [TestClass ...]
"""

import json
import os
import shutil
import struct
import subprocess
import zlib

# setUpModule and tearDownModule make the MP3 sources, once per file.
from e2e import (NO_NAMES, Case, HEADER_SIZE, LIST_HEAD, audio_fields, decoded, duration_text,  # noqa: F401
                 expected_tail, list_line, main, read, run, setUpModule, tearDownModule)


# ---------------------------------------------------------------------------
# join, list, check and split on real MP3 files


class RoundTrip(Case):
    def test_join_list_check_split(self):
        names = ["a.mp3", "b.mp3", "c.mp3"]
        # Relative paths, one through "..", one through ".": the index holds them as typed,
        # less those parts, as tar stores them.
        result = run(["join", "out.mp3", "src/a.mp3", "src/../src/b.mp3", "./src/c.mp3"],
                     cwd=self.work)
        out = read(self.path("out.mp3"))
        self.assertRun(result, 0, stdout="out.mp3: 3 entries (3 added), file size %s bytes\n"
                       % "{:,}".format(len(out)), stderr="")
        stored = [b"src/" + n.encode() for n in names]
        datas = [read(self.source(n)) for n in names]
        self.assertEqual(out[HEADER_SIZE:], expected_tail(stored, datas))

        index_length = 4 * 3 + sum(len(s) + 1 for s in stored) + 20
        offset = HEADER_SIZE + index_length
        lines = [LIST_HEAD]
        entries = []
        seconds = 0
        for i, (name, data) in enumerate(zip(stored, datas)):
            audio = decoded(self.path(name.decode()))
            seconds += audio[0] / audio[1]
            lines.append(list_line(i + 1, offset, len(data), name.decode(), audio))
            entries.append(dict({"position": i + 1, "offset": offset, "size": len(data),
                                 "name": name.decode()}, **audio_fields(self.path(name.decode())),
                                **NO_NAMES))
            offset += len(data)
        total = sum(len(d) for d in datas)
        lines.append("3 entries holding {:,} bytes, length {}".format(total, duration_text(seconds)))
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

    def test_stored_names_keep_no_root_and_no_dot_dot_parts(self):
        os.symlink(self.src, self.path("linked"))
        base = os.path.basename(self.work)
        rows = [  # (typed, stored): links are not resolved
            (self.source("a.mp3"), self.source("a.mp3")[1:]),
            ("../%s/src/a.mp3" % base, "%s/src/a.mp3" % base),
            ("linked/../src//a.mp3", "src/a.mp3"),
            ("linked/a.mp3", "linked/a.mp3"),
        ]
        self.assertRun(run(["join", "out.mp3"] + [typed for typed, _ in rows], cwd=self.work), 0,
                       stderr="")
        stored = [name.encode() for _, name in rows]
        data = read(self.source("a.mp3"))
        self.assertEqual(read(self.path("out.mp3"))[HEADER_SIZE:],
                         expected_tail(stored, [data] * len(rows)))
        # Split writes each under its last part.
        self.assertRun(run(["split", "-d", "x", "out.mp3", "4"], cwd=self.work), 0,
                       stdout="x/a (4).mp3\n", stderr="")

    def test_latin1_names_round_trip(self):
        shutil.copy(self.source("a.mp3"), self.path("café.mp3"))
        self.assertRun(run(["join", "out.mp3", "café.mp3"], cwd=self.work), 0)
        out = read(self.path("out.mp3"))
        self.assertIn(b"caf\xe9.mp3\0", out)  # one byte per character, no folder
        self.assertRun(run(["split", "-d", "x", "out.mp3"], cwd=self.work), 0)
        self.assertEqual(read(self.path("x", "café.mp3")), read(self.source("a.mp3")))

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
    main()
