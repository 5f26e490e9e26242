#!/usr/bin/env python3
"""Writes the backup benchmark's data set: FILES files in 100 folders, sizes spread log-uniformly
from 100 bytes to 8 MB and scaled to TOTAL bytes in all, incompressible content, the same every time.

    make_dataset.py FOLDER [FILES] [TOTAL_BYTES]
"""
import math
import os
import random
import sys


def sizes(count, total, rng):
    raw = [math.exp(rng.uniform(math.log(100), math.log(8 << 20))) for _ in range(count)]
    scale = total / sum(raw)
    result = [max(1, int(size * scale)) for size in raw]
    result[0] += total - sum(result)
    return result


def main():
    folder = sys.argv[1]
    count = int(sys.argv[2]) if len(sys.argv) > 2 else 20000
    total = int(sys.argv[3]) if len(sys.argv) > 3 else 1 << 30
    rng = random.Random(20261215)
    for index, size in enumerate(sizes(count, total, rng)):
        sub = os.path.join(folder, "folder %03d" % (index % 100))
        os.makedirs(sub, exist_ok=True)
        with open(os.path.join(sub, "file %05d.bin" % index), "wb") as out:
            out.write(rng.randbytes(size))


if __name__ == "__main__":
    main()
