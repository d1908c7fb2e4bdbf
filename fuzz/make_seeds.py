#!/usr/bin/env python3
"""Writes the long-line seeds of fuzz_line_reader into the directory given.

They sit at the 65,535-byte line limit and are too large to keep in git, so
scripts/fuzz makes them in the scratch copy of the corpus before each run.
Layout of an input (see fuzz_line_reader.cpp): a header byte, 3 bytes per read
size, then the stream as it is (bit 5 of the header clear).
"""
import os
import sys

LIMIT = 65535


def seed(header, sizes, stream):
    out = bytearray([header | (len(sizes) - 1)])
    for size in sizes:  # encoded with shift 0: v = size - 1
        out += (size - 1).to_bytes(3, "little")
    return bytes(out) + stream


def main(directory):
    os.makedirs(directory, exist_ok=True)
    seeds = {
        # A line of exactly 65,535 bytes is yielded; the next one of 65,536 stops everything.
        "long_65535_then_65536": seed(0, [4096, 65536], b"a" * LIMIT + b"\n" + b"b" * (LIMIT + 1) + b"\nz\n"),
        # With CR LF: 65,534 bytes of text are yielded, 65,535 stop the reader.
        "long_crlf": seed(0, [131072], b"c" * (LIMIT - 1) + b"\r\n" + b"d" * LIMIT + b"\r\nz\n"),
        # A last line without LF: 65,535 bytes are yielded...
        "long_last_65535": seed(0, [1000, 7], b"x\n" + b"e" * LIMIT),
        # ... 65,536 are not, and the read ends with an error.
        "long_last_65536_error": seed(0x10, [65535, 3], b"x\n" + b"f" * (LIMIT + 1)),
        # One-byte reads up to the limit.
        "long_one_byte_reads": seed(0, [1], b"g" * LIMIT + b"\n" + b"h\r"),
    }
    for name, data in seeds.items():
        with open(os.path.join(directory, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit("usage: make_seeds.py DIRECTORY")
    main(sys.argv[1])
