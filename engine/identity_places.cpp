/*
 * Finds the sectors by which a file system can be recognized and overwrites them with zeros.
 * FileSystemCopies parses the head as NTFS, FAT32 and ext in turn, and each parser passes its
 * candidates through AddSpan, which aligns, bounds and deduplicates them. ExtBackupProbes computes
 * likely ext locations from block sizes alone, without a head. WipeFileSystemIdentity reads the
 * head, derives the copies from it and then clears both.
 */
#include "engine/identity_places.h"

#include <algorithm>
#include <cstring>

#include "platform/errors.h"
#include "storage/disk_storage.h"
#include "storage/fs_probe.h"

namespace {
constexpr DWORD kHeadBytes = 4096;
constexpr DWORD kMaxSector = 4096;
constexpr DWORD kExtSuperblock = 1024;
constexpr DWORD kExtMagic = 0xEF53;
constexpr DWORD kExtSparseSuper = 0x1;     // read-only compatible feature
constexpr DWORD kExtSparseSuper2 = 0x200;  // compatible feature
constexpr DWORD kExtBackupGroups = 3;

// The whole sectors around [offset, offset + bytes), when they lie past the
// head and inside the destination.
void AddSpan(std::vector<IdentityPlace>* places, UINT64 offset, UINT64 bytes, UINT64 length, DWORD sector,
             DWORD headBytes) {
  // Rounds outward to whole sectors: 1024 bytes at 8389632 with 4096-byte sectors become 4096
  // bytes at 8388608.
  const UINT64 from = offset / sector * sector;
  if (bytes == 0 || offset > length || bytes > length - offset) return;
  const UINT64 to = (offset + bytes + sector - 1) / sector * sector;
  // Spans starting in the head are dropped because the head is handled as a whole, as are spans
  // reaching into a partial sector at the end.
  if (from < headBytes || to > length / sector * sector) return;
  for (const IdentityPlace& p : *places)
    if (p.offset == from) return;
  places->push_back(IdentityPlace{from, static_cast<DWORD>(to - from)});
}

bool SoundBytesPerSector(DWORD bytes) { return bytes >= 256 && bytes <= kMaxSector && (bytes & (bytes - 1)) == 0; }

void AddNtfsCopy(const BYTE* head, UINT64 length, DWORD sector, DWORD headBytes, std::vector<IdentityPlace>* out) {
  if (std::memcmp(head + 3, "NTFS    ", 8) != 0) return;
  const DWORD bytes = FsU16(head, 11);
  const UINT64 sectors = FsU64(head, 0x28);
  // The limit on sectors also keeps the product below from overflowing. With 512-byte sectors and
  // a count of 2047 on 1048576 bytes, the copy is at 1048064, which is also the last sector and so
  // is added once.
  if (!SoundBytesPerSector(bytes) || sectors > length / bytes) return;
  // The copy lies in the sector after the last one the boot sector counts.
  AddSpan(out, sectors * bytes, bytes, length, sector, headBytes);
}

void AddFat32Copy(const BYTE* head, UINT64 length, DWORD sector, DWORD headBytes, std::vector<IdentityPlace>* out) {
  const DWORD bytes = FsU16(head, 11);
  // A zero 16-bit FAT size with a nonzero 32-bit one tells FAT32 from FAT12 and FAT16.
  if (head[510] != 0x55 || head[511] != 0xAA || !SoundBytesPerSector(bytes) || FsU16(head, 0x16) != 0 ||
      FsU32(head, 0x24) == 0 || FsU16(head, 0x0E) == 0)
    return;
  const DWORD backup = FsU16(head, 0x32);
  // The backup must lie inside the reserved sectors. Sector 6 at 512 bytes is offset 3072, already
  // in the head; at 4096 bytes it is 24576 and gets its own span.
  if (backup == 0 || backup >= FsU16(head, 0x0E)) return;
  AddSpan(out, static_cast<UINT64>(backup) * bytes, bytes, length, sector, headBytes);
}

void AddExtCopies(const BYTE* head, UINT64 length, DWORD sector, DWORD headBytes, std::vector<IdentityPlace>* out) {
  const BYTE* sb = head + kExtSuperblock;
  // Limits the shift to 6, so blocks are at most 64 KiB.
  if (FsU16(sb, 56) != kExtMagic || FsU32(sb, 24) > 6) return;
  const UINT64 block = 1024ull << FsU32(sb, 24);
  const UINT64 perGroup = FsU32(sb, 32);
  const UINT64 firstBlock = FsU32(sb, 20);
  if (perGroup == 0) return;
  std::vector<UINT64> groups;
  // With sparse_super2 the superblock itself names up to two backup groups, where zero means none.
  // Plain sparse_super keeps backups in group 1 and powers of 3, 5 and 7; without either, every
  // group has one.
  if ((FsU32(sb, 92) & kExtSparseSuper2) != 0) {
    for (const DWORD at : {0x24Cu, 0x250u})
      if (FsU32(sb, at) != 0) groups.push_back(FsU32(sb, at));
  } else if ((FsU32(sb, 100) & kExtSparseSuper) != 0) {
    groups = {1, 3, 5};
  } else {
    groups = {1, 2, 3};
  }
  for (DWORD i = 0; i < groups.size() && i < kExtBackupGroups; ++i) {
    // With 1024-byte blocks, 8192 per group and first block 1, group 1 gives 8193 * 1024 =
    // 8389632.
    const UINT64 at = (groups[i] * perGroup + firstBlock) * block;
    // Group times perGroup fits in 64 bits, but multiplying by the block size may not; a wrapped
    // offset no longer divides back to its group.
    if (at / block / perGroup != groups[i]) continue;  // overflow
    AddSpan(out, at, kExtSuperblock, length, sector, headBytes);
  }
}
}  // namespace

DWORD IdentitySector(DWORD sector) {
  // Anything but a power of two from 512 to 4096 becomes 512, so later divisions never see zero.
  return sector >= 512 && sector <= kMaxSector && (sector & (sector - 1)) == 0 ? sector : 512;
}

DWORD IdentityHeadBytes(DWORD sector) { return std::max(kHeadBytes, IdentitySector(sector)); }

std::vector<IdentityPlace> FileSystemCopies(const BYTE* head, UINT64 length, DWORD sectorBytes) {
  const DWORD sector = IdentitySector(sectorBytes);
  const DWORD headBytes = IdentityHeadBytes(sector);
  std::vector<IdentityPlace> places;
  // The last sector counts only when it lies wholly past the head: with 512-byte sectors, from
  // 4608 bytes up.
  if (length / sector * sector >= static_cast<UINT64>(headBytes) + sector)
    AddSpan(&places, length / sector * sector - sector, sector, length, sector, headBytes);
  AddNtfsCopy(head, length, sector, headBytes, &places);
  AddFat32Copy(head, length, sector, headBytes, &places);
  AddExtCopies(head, length, sector, headBytes, &places);
  return places;
}

std::vector<IdentityPlace> ExtBackupProbes(UINT64 length, DWORD sectorBytes) {
  const DWORD sector = IdentitySector(sectorBytes);
  std::vector<IdentityPlace> places;
  // Group 1 of a file system of the default group size: 8 blocks' bits.
  for (UINT64 block = 1024; block <= 65536; block *= 2) {
    // A one-block bitmap covers 8 * block blocks, so group 1 starts at 8 * block * block bytes:
    // 134217728 for 4096. Blocks of 1024 start counting at block 1, hence the extra 1024.
    const UINT64 at = 8 * block * block + (block == 1024 ? 1024 : 0);
    AddSpan(&places, at, kExtSuperblock, length, sector, IdentityHeadBytes(sector));
  }
  return places;
}

DWORD WipeFileSystemIdentity(const IdentityRead& read, const IdentityWrite& write, UINT64 length, DWORD sectorBytes) {
  const DWORD sector = IdentitySector(sectorBytes);
  const DWORD headBytes = IdentityHeadBytes(sector);
  if (length < headBytes) return 0;
  BYTE* head = AllocateDiskPage(headBytes);
  // One head-sized buffer serves every copy, because spans are at most 4096 bytes after rounding.
  BYTE* zeros = AllocateDiskPage(headBytes);
  DWORD rc = head != nullptr && zeros != nullptr ? 0 : static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY);
  if (rc == 0) {
    std::memset(zeros, 0, headBytes);
    rc = read(0, head, headBytes);
  }
  if (rc == 0) {
    // Must be computed before the head is zeroed, since the copies' locations come from its
    // contents.
    const std::vector<IdentityPlace> copies = FileSystemCopies(head, length, sector);
    rc = write(0, zeros, headBytes);
    for (size_t i = 0; rc == 0 && i < copies.size(); ++i) rc = write(copies[i].offset, zeros, copies[i].length);
  }
  if (head != nullptr) FreeDiskPage(head);
  if (zeros != nullptr) FreeDiskPage(zeros);
  return rc;
}
