#!/usr/bin/env python3
"""Writes a plausible sample firmware for the QZ417 as an Intel HEX file.

The image starts at the application flash (extended linear address 0x1D00, so 0x9D000000 once
bit 31 is set), holds pseudo-random but repeatable bytes in data records, and ends with an
end-of-file record. Every record carries a correct checksum; lines end with LF.

    make_sample_hex.py [--size BYTES] [--record-length BYTES] [--seed N] [--output FILE]

Without --output the file goes to standard output. The default size (6 KiB) takes several
programming batches of 11 records.
"""

import argparse
import random
import sys

LINEAR_ADDRESS_UPPER = 0x1D00
SEGMENT_BYTES = 0x10000


def record(record_type, offset, data):
    """One record line: colon, upper-case pairs, two's-complement checksum."""
    body = bytes([len(data), (offset >> 8) & 0xFF, offset & 0xFF, record_type]) + bytes(data)
    checksum = (-sum(body)) & 0xFF
    return ":" + body.hex().upper() + "%02X" % checksum


def sample_lines(size, record_length, seed):
    generator = random.Random(seed)
    data = bytes(generator.getrandbits(8) for _ in range(size))
    lines = []
    upper = None
    position = 0
    while position < size:
        # A record never crosses a 64 KiB boundary; each new 64 KiB gets its own linear
        # address record.
        segment = LINEAR_ADDRESS_UPPER + position // SEGMENT_BYTES
        if segment != upper:
            lines.append(record(4, 0, [segment >> 8, segment & 0xFF]))
            upper = segment
        end = min(position + record_length, size, (position // SEGMENT_BYTES + 1) * SEGMENT_BYTES)
        lines.append(record(0, position % SEGMENT_BYTES, data[position:end]))
        position = end
    lines.append(record(1, 0, b""))
    return lines


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--size", type=int, default=6144, help="data bytes (default 6144)")
    parser.add_argument("--record-length", type=int, default=16,
                        help="data bytes per record, 1 to 255 (default 16)")
    parser.add_argument("--seed", type=int, default=417, help="pseudo-random seed")
    parser.add_argument("--output", help="file to write (default: standard output)")
    args = parser.parse_args()
    if not 1 <= args.record_length <= 255:
        parser.error("--record-length must be 1 to 255")
    if not 1 <= args.size <= 0x500000:
        parser.error("--size must be 1 to 5242880 (the application flash)")

    text = "".join(line + "\n" for line in sample_lines(args.size, args.record_length, args.seed))
    if args.output:
        with open(args.output, "w", newline="\n", encoding="ascii") as out:
            out.write(text)
    else:
        sys.stdout.write(text)


if __name__ == "__main__":
    main()
