#!/usr/bin/env python3
"""Writes a small, varied Intel HEX file for one soak run, the same for the same seed.

    make_soak_hex.py SEED OUTPUT [--crc VALUE] [--damage KIND] [--extra WHERE:VALUE]

Varies what a firmware file may look like: one to three blocks with gaps between them, a start
that is not a multiple of 4, blocks that cross a 64 KiB boundary, record lengths from 1 to 64
bytes, the base written as 0x1D00 or 0x9D00, the odd record for the boot flash (0x1FC0, never
verified), lower-case digits, CR LF line ends. Every record has a correct checksum, so the
simulated device writes it.

--crc VALUE chooses the file's last two data bytes so that the CRC-16/XMODEM of its verification
range (the image from the lowest data address rounded down to a multiple of 4 to the highest end
rounded up to one, 0xFF where no data is) is VALUE: a file a confused host could "verify" against
a reply that carries no CRC at all. Computed here, not by the tool under test.

--damage KIND spoils one line in the middle of the file, in a way any reader must refuse:
  blank     an empty line          text      a line that is not a record
  checksum  a wrong checksum       long      a record line of more than 994 characters
  truncated a record cut short     count     a count byte that disagrees with the line
  digit     a character that is not a hex digit

--extra WHERE:VALUE adds 16 bytes of VALUE before the end-of-file record, WHERE being
  boot      the boot flash (0x9FC03000), which no device CRC covers
  outside   past the program flash (0x9D500000), which no device CRC covers either
  tail      the end of the program flash (0x9D4FFF00): code that a later, shorter file leaves
            behind unless the flash is erased

Prints "bytes=N records=M" (data bytes, lines) and, with --damage, "damage=KIND line=L".
"""

import argparse
import random

DAMAGE_KINDS = ["blank", "text", "checksum", "long", "truncated", "count", "digit"]
BOOT_FLASH = 0x9FC00000
LONGEST_LINE = 994  # what a programming request can carry of one line


def _crc_table():
    table = []
    for high in range(256):
        crc = high << 8
        for _ in range(8):
            crc = ((crc << 1) ^ 0x1021) & 0xFFFF if crc & 0x8000 else (crc << 1) & 0xFFFF
        table.append(crc)
    return table


CRC_TABLE = _crc_table()


def crc16_xmodem(data, crc=0):
    """CRC-16/XMODEM: polynomial 0x1021, initial 0, no reflection, no final XOR."""
    for byte in data:
        crc = ((crc << 8) & 0xFFFF) ^ CRC_TABLE[(crc >> 8) ^ byte]
    return crc


def checksum(body):
    return (-sum(body)) & 0xFF


def render(record_type, offset, data, count=None, check=None):
    """One record line; `count` and `check` override what the line's bytes would give."""
    body = bytes([len(data) if count is None else count, (offset >> 8) & 0xFF, offset & 0xFF,
                  record_type]) + bytes(data)
    return ":" + body.hex().upper() + "%02X" % (checksum(body) if check is None else check)


class Firmware:
    """The records in file order: [type, offset, data bytes, upper address in force]."""

    def __init__(self, rng):
        self.high_base = rng.random() < 0.3  # 0x9D00 instead of 0x1D00: the same flash
        self.records = []
        self.data_bytes = 0
        segment_in_force = None
        position = rng.choice([0, 0, 0, 2, 3, 0x1F0, 0xFFF0 - rng.randrange(0, 64)])
        for _ in range(rng.choice([1, 1, 2, 3])):
            size = rng.randrange(1, 1500)
            record_length = rng.choice([16, 16, 32, 1, 7, 64, rng.randrange(1, 65)])
            end = position + size
            while position < end:
                segment = position >> 16
                if segment != segment_in_force:
                    upper = (0x9D00 if self.high_base else 0x1D00) + segment
                    self.records.append([4, 0, [upper >> 8, upper & 0xFF], None])
                    segment_in_force = segment
                stop = min(position + record_length, end, (segment + 1) << 16)
                self.records.append([0, position & 0xFFFF,
                                     [rng.getrandbits(8) for _ in range(stop - position)], upper])
                self.data_bytes += stop - position
                position = stop
            position += rng.randrange(1, 3000)  # a gap before the next block
        if rng.random() < 0.1:
            self.records.append([4, 0, [0x1F, 0xC0], None])
            self.records.append([0, 0x2FF0, [rng.getrandbits(8) for _ in range(8)], 0x1FC0])
        self.records.append([1, 0, [], None])

    def image_bytes(self):
        """Device address -> (record index, data index) of the byte that lands there."""
        where = {}
        for index, (record_type, offset, data, upper) in enumerate(self.records):
            if record_type != 0:
                continue
            for i in range(len(data)):
                address = ((upper << 16) + offset + i) | 0x80000000
                if address < BOOT_FLASH:
                    where[address] = (index, i)
        return where

    def range_crc(self, where):
        start = min(where) & ~3
        end = (max(where) + 4) & ~3
        image = bytes(self.records[where[a][0]][2][where[a][1]] if a in where else 0xFF
                      for a in range(start, end))
        return crc16_xmodem(image)

    def tune_crc(self, target):
        """Rewrites the two highest data bytes so that the range's CRC becomes `target`."""
        where = self.image_bytes()
        high = sorted(where)[-2:]
        if len(high) < 2:
            return False
        # The CRC of the range is an affine function of the last data bytes: trying all 65536
        # values for the two highest is quick enough and needs no algebra.
        start = min(where) & ~3
        end = (max(where) + 4) & ~3
        for address in high:
            index, i = where[address]
            self.records[index][2][i] = 0
        prefix = bytes(self.records[where[a][0]][2][where[a][1]] if a in where else 0xFF
                       for a in range(start, high[0]))
        register = crc16_xmodem(prefix)
        between = bytes(0xFF for _ in range(high[0] + 1, high[1]))
        tail = bytes(0xFF for _ in range(high[1] + 1, end))
        for value in range(0x10000):
            crc = crc16_xmodem(bytes([value >> 8]) + between + bytes([value & 0xFF]) + tail,
                               register)
            if crc == target:
                for address, byte in zip(high, (value >> 8, value & 0xFF)):
                    index, i = where[address]
                    self.records[index][2][i] = byte
                return self.range_crc(self.image_bytes()) == target
        return False

    def add_extra(self, where, value):
        upper, offset = {"boot": (0x1FC0, 0x3000), "outside": (0x1D50, 0x0000),
                         "tail": (0x1D4F, 0xFF00)}[where]
        self.records[-1:-1] = [[4, 0, [upper >> 8, upper & 0xFF], None],
                               [0, offset, [value] * 16, upper]]

    def lines(self):
        return [render(t, offset, data) for t, offset, data, _ in self.records]


def damage(lines, kind, rng):
    """Spoils one line between the first and the end-of-file record; returns its 1-based number."""
    data_lines = [n for n in range(1, len(lines) - 1) if lines[n][7:9] == "00"]
    at = rng.choice(data_lines) if data_lines else len(lines) - 1
    line = lines[at]
    body = bytes.fromhex(line[1:])
    count, data = body[0], body[4:-1]
    if kind == "blank":
        lines.insert(at, "")
    elif kind == "text":
        lines.insert(at, rng.choice(["# firmware 1.2 for the QZ417", "garbage", "; end of block"]))
    elif kind == "checksum":
        lines[at] = line[:-2] + "%02X" % ((body[-1] + 1 + rng.randrange(255)) & 0xFF)
    elif kind == "long":
        padding = "".join(rng.choice("0123456789ABCDEF")
                          for _ in range(LONGEST_LINE + 2 + rng.randrange(300) - len(line)))
        lines[at] = line + padding
    elif kind == "truncated":
        lines[at] = line[:rng.randrange(9, len(line) - 1)]
    elif kind == "count":
        wrong = (count + 1 + rng.randrange(254)) & 0xFF
        offset = (body[1] << 8) | body[2]
        lines[at] = render(0, offset, data, count=wrong,
                           check=checksum(bytes([wrong]) + body[1:-1]))
    elif kind == "digit":
        position = rng.randrange(1, len(line))
        lines[at] = line[:position] + rng.choice("GXZ g") + line[position + 1:]
    return at + 1


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("seed", type=int)
    parser.add_argument("output")
    parser.add_argument("--crc", type=lambda text: int(text, 0))
    parser.add_argument("--damage", choices=DAMAGE_KINDS)
    parser.add_argument("--extra")
    args = parser.parse_args()

    rng = random.Random(args.seed)
    lower = rng.random() < 0.15
    eol = "\r\n" if rng.random() < 0.2 else "\n"
    firmware = Firmware(rng)
    if args.crc is not None and not firmware.tune_crc(args.crc):
        parser.error("cannot give this file the CRC 0x%04X" % args.crc)
    if args.extra:
        where, value = args.extra.split(":")
        firmware.add_extra(where, int(value, 0))
    lines = firmware.lines()
    report = "bytes=%d records=%d" % (firmware.data_bytes, len(lines))
    if args.damage:
        line = damage(lines, args.damage, rng)
        report += " damage=%s line=%d" % (args.damage, line)
    if lower:
        lines = [line.lower() for line in lines]
    with open(args.output, "w", newline="") as out:
        out.write(eol.join(lines) + eol)
    print(report)


if __name__ == "__main__":
    main()
