// The shell functions the scripts that damage a disk or a file system write
// single bytes with, so that every fixture writes them alike.
#pragma once

#include <string>

namespace testsupport {

// put OFFSET BYTE writes one byte (a number from 0 to 255) at byte OFFSET of
// `file`; put32 OFFSET VALUE writes VALUE's four bytes, little-endian. Each
// definition is followed by `joint`: a newline, or " && " inside a chain of
// commands that stops at the first that fails.
inline std::string ShellPutBytes(const std::string& file, const std::string& joint = "\n") {
  return "put() { printf \"\\\\$(printf %o \"$2\")\" | dd of=" + file + " bs=1 seek=\"$1\" conv=notrunc status=none; }" +
         joint + "put32() { for i in 0 1 2 3; do put $(($1 + i)) $(( ($2 >> (8 * i)) & 255 )); done; }" + joint;
}

// gpt_end FILE SLOT LBA [SECTOR] sets the last sector of GPT entry SLOT
// (from 1) to LBA in both entry arrays of the disk file FILE (sectors of
// SECTOR bytes, 512 when not given) and makes both headers' checksums anew:
// an entry the partition tools would not write, in a table they read as
// sound.
constexpr char kShellGptEntryEnd[] = R"SH(gpt_end() { python3 - "$@" <<'PY'
import struct, sys, zlib
path, slot, lba = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
ss = int(sys.argv[4]) if len(sys.argv) > 4 else 512
f = open(path, 'r+b')
f.seek(0, 2); last = f.tell() // ss - 1
def fix(header_lba):
    f.seek(header_lba * ss); h = bytearray(f.read(92))
    array_lba, count, size = struct.unpack_from('<QII', h, 72)
    f.seek(array_lba * ss); a = bytearray(f.read(count * size))
    struct.pack_into('<Q', a, (slot - 1) * size + 40, lba)
    f.seek(array_lba * ss); f.write(a)
    struct.pack_into('<I', h, 88, zlib.crc32(a) & 0xffffffff)
    struct.pack_into('<I', h, 16, 0)
    struct.pack_into('<I', h, 16, zlib.crc32(h) & 0xffffffff)
    f.seek(header_lba * ss); f.write(h)
fix(1); fix(last)
PY
}
)SH";

}  // namespace testsupport
