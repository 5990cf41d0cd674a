#!/usr/bin/env python3
"""Writes the ID3 tag readers' seeds into seeds/: tags written by mutagen in each version
and text encoding it writes, and tags it cannot write (version 2.2, unsynchronisation,
frame flags), built here byte by byte, one with an ID3v1 trailer after it. Run from
anywhere:
    /usr/bin/python3 tests/fuzz/make_tag_seeds.py
"""
import io
import os
import struct

from mutagen.id3 import ID3, TALB, TIT2, TPE1

HERE = os.path.dirname(os.path.abspath(__file__))


def syncsafe(n):
    return bytes((n >> s) & 0x7F for s in (21, 14, 7, 0))


def unsynchronised(data):
    return data.replace(b"\xff", b"\xff\x00")


def tag(version, flags, body):
    return b"ID3" + bytes([version, 0, flags]) + syncsafe(len(body)) + body


def frame(version, name, data, flags=0):
    size = syncsafe(len(data)) if version == 4 else struct.pack(">I", len(data))
    return name + size + bytes([0, flags]) + data


def mutagen_tag(version, encoding):
    tags = ID3()
    tags.add(TIT2(encoding=encoding, text=["Caf\u00e9 \u6771\u4eac"]))
    tags.add(TPE1(encoding=encoding, text=["Zo\u00eb"]))
    tags.add(TALB(encoding=encoding, text=["\u00c5lbum"]))
    out = io.BytesIO(b"")
    tags.save(out, v2_version=version, padding=lambda info: 16)
    return out.getvalue()


def main():
    utf16 = b"\x01\xff\xfeA\x00\xff\x00\xac\x20"
    seeds = {
        "tags-v24-utf8.mp3": mutagen_tag(4, 3),
        "tags-v23-utf16.mp3": mutagen_tag(3, 1),
        "tags-v22.mp3": tag(2, 0, b"TT2" + struct.pack(">I", 3)[1:] + b"\x00Hi" + bytes(8)),
        "tags-v23-unsync.mp3": tag(3, 0x80, unsynchronised(
            frame(3, b"TIT2", utf16) + frame(3, b"TPE1", b"\x00Ann", 0x20))),
        "tags-v24-frame-flags.mp3": tag(4, 0x40, b"\x00\x00\x00\x06\x01\x00" +
                                        frame(4, b"TALB", syncsafe(9) + unsynchronised(utf16),
                                              0x03) +
                                        frame(4, b"TIT2", b"\x00zz", 0x08)),
        "tags-id3v1.mp3": b"\xff\xfb\x90\x64" + bytes(60) + b"TAG" +
                          b"Old title".ljust(30, b"\x00") + b"Artist".ljust(30, b" ") +
                          b"Album".ljust(30, b"\x00") + bytes(35),
    }
    for name, data in seeds.items():
        with open(os.path.join(HERE, "seeds", name), "wb") as f:
            f.write(data)
        print(name, len(data))


if __name__ == "__main__":
    main()
