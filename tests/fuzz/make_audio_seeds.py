#!/usr/bin/env python3
"""Writes the MPEG audio reader's seeds into seeds/: a few frames each, encoded by sox and
lame (with their tags and header frames), plus layer I and II frames lame cannot make and
a stream with junk and an APE tag. Run from anywhere:
    python3 tests/fuzz/make_audio_seeds.py
"""
import os
import struct
import subprocess
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))


def encode(rate, channels, seconds, options):
    with tempfile.TemporaryDirectory() as tmp:
        wav, mp3 = os.path.join(tmp, "in.wav"), os.path.join(tmp, "out.mp3")
        subprocess.run(["sox", "-n", "-r", str(rate), "-c", str(channels), wav, "synth",
                        str(seconds), "pinknoise"], check=True)
        subprocess.run(["lame", "--quiet", "--resample", str(rate / 1000)] + options + [wav, mp3],
                       check=True)
        with open(mp3, "rb") as f:
            return f.read()


def frame(b1, b2, b3, length):
    # A frame with a zero body: the reader never decodes it.
    return bytes([0xFF, b1, b2, b3]) + bytes(length - 4)


def ape_tag(value):
    items = struct.pack("<II", len(value), 0) + b"Title\0" + value
    def block(flags):
        return b"APETAGEX" + struct.pack("<IIII", 2000, len(items) + 32, 1, flags) + bytes(8)
    return block(0xA0000000) + items + block(0x80000000)


def main():
    seeds = {
        "audio-v1-cbr-info-id3.mp3": encode(44100, 1, 0.08, ["-b", "64", "-m", "m", "--tt", "T",
                                                             "--add-id3v2"]),
        "audio-v2-vbr-xing.mp3": encode(22050, 2, 0.1, ["-V", "5"]),
        "audio-v25-notag-id3v1.mp3": encode(8000, 1, 0.3, ["-b", "8", "-m", "m", "-t",
                                                           "--id3v1-only", "--tt", "T"]),
        # Free format: bitrate index 0, each frame as long as the distance to the next.
        "audio-v1-free-format.mp3": encode(32000, 1, 0.2, ["--freeformat", "-b", "80", "-m", "m",
                                                          "-t"]),
    }
    # MPEG-1 layer I at 32 kbit/s, 48 kHz (32 bytes) and MPEG-2 layer II at
    # 8 kbit/s, 24 kHz (48 bytes), then junk, then layer III frames and an APE tag.
    layer1 = b"".join(frame(0xFF, 0x14, 0xC4, 32) for _ in range(4))
    layer2 = b"".join(frame(0xF5, 0x14, 0xC4, 48) for _ in range(4))
    seeds["audio-layers-junk-ape.mp3"] = (layer1 + b"\x00\xff\xfb\x90junk" + layer2 +
                                          seeds["audio-v25-notag-id3v1.mp3"][:288] +
                                          ape_tag(b"value"))
    for name, data in seeds.items():
        with open(os.path.join(HERE, "seeds", name), "wb") as f:
            f.write(data)
        print(name, len(data))


main()
