#!/usr/bin/python3
"""Joining onto an existing wrapped file and every refusal; a file is never
written over itself, whatever name it goes by.

Run: QUILLOP=/path/to/quillop /usr/bin/python3 test_join.py [TestClass ...]
"""

import json
import os
import shutil
import subprocess
import unittest

# setUpModule and tearDownModule make the MP3 sources, once per file.
from e2e import (NEXT_STEP, NO_NAMES, Case, HEADER_SIZE, NO_AUDIO, NO_AUDIO_WARNING, expected_tail, main,  # noqa: F401
                 read, run, setUpModule, snapshot, tearDownModule, temp_leftovers, wrapped_file,
                 write)


# ---------------------------------------------------------------------------
# Joining onto an existing wrapped file, and every refusal


class Extend(Case):
    def test_extension_adds_entries_after_the_old_ones(self):
        self.assertRun(run(["join", "out.mp3", "src/a.mp3", "src/b.mp3"], cwd=self.work), 0)
        result = run(["join", "out.mp3", "src/c.mp3"], cwd=self.work)
        self.assertRun(result, 0, stdout="out.mp3: 3 entries (1 added), file size %s bytes\n"
                       % "{:,}".format(os.path.getsize(self.path("out.mp3"))), stderr="")
        names = ["a.mp3", "b.mp3", "c.mp3"]
        stored = [b"src/" + n.encode() for n in names]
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
            ("empty", b"", "file is empty"),
            ("plain mp3", plain, "not a wrapped file"),
            ("newer version", bytes(newer), "this version of Quillop is too old for this file"),
            ("damaged", bytes(damaged), "bad CRC, the file may be damaged"),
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
                if label == "empty":
                    stderr += ("quillop: an empty DEST holds no entries to add to: remove "
                               "dest.mp3 first, or join into a new DEST\n")
                if label == "damaged":  # what check says, then the next step
                    stderr += NEXT_STEP % ("dest.mp3", "dest.mp3")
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
        stored = [b"src/" + n.encode() for n in names]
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
        # The index names both as typed; then the data and the closing byte.
        size = HEADER_SIZE + 4 * 2 + 2 * (len("huge1.mp3") + 1) + 20 + (4 << 30) + 1
        self.assertRun(run(["join", "out.mp3", "huge1.mp3", "huge2.mp3"], cwd=self.work), 1,
                       stdout="", stderr=NO_AUDIO_WARNING % "huge1.mp3"
                       + NO_AUDIO_WARNING % "huge2.mp3"
                       + "quillop: the result would be 4.0 GiB ({:,} bytes), and a wrapped file "
                         "is smaller than 4 GiB: out.mp3\n".format(size))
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
        # The new index adds a split point and the source's name as typed; the CRC field
        # that an extension always writes comes too.
        grown = size + 4 + len("src/a.mp3") + 1 + 4 + os.path.getsize(self.source("a.mp3"))
        self.assertRun(run(["join", "big.mp3", "src/a.mp3"], cwd=self.work), 1, stdout="",
                       stderr="quillop: the result would be 4.0 GiB ({:,} bytes), and a wrapped "
                              "file is smaller than 4 GiB: big.mp3\n".format(grown))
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
        stored = [b"src/" + n.encode() for n in ("a.mp3", "b.mp3")]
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
                       stderr="quillop: cannot create nowhere/out.mp3: No such file or "
                              "directory\n")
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
                               stdout="", stderr="quillop: cannot rewrite %s: %s\n"
                               % (dest, reason))
                self.assertEqual(read(self.path(dest)), before)
        self.assertEqual(os.readlink(self.path("link.mp3")), "real.mp3")
        self.assertEqual(temp_leftovers(self.work), [])

    def test_names_beyond_latin1_are_stored_with_question_marks_and_said(self):
        for name in ("日本-é.mp3", "café.mp3"):
            shutil.copy(self.source("a.mp3"), self.path(name))
        result = run(["join", "-q", "out.mp3", "日本-é.mp3", "café.mp3", "日本-é.mp3"],
                     cwd=self.work)
        # Named as typed.
        line = ("quillop: warning: 日本-é.mp3: its name is stored with '?' for characters beyond "
                "Latin-1\n")
        self.assertRun(result, 0, stdout="", stderr=line * 2)  # once per source given
        data = read(self.source("a.mp3"))
        stored = [b"??-\xe9.mp3", b"caf\xe9.mp3"]
        self.assertEqual(read(self.path("out.mp3"))[HEADER_SIZE:],
                         expected_tail([stored[0], stored[1], stored[0]], [data] * 3))


    @unittest.skipIf(os.geteuid() == 0, "root reads files whatever their mode")
    def test_unreadable_source(self):
        os.chmod(self.source("a.mp3"), 0)
        self.assertRun(run(["join", "out.mp3", "src/a.mp3"], cwd=self.work), 1,
                       stderr="quillop: cannot open src/a.mp3: Permission denied\n")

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


if __name__ == "__main__":
    main()
