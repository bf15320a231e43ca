#!/usr/bin/env python3
"""Writes a small, varied Intel HEX file for one soak run, the same for the same seed.

    make_soak_hex.py SEED OUTPUT

Varies what a firmware file may look like: one to three blocks with gaps between them, a start
that is not a multiple of 4, blocks that cross a 64 KiB boundary, record lengths from 1 to 64
bytes, the base written as 0x1D00 or 0x9D00, the odd record for the boot flash (0x1FC0, never
verified), lower-case digits, CR LF line ends. Every record has a correct checksum, so the
simulated device writes it. Prints "bytes=N records=M" for the soak's table.
"""

import random
import sys


def record(record_type, offset, data, lower):
    body = bytes([len(data), (offset >> 8) & 0xFF, offset & 0xFF, record_type]) + bytes(data)
    line = ":" + body.hex().upper() + "%02X" % ((-sum(body)) & 0xFF)
    return line.lower() if lower else line


def main():
    seed = int(sys.argv[1])
    output = sys.argv[2]
    rng = random.Random(seed)
    lower = rng.random() < 0.15
    eol = "\r\n" if rng.random() < 0.2 else "\n"
    high_base = rng.random() < 0.3  # 0x9D00 instead of 0x1D00: the same flash
    lines = []
    upper = None
    data_bytes = 0
    position = rng.choice([0, 0, 0, 2, 3, 0x1F0, 0xFFF0 - rng.randrange(0, 64)])
    for _ in range(rng.choice([1, 1, 2, 3])):
        size = rng.randrange(1, 1500)
        record_length = rng.choice([16, 16, 32, 1, 7, 64, rng.randrange(1, 65)])
        end = position + size
        while position < end:
            segment = position >> 16
            if segment != upper:
                value = (0x9D00 if high_base else 0x1D00) + segment
                lines.append(record(4, 0, [value >> 8, value & 0xFF], lower))
                upper = segment
            stop = min(position + record_length, end, (segment + 1) << 16)
            lines.append(record(0, position & 0xFFFF,
                                [rng.getrandbits(8) for _ in range(stop - position)], lower))
            data_bytes += stop - position
            position = stop
        position += rng.randrange(1, 3000)  # a gap before the next block
    if rng.random() < 0.1:
        lines.append(record(4, 0, [0x1F, 0xC0], lower))
        lines.append(record(0, 0x2FF0, [rng.getrandbits(8) for _ in range(8)], lower))
        upper = None
    lines.append(record(1, 0, [], lower))
    with open(output, "w", newline="") as out:
        out.write(eol.join(lines) + eol)
    print("bytes=%d records=%d" % (data_bytes, len(lines)))


if __name__ == "__main__":
    main()
