#!/usr/bin/env python3
"""Writes the seed corpus of tolvy_fuzz into fuzz/corpus/.

An input is laid out as the harness reads it with FuzzedDataProvider: the
options string first (ended by a backslash and another character), then the
code bytes, then the fixed fields, which are read from the end backwards:
flags, start mode, start (8 bytes), end mode, end (8 bytes), machine (below
192 none, else 192 + an index into MACHINES), code length (2 bytes).
"""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
# The machines by index as the harness numbers them: the names of
# testing/sparc-machines.txt, then two that have no decoder.
with open(os.path.join(HERE, "..", "testing", "sparc-machines.txt")) as f:
    MACHINES = [line.strip() for line in f if line.strip() and not line.startswith("#")]
MACHINES += ["plugin", "no-such-machine"]

# Flags: newline mode in bits 0-1 (0, 1, -1, 2), bit 2 buffer against the
# front guard page, bit 3 host answers "addr/", bit 4 null event sink,
# bit 5 no options string (with no machine).
NL1, FRONT, ANSWER, NULLSINK, NOOPTS = 1, 4, 8, 16, 32
# Start modes: 0 near 0x10000, 1 near the top, 2 near zero, 3 raw.
# End modes: 0 start + n, 1 start - n, 2 the top, 3 raw.


def words(*ws):
    return b"".join(struct.pack(">I", w) for w in ws)


MIXED = words(0x9de3bf50, 0x40000003, 0x01000000, 0x03048d15, 0x8210602a,
              0x81b00320, 0x91b20a24, 0x93b0c8c2, 0xc25fa7ef, 0x10800004,
              0x81c7e008, 0x81e80000, 0x83b00380, 0x9fc04000, 0x85b00aa4,
              0x9bb20b44, 0xc2586008, 0x22c80004, 0x8143e00f, 0x81b01020)


def seed(code, options=b"", flags=0, start_mode=0, start=0, end_mode=0, end=None,
         machine=None, length=None):
    if end is None:
        end = len(code)
    if length is None:
        length = len(code)
    fixed = (bytes([flags, start_mode]) + start.to_bytes(8, "big") + bytes([end_mode]) +
             end.to_bytes(8, "big") + bytes([0 if machine is None else 192 + MACHINES.index(machine)]) +
             length.to_bytes(2, "big"))
    return options.replace(b"\\", b"\\\\") + b"\\E" + code + fixed[::-1]


SEEDS = {
    "v9b-mixed": seed(MIXED, flags=NL1, machine="sparc:v9b"),
    "v8plus-mixed-front": seed(MIXED, flags=FRONT, machine="sparc:v8plus"),
    "default-no-options": seed(MIXED[:20], flags=NOOPTS | ANSWER),
    "top-of-space": seed(words(0x01000000, 0x01000000), start_mode=1, start=7, end_mode=2,
                         length=4),
    "ends-at-the-top": seed(words(0x01000000, 0x01000000), flags=NL1, start_mode=1, start=7,
                            end_mode=2, length=8),
    "start-above-end": seed(MIXED[:8], end_mode=1, end=8, machine="sparc:v9"),
    "near-zero-look-back": seed(words(0x03048d15, 0x8210602a, 0x8210602a), start_mode=2,
                                start=4, flags=NULLSINK, machine="sparc:v9a"),
    "options-items": seed(MIXED[:16], options=b"help,tolvy-x,%s%n,,\xff\xfe,foo,mach=sparc:v9",
                          flags=NL1 | FRONT),
    "bad-machine": seed(MIXED[:8], machine="no-such-machine"),
    "short-length": seed(MIXED[:12], length=6, end=12, machine="sparc:v9m8"),
    "branches-answered": seed(words(0x10800004, 0x40000003, 0x22c80004, 0x81c7e008,
                                    0x01000000), flags=ANSWER | 2, machine="sparc"),
    "raw-addresses": seed(MIXED[:12], start_mode=3, start=0xfffffffffffffff8, end_mode=3,
                          end=0x10, machine="sparc:sparclite_le"),
}

if __name__ == "__main__":
    out = os.path.join(HERE, "corpus")
    os.makedirs(out, exist_ok=True)
    for name, data in SEEDS.items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)
