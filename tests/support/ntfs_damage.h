// NTFS damaged in one field, for the tests of damaged disks: an NTFS of
// 16 MiB made with mkntfs and files put with ntfscp (their bytes kept in
// files/), its undamaged twin fs0.img and the damaged copy fs1.img; the disk
// $IMG holds fs1.img twice, in partition 1 (type 7, for a volume) and in
// partition 2 (type 0x17, hidden, read raw).
#pragma once

#include <set>
#include <sstream>
#include <string>

#include "support/shell_bytes.h"

namespace testsupport {

constexpr unsigned long long kNtfsDamagePartitions[] = {2048, 2048 + 32768};  // first sectors
constexpr unsigned long long kNtfsDamageBytes = 16ull << 20;
constexpr const char* kNtfsDamageFiles[] = {"f1.bin", "f2.bin", "f3.bin", "f4.bin", "f5.bin", "f6.bin", "f7.bin"};

// One damage: shell lines run on fs1.img (helpers u8/u16/u32/u64 read it,
// put writes one byte; $mft, $mirr and $cl are its $MFT, $MFTMirr and
// cluster size in bytes, $bitmap the twin's $Bitmap cluster, f7 the byte of
// f7.bin's record), and the cause
// the backup logs for the volume's partition and for the hidden one.
struct NtfsDamage {
  const char* what;
  const char* damage;
  const char* volumeCause;
  const char* rawCause;
};

inline const NtfsDamage kNtfsDamages[] = {
    {"$Bitmap's data claims 0xfffffffffff000 bytes, 128 initialized",
     "a=$(attr $(rec 6) 128); big='\\000\\360\\377\\377\\377\\377\\377\\000'\n"
     "printf \"$big\" | dd of=fs1.img bs=1 seek=$((a + 0x28)) conv=notrunc status=none\n"
     "printf \"$big\" | dd of=fs1.img bs=1 seek=$((a + 0x30)) conv=notrunc status=none\n"
     "printf '\\200\\000\\000\\000\\000\\000\\000\\000' | dd of=fs1.img bs=1 seek=$((a + 0x38)) conv=notrunc status=none",
     "$Bitmap's size does not fit the volume's clusters", "$Bitmap's size does not fit the volume's clusters"},
    {"$Bitmap zeroed", "dd if=/dev/zero of=fs1.img bs=$cl seek=$bitmap count=1 conv=notrunc status=none",
     "NTFS cluster bitmap leaves cluster 0 of the boot sector free",
     "NTFS cluster bitmap leaves cluster 0 of the boot sector free"},
    {"$Bitmap's first sector zeroed",
     "dd if=/dev/zero of=fs1.img bs=512 seek=$((bitmap * cl / 512)) count=1 conv=notrunc status=none",
     "NTFS cluster bitmap leaves cluster 0 of the boot sector free",
     "NTFS cluster bitmap leaves cluster 0 of the boot sector free"},
    {"$MFT record 0 torn", "r=$(( $(rec 0) + 510 )); put $r $(( ($(u8 $r) + 1) % 256 ))", "$MFT record 0 is torn",
     "$MFT record 0 is torn"},
    {"$MFTMirr differs from $MFT", "r=$((mirr + 1024 + 0x38)); put $r $(( ($(u8 $r) + 1) % 256 ))",
     "$MFTMirr differs from $MFT (record 1)", "$MFTMirr differs from $MFT (record 1)"},
    {"8 sectors per cluster become 16", "put 13 16", "NTFS boot sector differs from its copy",
     "NTFS boot sector differs from its copy"},
    // A file's record, which nothing reads to mount the volume.
    {"f7.bin's record torn", "r=$(( $(f7) + 1022 )); put $r $(( ($(u8 $r) + 1) % 256 ))", "$MFT record 70 is torn",
     "$MFT record 70 is torn"},
    {"f7.bin's data run placed past the volume",
     "a=$(attr $(f7) 128); p=$((a + $(u16 $((a + 0x20))))); h=$(u8 $p); put $((p + (h & 15) + (h >> 4))) 64",
     "$MFT record 70's runs do not hold", "$MFT record 70's runs do not hold"},
    // What the raw reading does not look at, the library still refuses.
    // The library opens $AttrDef, fails to read it, and keeps what it opened.
    {"$AttrDef's last VCN pushed past its runs", "a=$(attr $(rec 4) 128); put $((a + 0x1c)) 26",
     "NTFS volume not readable(1005)", "NTFS not readable in raw mode"},
    {"$UpCase's record zeroed", "dd if=/dev/zero of=fs1.img bs=1024 seek=$((mft / 1024 + 10)) count=1 conv=notrunc status=none",
     "NTFS volume not readable(1005)", "NTFS not readable in raw mode"},
};

// A damage that leaves every structure of the NTFS in agreement but one:
// the bits $Bitmap holds for the twin's clusters of `files` (as ntfscluster
// lists them) are cleared, and the number of bits that were set and are now
// clear is written to cleared.txt.
inline std::string NtfsClearFileBits(const std::string& files) {
  return "for f in " + files + "; do ntfscluster -F $f fs0.img 2>/dev/null; done | "
         "awk '$1 ~ /^[0-9]+$/ && NF == 3 { for (c = $2; c < $2 + $3; c++) m[int(c / 8)] += 2 ^ (c % 8) } "
         "END { for (b in m) print b, m[b] }' > bits.txt\n"
         "n=0; while read b m; do at=$((bitmap * cl + b)); old=$(u8 $at); put $at $(( old & ~m & 255 )); "
         "i=0; while [ $i -lt 8 ]; do n=$(( n + (((old & m) >> i) & 1) )); i=$((i + 1)); done; done < bits.txt\n"
         "echo $n > cleared.txt";
}

// The files whose bits the tests clear.
struct NtfsClearedFiles {
  const char* what;
  const char* files;
};
inline const NtfsClearedFiles kNtfsClearedFiles[] = {
    {"the clusters of one large file", "f7.bin"},
    {"the clusters of every file", "f1.bin f2.bin f3.bin f4.bin f5.bin f6.bin f7.bin"},
};

// The shell lines that list the runs of the twin's records (the boot
// sector's among them, as $Boot's), and the clusters such a listing names.
constexpr const char* kNtfsListTwinRuns = "for n in $(seq 0 127); do ntfscluster -I $n fs0.img 2>/dev/null; done";
inline std::set<unsigned long long> NtfsListedClusters(const std::string& listing) {
  std::set<unsigned long long> used;
  std::istringstream in(listing);
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    long long vcn = 0, lcn = 0, length = 0;
    std::string rest;
    if (!(fields >> vcn >> lcn >> length) || (fields >> rest) || lcn < 0) continue;
    for (long long c = lcn; c < lcn + length; ++c) used.insert(static_cast<unsigned long long>(c));
  }
  return used;
}

// The shell script that makes the disk $IMG with `damage` done.
inline std::string NtfsDamageScript(const std::string& damage) {
  return "set -eu\n"
         "rm -rf files fs0.img fs1.img; mkdir files\n"
         "i=0; for size in 1 700 4096 5000 150000 600000 1500000; do i=$((i + 1)); "
         "head -c $size /dev/urandom > files/f$i.bin; done\n"
         "truncate -s 16M fs0.img\n"
         "mkntfs -q -F -Q -H 255 -S 63 -p 2048 -c 4096 fs0.img >/dev/null 2>&1\n"
         "for f in files/*; do ntfscp -q -f fs0.img $f ${f#files/} >/dev/null 2>&1; done\n"
         "cp fs0.img fs1.img\n"
         "u8() { od -An -tu1 -j \"$1\" -N1 fs1.img | tr -d ' '; }\n"
         "u16() { od -An -tu2 -j \"$1\" -N2 fs1.img | tr -d ' '; }\n"
         "u32() { od -An -tu4 -j \"$1\" -N4 fs1.img | tr -d ' '; }\n"
         "u64() { od -An -tu8 -j \"$1\" -N8 fs1.img | tr -d ' '; }\n"
         + ShellPutBytes("fs1.img") +
         "cl=$(( $(u16 11) * $(u8 13) )); mft=$(( $(u64 48) * cl )); mirr=$(( $(u64 56) * cl ))\n"
         "rec() { echo $((mft + $1 * 1024)); }\n"
         // the first attribute of type $2 in the record at byte $1
         "attr() { a=$(($1 + $(u16 $(($1 + 20))))); while [ \"$(u32 $a)\" != \"$2\" ]; do "
         "a=$((a + $(u32 $((a + 4))))); done; echo $a; }\n"
         "bitmap=$(ntfscluster -F '$Bitmap' fs0.img 2>/dev/null | awk 'NF == 3 && $1 == 0 { print $2 }')\n"
         // f7.bin's record, which the causes name as record 70
         "f7() { [ \"$(ntfsinfo -F f7.bin fs0.img 2>/dev/null | sed -n 's/^Dumping Inode \\([0-9]*\\).*/\\1/p')\" = 70 ] && rec 70; }\n" +
         damage +
         "\n"
         "truncate -s 34M $IMG\n"
         "printf 'label: dos\\nstart=2048, size=32768, type=7\\nstart=34816, size=32768, type=17\\n' | "
         "sfdisk -q --no-reread --no-tell-kernel $IMG >/dev/null\n"
         "dd if=fs1.img of=$IMG bs=1M seek=1 conv=notrunc status=none\n"
         "dd if=fs1.img of=$IMG bs=1M seek=17 conv=notrunc status=none\n";
}

// The machine description's partitions of that disk: a volume at G: for
// the first, none for the hidden one.
constexpr const char* kNtfsDamageVolumes =
    "\"partitions\": [{\"number\": 1, \"volume\": true, \"letters\": [\"G:\"]}, {\"number\": 2, \"volume\": false}]";

}  // namespace testsupport
