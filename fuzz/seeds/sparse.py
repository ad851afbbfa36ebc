#!/usr/bin/env python3
# Writes a volume image as the fuzz targets' sparse input: a prefix byte,
# then { u32 offset, u16 length, bytes } for every run of non-zero sectors.
#   sparse.py [--drop-ff] PREFIX IMAGE OUT
# --drop-ff leaves out sectors of 0xFF too (the NTFS log file's fill, which
# the read-only reader never needs).
import struct, sys

args = sys.argv[1:]
drop_ff = args[0] == '--drop-ff'
if drop_ff:
    args = args[1:]
prefix, image, out = int(args[0], 0), args[1], args[2]
data = bytearray(open(image, 'rb').read())
if drop_ff:
    for i in range(0, len(data), 512):
        if data[i:i + 512] == b'\xff' * 512:
            data[i:i + 512] = bytes(512)
records, sector, at = [], 512, 0
while at < len(data):
    if data[at:at + sector].strip(b'\0') == b'':
        at += sector
        continue
    start = at
    while at < len(data) and at - start < 126 * sector and data[at:at + sector].strip(b'\0') != b'':
        at += sector
    records.append(struct.pack('<IH', start, at - start) + data[start:at])
open(out, 'wb').write(bytes([prefix]) + b''.join(records))
