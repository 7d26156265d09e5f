#!/usr/bin/env python3
"""Writes small Mach-O fixtures for the slice and release-marker tests.

Usage: make_macho.py <output folder> <marker> [<marker> ...]

Every 64-bit image holds each marker, except where a fixture's name says otherwise.
The images are headers only (no load commands): enough for the universal-file layout,
which is what the checks read.
"""
import os
import struct
import sys

MH_MAGIC_64 = 0xFEEDFACF
MH_MAGIC = 0xFEEDFACE
CPU_X86_64 = 0x01000007
CPU_ARM64 = 0x0100000C
CPU_I386 = 7
SUBTYPES = {CPU_X86_64: 3, CPU_ARM64: 0, CPU_I386: 3}


def image(markers, magic=MH_MAGIC_64, cputype=CPU_X86_64, big_endian=False):
    fmt = ">IiiIIIII" if big_endian else "<IiiIIIII"
    header = struct.pack(fmt, magic, cputype, SUBTYPES[cputype], 2, 0, 0, 0, 0)  # MH_EXECUTE, no commands
    body = b"\0" * 16 + b"\0".join(m.encode() for m in markers) + b"\0"
    return header + body


def fat(images, wide=False, count=None, overrides=None):
    """A universal file: 0xCAFEBABE (20-byte entries) or 0xCAFEBABF (32-byte entries)."""
    entry_size = 32 if wide else 20
    n = len(images) if count is None else count
    table_end = 8 + n * entry_size
    offset = (table_end + 4095) // 4096 * 4096
    entries, blobs = [], []
    for i, (cputype, data) in enumerate(images):
        size = len(data)
        off = offset
        if overrides and i in overrides:
            off, size = overrides[i](off, size)
        if wide:
            entries.append(struct.pack(">iiQQII", cputype, SUBTYPES[cputype], off, size, 12, 0))
        else:
            entries.append(struct.pack(">iiIII", cputype, SUBTYPES[cputype], off, size, 12))
        blobs.append((offset, data))
        offset = (offset + len(data) + 4095) // 4096 * 4096
    magic = 0xCAFEBABF if wide else 0xCAFEBABE
    out = bytearray(struct.pack(">II", magic, n) + b"".join(entries))
    for off, data in blobs:
        out += b"\0" * (off - len(out)) + data
    return bytes(out)


def main():
    outdir, markers = sys.argv[1], sys.argv[2:]
    m64 = lambda **kw: image(markers, **kw)
    fixtures = {
        "thin64_le": m64(),
        "thin64_be": m64(big_endian=True),
        "fat_two": fat([(CPU_X86_64, m64()), (CPU_ARM64, m64(cputype=CPU_ARM64))]),
        "fat64_two": fat([(CPU_X86_64, m64()), (CPU_ARM64, m64(cputype=CPU_ARM64))], wide=True),
        "fat_32bit_slice": fat([(CPU_X86_64, m64()), (CPU_I386, image(markers, magic=MH_MAGIC, cputype=CPU_I386))]),
        "fat_missing_in_1": fat([(CPU_X86_64, m64()), (CPU_ARM64, image(markers[:-1], cputype=CPU_ARM64))]),
        "fat_nine": fat([(CPU_X86_64, m64())] * 9),
        "fat_past_end": fat([(CPU_X86_64, m64()), (CPU_ARM64, m64(cputype=CPU_ARM64))],
                            overrides={1: lambda off, size: (off, size + 1)}),
        "fat_over_table": fat([(CPU_X86_64, m64())], overrides={0: lambda off, size: (8, size)}),
        "thin32": image(markers, magic=MH_MAGIC, cputype=CPU_I386),
    }
    for name, data in fixtures.items():
        with open(os.path.join(outdir, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
