#!/usr/bin/env python3
"""Writes the seed corpus: small wrapped files of different shapes, laid out as the
join writes them (the CRC-less one as older files have it). Run from anywhere:
    python3 tests/fuzz/make_seeds.py
"""
import os
import struct
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))


def header_template(count):
    # The 460-byte ID3v2.3 tag every wrapped file opens with.
    def frame(fid, flags, data):
        data = b"\0" + data
        return fid + struct.pack(">IH", len(data), flags) + data

    product = b"http://www.quillop.example.org"
    splitter = b"http://mp3splt.sourceforge.net"
    tag = b"ID3\x03\x00\x00\x00\x00\x03\x42"
    tag += frame(b"TRCK", 0, b"%02d" % (count % 100))
    tag += frame(b"TENC", 0x4000, b"Quillop 0.5     ")
    tag += frame(b"WXXX", 0, b"\0" + product)
    for fid in (b"TCOP", b"TOPE", b"TCOM"):
        tag += frame(fid, 0, b"")
    tag += frame(b"COMM", 0, b"eng\0This file is wrapped with Quillop. Get mp3splt, the free tool"
                 b" to split original files at " + splitter + b". Please do not remove this comment.")
    for fid in (b"TCON", b"TYER"):
        tag += frame(fid, 0, b"")
    tag += frame(b"TALB", 0, splitter)
    tag += frame(b"TPE1", 0, b"File wrapped with Quillop")
    tag += frame(b"TIT2", 0, b"Use Mp3Splt to obtain original tracks")
    assert len(tag) == 442
    return tag + bytes(18)


def wrapped(entries, crc=True, trailer=False):
    fixed = 12 if crc else 8
    length = fixed + 4 + sum(len(n) + 1 + 4 for n, _ in entries) + 4
    index = b"WRAP05" + bytes([1 if crc else 0, len(entries)]) + (bytes(4) if crc else b"")
    split = length
    index += struct.pack(">I", split)
    for name, data in entries:
        split += len(data)
        index += name + b"\0" + struct.pack(">I", split)
    index += bytes(4)
    assert len(index) == length
    body = header_template(len(entries)) + index + b"".join(d for _, d in entries) + b"\0"
    if crc:
        body = body[:468] + struct.pack(">I", zlib.crc32(body[472:])) + body[472:]
    if trailer:
        body += b"TAG" + b"Title".ljust(125, b" ")
    return body


def frames(n, seed):
    # A few MPEG frame headers and filler: looks like audio, is not decoded.
    return bytes((0xFF, 0xFB, 0x90, 0x64)) + bytes((seed * 37 + i * 11) & 0xFF for i in range(n))


SEEDS = {
    "one-entry.mp3": wrapped([(b"C:\\a.mp3", frames(40, 1))]),
    "three-entries-id3v1.mp3": wrapped(
        [(b"/music/x.mp3", frames(30, 2)), (b"y.mp3", frames(10, 3)), (b"z", frames(0, 4))],
        trailer=True),
    "no-crc-two-entries.mp3": wrapped([(b"C:\\a.mp3", frames(20, 5)), (b"C:\\b.mp3", frames(25, 6))],
                                      crc=False),
    "no-entries.mp3": wrapped([]),
}

if __name__ == "__main__":
    out = os.path.join(HERE, "seeds")
    os.makedirs(out, exist_ok=True)
    for name, data in SEEDS.items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)
