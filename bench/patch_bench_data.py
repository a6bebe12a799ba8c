#!/usr/bin/env python3
"""Builds for the patch benchmark, in pairs: an earlier build and the next one.

  big FOLDER1 FOLDER2 MIB          one file of MIB MiB, 1% of its bytes changed in scattered
                                   runs of 64 bytes
  many FOLDER1 FOLDER2 COUNT KIB   COUNT files of KIB KiB; 5% of them changed slightly
                                   (16 runs of 8 bytes each)
  blocks FOLDER1 FOLDER2 MIB       one file of MIB MiB, half random bytes and half text, 1%
                                   of it rewritten in blocks of 256 KiB (41 blocks for 1 GiB)

The content mixes what builds hold: random bytes (compressed assets), hex text (compresses
to about half) and repetitive records. It is seeded, so runs are comparable."""
import math
import os
import random
import sys


def mixed(size, rng):
    out = bytearray()
    record = 0
    while len(out) < size:
        out += rng.randbytes(24 << 10)
        out += rng.randbytes(12 << 10).hex().encode()
        lines = []
        for _ in range(16 << 10 >> 5):
            lines.append(b"record %08d state=ready ok;\n" % record)
            record += 1
        out += b"".join(lines)
    del out[size:]
    return out


def change(content, runs, length, rng):
    for _ in range(runs):
        at = rng.randrange(0, len(content) - length)
        content[at:at + length] = rng.randbytes(length)


def write(path, content):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as file:
        file.write(content)


def main():
    kind, first, second = sys.argv[1:4]
    rng = random.Random(16)
    if kind == "big":
        size = int(sys.argv[4]) << 20
        content = bytearray()
        while len(content) < size:  # in pieces, to keep the generator's memory small
            content += mixed(min(64 << 20, size - len(content)), rng)
        write(os.path.join(first, "data/world.bin"), content)
        change(content, size // 100 // 64, 64, rng)
        write(os.path.join(second, "data/world.bin"), content)
    elif kind == "blocks":
        size = int(sys.argv[4]) << 20
        content = bytearray()
        while len(content) < size // 2:
            content += rng.randbytes(min(16 << 20, size // 2 - len(content)))
        record = 0
        while len(content) < size:
            content += b"".join(b"record %08d state=ready ok;\n" % (record + i)
                                for i in range(1 << 15))
            record += 1 << 15
        del content[size:]
        write(os.path.join(first, "data/world.bin"), content)
        block = 256 << 10
        for at in sorted(rng.sample(range(size // block), math.ceil(size / 100 / block))):
            content[at * block:(at + 1) * block] = rng.randbytes(block)
        write(os.path.join(second, "data/world.bin"), content)
    else:
        count, size = int(sys.argv[4]), int(sys.argv[5]) << 10
        changed = set(rng.sample(range(count), count // 20))
        for index in range(count):
            path = "data/%03d/file-%04d.bin" % (index // 100, index)
            content = mixed(size, rng)
            write(os.path.join(first, path), content)
            if index in changed:
                change(content, 16, 8, rng)
            write(os.path.join(second, path), content)


if __name__ == "__main__":
    main()
