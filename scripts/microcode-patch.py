#!/usr/bin/env python3
"""Prints a microcode patch as scenario hex (little-endian 32-bit words, eight a line),
for the `patches` list of a scenario's `microcode` key.

The patch is the 48-byte header (header version 1, update revision, date, processor
signature, checksum, loader revision 1, processor flags, data size, total size, 12
reserved bytes), `--data-size` bytes of update data counting up from `--seed`, and,
with `--extended`, an extended signature table (entry count, checksum, 12 reserved
bytes, then one 12-byte entry of signature, processor flags and checksum per
`SIGNATURE:FLAGS`). Checksums are 0: nothing verifies them.

  scripts/microcode-patch.py --signature 0x806D1 --flags 0x02 --revision 0x2C
"""
import argparse
import struct


def number(text):
    return int(text, 0)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--signature", type=number, required=True)
    parser.add_argument("--flags", type=number, required=True, help="processor flags")
    parser.add_argument("--revision", type=number, required=True, help="update revision")
    parser.add_argument("--date", type=number, default=0x01012024, help="mmddyyyy as BCD")
    parser.add_argument("--data-size", type=number, default=0x40)
    parser.add_argument("--seed", type=number, default=0, help="first data byte")
    parser.add_argument("--extended", nargs="*", default=[], metavar="SIGNATURE:FLAGS")
    parser.add_argument("--indent", type=int, default=6)
    args = parser.parse_args()

    data = bytes((args.seed + i) & 0xFF for i in range(args.data_size))
    table = b""
    if args.extended:
        entries = [tuple(number(part) for part in e.split(":")) for e in args.extended]
        table = struct.pack("<II12x", len(entries), 0)
        for signature, flags in entries:
            table += struct.pack("<III", signature, flags, 0)
    total = 48 + len(data) + len(table)
    header = struct.pack("<IIIIIIIII12x", 1, args.revision, args.date, args.signature, 0, 1,
                         args.flags, args.data_size, total)
    patch = header + data + table
    words = [patch[i:i + 4].hex().upper() for i in range(0, len(patch), 4)]
    for i in range(0, len(words), 8):
        print(" " * args.indent + " ".join(words[i:i + 8]))


if __name__ == "__main__":
    main()
