// ext2/3/4 used blocks from the group descriptors and block bitmaps.
#include "storage/ext2_partition.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "platform/errors.h"
#include "storage/crc32c.h"
#include "storage/ext_inode_claims.h"
#include "storage/fs_probe.h"
#include "storage/trace_log.h"

namespace {
template <class... A>
void Log(int level, const WCHAR* format, const A&... args) {
  Trace(L"ImageLib", level, format, args...);
}

constexpr DWORD kMagic = 0xEF53;
constexpr uint32_t kCompatJournal = 0x4;
constexpr uint32_t kIncompatRecover = 0x4;
constexpr uint32_t kIncompatMetaBg = 0x10;
constexpr uint32_t kIncompat64Bit = 0x80;
// Features that leave the block bitmaps meaning what they say: filetype,
// extents, 64bit, mmp, flex_bg, ea_inode, csum_seed, largedir, inline_data,
// encrypt, casefold.
constexpr uint32_t kIncompatKnown = 0x2 | 0x40 | 0x80 | 0x100 | 0x200 | 0x400 | 0x2000 | 0x4000 | 0x8000 |
                                    0x10000 | 0x20000;
// sparse_super, large_file, btree_dir, huge_file, gdt_csum, dir_nlink,
// extra_isize, quota, metadata_csum, readonly, project, orphan_present.
// Not bigalloc: its bitmaps count clusters of blocks.
constexpr uint32_t kRoCompatKnown = 0x1 | 0x2 | 0x4 | 0x8 | 0x10 | 0x20 | 0x40 | 0x100 | 0x400 | 0x1000 | 0x2000 |
                                    0x10000;
constexpr uint32_t kRoCompatSparseSuper = 0x1;
constexpr uint32_t kRoCompatGdtCsum = 0x10;
constexpr uint32_t kRoCompatMetadataCsum = 0x400;
constexpr uint32_t kIncompatCsumSeed = 0x2000;
constexpr uint32_t kCompatSparseSuper2 = 0x200;
// Features that decide where a group's metadata lies; a backup superblock
// keeps them as the primary does. Others (large_file, orphan_present,
// recover...) the driver may set in the primary alone.
constexpr uint32_t kCompatLayout = 0x10 | kCompatSparseSuper2;                // resize_inode
constexpr uint32_t kIncompatLayout = kIncompatMetaBg | kIncompat64Bit | 0x200;  // flex_bg
constexpr uint32_t kRoCompatLayout = 0x1 | 0x10 | 0x200 | 0x400;  // sparse_super, gdt_csum, bigalloc, metadata_csum
constexpr uint16_t kInodeUninit = 0x1;
constexpr uint16_t kBlockUninit = 0x2;
// mke2fs takes no fewer blocks per group than this.
constexpr UINT64 kMinBlocksPerGroup = 256;
// The descriptor table is read in pieces of this size, whatever its length.
constexpr size_t kTablePieceBytes = 64 * 1024;

const BYTE* Super(const BYTE* bootSector) { return bootSector + 1024; }

// The file system's crc32c: the running state without the final complement.
uint32_t RawCrc32c(uint32_t state, const void* data, size_t length) { return ~Crc32cExtend(~state, data, length); }

// The file system's crc16 (reflected 0x8005), running state without complement.
uint16_t Crc16(uint16_t crc, const BYTE* data, size_t length) {
  for (size_t i = 0; i < length; ++i) {
    crc ^= data[i];
    for (int k = 0; k < 8; ++k) crc = static_cast<uint16_t>((crc & 1) ? (crc >> 1) ^ 0xA001 : crc >> 1);
  }
  return crc;
}

struct Ext2Layout {
  UINT64 blockBytes;
  UINT64 blocks;
  UINT64 firstDataBlock;
  UINT64 blocksPerGroup;
  UINT64 groups;
  UINT64 descBytes;
  UINT64 inodeTableBlocks;
  UINT64 gdtBlocks;  // descriptor table and its reserved growth
  bool sparse;
  bool metadataCsum;  // crc32c over descriptors and bitmaps
  bool gdtCsum;       // crc16 over descriptors only
  uint32_t csumSeed;  // crc32c state of the uuid (or the stored seed)
  const BYTE* uuid;   // 16 bytes in the superblock
};

Ext2Layout LayoutOf(const BYTE* s) {
  Ext2Layout l{};
  l.blockBytes = 1024ull << FsU32(s, 24);
  bool wide = (FsU32(s, 96) & kIncompat64Bit) != 0;
  l.blocks = FsU32(s, 4) | (wide ? static_cast<UINT64>(FsU32(s, 0x150)) << 32 : 0);
  l.firstDataBlock = FsU32(s, 20);
  l.blocksPerGroup = FsU32(s, 32);
  l.groups = (l.blocks - l.firstDataBlock + l.blocksPerGroup - 1) / l.blocksPerGroup;
  l.descBytes = wide ? FsU16(s, 254) : 32;
  UINT64 inodeSize = FsU32(s, 76) >= 1 ? FsU16(s, 88) : 128;
  l.inodeTableBlocks = (static_cast<UINT64>(FsU32(s, 40)) * inodeSize + l.blockBytes - 1) / l.blockBytes;
  l.gdtBlocks = (l.groups * l.descBytes + l.blockBytes - 1) / l.blockBytes + FsU16(s, 206);
  l.sparse = (FsU32(s, 100) & kRoCompatSparseSuper) != 0;
  l.metadataCsum = (FsU32(s, 100) & kRoCompatMetadataCsum) != 0;
  l.gdtCsum = !l.metadataCsum && (FsU32(s, 100) & kRoCompatGdtCsum) != 0;
  l.uuid = s + 0x68;
  l.csumSeed = (FsU32(s, 96) & kIncompatCsumSeed) != 0 ? FsU32(s, 0x270) : RawCrc32c(~0u, s + 0x68, 16);
  return l;
}

bool IsPowerOf(UINT64 n, UINT64 base) {
  while (n > 1 && n % base == 0) n /= base;
  return n == 1;
}

// Groups that hold a copy of the superblock and descriptor table.
bool HasSuperBackup(const Ext2Layout& l, UINT64 group) {
  if (!l.sparse || group <= 1) return true;
  return IsPowerOf(group, 3) || IsPowerOf(group, 5) || IsPowerOf(group, 7);
}

// Groups that certainly hold a copy: sparse_super2 keeps it in the two
// groups the superblock names only.
bool HoldsSuperCopy(const BYTE* s, const Ext2Layout& l, UINT64 group) {
  if ((FsU32(s, 92) & kCompatSparseSuper2) == 0) return HasSuperBackup(l, group);
  return group == 0 || group == FsU32(s, 0x24C) || group == FsU32(s, 0x250);
}

void SetBlocks(CStorageBitmap* bitmap, UINT64 first, UINT64 count) {
  if (first >= bitmap->bitCount) return;
  bitmap->SetRange(static_cast<uint32_t>(first), static_cast<uint32_t>(std::min<UINT64>(count, bitmap->bitCount - first)));
}

UINT64 DescField(const Ext2Layout& l, const BYTE* d, size_t lo, size_t hi) {
  UINT64 v = FsU32(d, lo);
  if (l.descBytes >= 64) v |= static_cast<UINT64>(FsU32(d, hi)) << 32;
  return v;
}

UINT64 DescField16(const Ext2Layout& l, const BYTE* d, size_t lo, size_t hi) {
  UINT64 v = FsU16(d, lo);
  if (l.descBytes >= 64) v |= static_cast<UINT64>(FsU16(d, hi)) << 16;
  return v;
}

// Why a group's descriptor does not match its checksum, or null when it
// matches or the file system keeps none.
const WCHAR* DescriptorProblem(const Ext2Layout& l, const BYTE* d, UINT64 group) {
  if (!l.metadataCsum && !l.gdtCsum) return nullptr;
  BYTE number[4];
  FsPut32(number, 0, static_cast<uint32_t>(group));
  const size_t at = 0x1E, size = static_cast<size_t>(l.descBytes);
  uint16_t want = 0;
  if (l.metadataCsum) {
    uint32_t c = RawCrc32c(l.csumSeed, number, 4);
    c = RawCrc32c(c, d, at);
    const BYTE zero[2] = {0, 0};
    c = RawCrc32c(c, zero, 2);
    c = RawCrc32c(c, d + at + 2, size - at - 2);
    want = static_cast<uint16_t>(c & 0xFFFF);
  } else {
    uint16_t c = Crc16(0xFFFF, l.uuid, 16);
    c = Crc16(c, number, 4);
    c = Crc16(c, d, at);
    want = Crc16(c, d + at + 2, size - at - 2);
  }
  return FsU16(d, at) == want ? nullptr : L"group descriptor does not match its checksum";
}

// Why a group's block bitmap (bytes of the group's blocks) cannot be
// trusted, or null. The checksum covers blocks per group / 8 bytes.
const WCHAR* BitmapProblem(const Ext2Layout& l, const BYTE* d, const BYTE* bits, UINT64 count) {
  if (l.metadataCsum) {
    const uint32_t c = RawCrc32c(l.csumSeed, bits, static_cast<size_t>(l.blocksPerGroup / 8));
    bool same = FsU16(d, 0x18) == (c & 0xFFFF);
    if (l.descBytes >= 64) same = same && FsU16(d, 0x38) == (c >> 16);
    if (!same) return L"block bitmap does not match its checksum";
  }
  // Blocks the bitmap shows free beyond what the descriptor counts would be
  // left out: used blocks whose bits were lost.
  UINT64 set = 0;
  for (UINT64 i = 0; i < count / 8; ++i) set += static_cast<UINT64>(std::popcount(bits[i]));
  for (UINT64 b = count / 8 * 8; b < count; ++b) set += (bits[b >> 3] >> (b & 7)) & 1;
  if (count - set > DescField16(l, d, 0x0C, 0x2C)) return L"block bitmap shows more free blocks than its descriptor";
  return nullptr;
}

// Where a group keeps its metadata, from its descriptor.
struct GroupMetadata {
  UINT64 first, count;  // the group's blocks
  bool superCopy;       // a copy of the superblock and descriptor table first
  UINT64 blockBitmap, inodeBitmap, inodeTable;
};

bool Overlaps(UINT64 at, UINT64 length, UINT64 from, UINT64 count) { return at < from + count && from < at + length; }

// Why a group's metadata cannot lie where its descriptor says, or null:
// outside the file system, or over the superblock and descriptor table.
const WCHAR* PlaceProblem(const Ext2Layout& l, const GroupMetadata& m) {
  if (m.blockBitmap == 0 || m.blockBitmap >= l.blocks) return L"block bitmap outside the file system";
  if (m.inodeBitmap == 0 || m.inodeBitmap >= l.blocks) return L"inode bitmap outside the file system";
  if (m.inodeTable == 0 || m.inodeTable >= l.blocks || l.blocks - m.inodeTable < l.inodeTableBlocks)
    return L"inode table outside the file system";
  const UINT64 tables = 1 + l.gdtBlocks;
  for (UINT64 at : {l.firstDataBlock, m.superCopy ? m.first : l.firstDataBlock}) {
    if (Overlaps(m.blockBitmap, 1, at, tables) || Overlaps(m.inodeBitmap, 1, at, tables) ||
        Overlaps(m.inodeTable, l.inodeTableBlocks, at, tables))
      return L"group metadata over the descriptor table";
  }
  return nullptr;
}

// Why a group's block bitmap (the group's blocks from bit 0) leaves its own
// metadata free, or null: a bitmap block that holds something else.
const WCHAR* OwnMetadataProblem(const Ext2Layout& l, const GroupMetadata& m, const BYTE* bits) {
  const struct {
    UINT64 at, count;
  } extents[] = {{m.first, m.superCopy ? 1 + l.gdtBlocks : 0},
                 {m.blockBitmap, 1},
                 {m.inodeBitmap, 1},
                 {m.inodeTable, l.inodeTableBlocks}};
  for (const auto& e : extents) {
    for (UINT64 b = std::max(e.at, m.first); b < e.at + e.count && b < m.first + m.count; ++b) {
      const UINT64 bit = b - m.first;
      if (((bits[bit >> 3] >> (bit & 7)) & 1) == 0) return L"block bitmap leaves the group's own metadata free";
    }
  }
  return nullptr;
}

// Where the inodes lie and how large they are.
ExtInodeGeometry InodeGeometryOf(const BYTE* s, const Ext2Layout& l) {
  ExtInodeGeometry g;
  g.blockBytes = l.blockBytes;
  g.blocks = l.blocks;
  g.firstDataBlock = l.firstDataBlock;
  g.inodesPerGroup = FsU32(s, 40);
  g.inodeBytes = FsU32(s, 76) >= 1 ? FsU16(s, 88) : 128;
  g.wideAttrBlock = (FsU32(s, 96) & kIncompat64Bit) != 0;
  return g;
}

// Which of a group's inodes may be in use: where a checksum vouches for the
// descriptor, its flags and count of unused inodes say; a descriptor that
// fails its checksum has every inode of its table looked at, its inode
// bitmap not read.
ExtInodeGroup InodeGroupOf(const Ext2Layout& l, const GroupMetadata& m, const BYTE* d, UINT64 perGroup, bool sound) {
  ExtInodeGroup group{m.inodeTable, m.inodeBitmap, perGroup};
  if (!sound) {
    group.inodeBitmap = 0;
    return group;
  }
  if (!l.metadataCsum && !l.gdtCsum) return group;
  if ((FsU16(d, 0x12) & kInodeUninit) != 0) {
    group.usedInodes = 0;
    return group;
  }
  const UINT64 unused = DescField16(l, d, 0x1C, 0x32);
  if (unused <= perGroup) group.usedInodes = perGroup - unused;
  return group;
}
}  // namespace

const WCHAR* Ext2SuperblockProblem(const BYTE* s, UINT64 length) {
  if (FsU16(s, 56) != kMagic) return L"no ext2 magic";
  if (FsU32(s, 24) > 6) return L"block size above 64 KiB";
  if (FsU32(s, 32) == 0) return L"no blocks per group";
  UINT64 blockBytes = 1024ull << FsU32(s, 24);
  if (FsU32(s, 32) > blockBytes * 8) return L"more blocks per group than a bitmap block holds";
  // Values no mke2fs writes: such a superblock is damaged or made up, and a
  // walk of its tiny groups would cost far more than the partition.
  if (FsU32(s, 32) % 8 != 0 || FsU32(s, 32) < kMinBlocksPerGroup) return L"blocks per group that no mke2fs makes";
  if (FsU32(s, 20) != (blockBytes == 1024 ? 1u : 0u)) return L"first data block that no mke2fs makes";
  uint32_t incompat = FsU32(s, 96), roCompat = FsU32(s, 100);
  if ((incompat & kIncompatMetaBg) != 0) return L"meta_bg descriptor layout";
  if ((incompat & kIncompatRecover) != 0) return L"journal not yet replayed";
  if ((incompat & ~kIncompatKnown) != 0) return L"unknown incompatible features";
  if ((roCompat & ~kRoCompatKnown) != 0) return L"unknown read-only compatible features";
  if ((roCompat & kRoCompatMetadataCsum) != 0 && RawCrc32c(~0u, s, 0x3FC) != FsU32(s, 0x3FC))
    return L"superblock does not match its checksum";
  if ((incompat & kIncompat64Bit) != 0) {
    UINT64 d = FsU16(s, 254);
    if (d < 32 || d > 1024 || (d & (d - 1)) != 0) return L"bad group descriptor size";
  }
  if (FsU32(s, 76) >= 1) {
    UINT64 inodeSize = FsU16(s, 88);
    if (inodeSize < 128 || inodeSize > blockBytes || (inodeSize & (inodeSize - 1)) != 0) return L"bad inode size";
  }
  if (FsU32(s, 40) > blockBytes * 8) return L"more inodes per group than a bitmap block holds";
  if (FsU16(s, 206) > blockBytes / 4) return L"more reserved descriptor blocks than mke2fs makes";
  Ext2Layout l = LayoutOf(s);
  if (l.blocks == 0 || l.firstDataBlock >= l.blocks) return L"bad block count";
  if (l.blocks > length / l.blockBytes) return L"blocks beyond the partition";
  if ((l.firstDataBlock + 1) * l.blockBytes + l.groups * l.descBytes > length) return L"descriptors beyond the partition";
  // A group's own superblock copy, descriptors and tables fit in the group.
  if (1 + l.gdtBlocks + 2 + l.inodeTableBlocks > l.blocksPerGroup) return L"group metadata larger than a group";
  // Every group has its inodes: a count of blocks or blocks per group that
  // changed alone gives another number of groups.
  if (FsU32(s, 40) == 0 || FsU32(s, 40) % 8 != 0) return L"inodes per group that no mke2fs makes";
  if (FsU32(s, 0) != l.groups * FsU32(s, 40)) return L"inodes count is not groups x inodes per group";
  return nullptr;
}

UINT64 Ext2FileSystemBytes(const BYTE* s) {
  if (FsU16(s, 56) != kMagic || FsU32(s, 24) > 6 || FsU32(s, 32) == 0) return 0;
  const Ext2Layout l = LayoutOf(s);
  return l.blocks <= (~0ull >> 17) ? l.blocks * l.blockBytes : 0;
}

UINT64 Ext2BackupSuperblockGroup(const BYTE* s) {
  const Ext2Layout l = LayoutOf(s);
  if ((FsU32(s, 92) & kCompatSparseSuper2) == 0) return l.groups > 1 ? 1 : 0;
  const UINT64 group = FsU32(s, 0x24C);
  return group < l.groups ? group : 0;
}

const WCHAR* Ext2BackupSuperblockProblem(const BYTE* s, const BYTE* backup, UINT64 group) {
  if (FsU16(backup, 56) != kMagic) return L"no backup superblock where its group starts";
  if (FsU16(backup, 90) != group) return L"backup superblock of another group";
  // Where the groups lie and how big they are; free counts and times the
  // backups do not keep.
  static constexpr struct {
    size_t at, bytes;
  } kGeometry[] = {{0, 8}, {20, 24}, {76, 4}, {88, 2}, {0x68, 16}, {206, 2}, {254, 2}};
  for (const auto& f : kGeometry)
    if (std::memcmp(s + f.at, backup + f.at, f.bytes) != 0) return L"superblock geometry differs from its backup";
  const bool wide = (FsU32(s, 96) & kIncompat64Bit) != 0;
  if (wide && FsU32(s, 0x150) != FsU32(backup, 0x150)) return L"superblock geometry differs from its backup";
  if (((FsU32(s, 92) ^ FsU32(backup, 92)) & kCompatLayout) != 0 ||
      ((FsU32(s, 96) ^ FsU32(backup, 96)) & kIncompatLayout) != 0 ||
      ((FsU32(s, 100) ^ FsU32(backup, 100)) & kRoCompatLayout) != 0)
    return L"superblock features differ from its backup";
  return nullptr;
}

int CExt2Partition::ProbeFileSystem() {
  if (FsU16(Super(bootSector), 56) != kMagic) return 0;
  SetFileSystemName((FsU32(Super(bootSector), 92) & kCompatJournal) != 0 ? L"EXT3" : L"EXT2");
  return 1;
}

int CExt2Partition::GetUsedBytes(UINT64* bytes) {
  const BYTE* s = Super(bootSector);
  *bytes = Length();
  if (Ext2SuperblockProblem(s, Length()) != nullptr) return 1;
  UINT64 blockBytes = 1024ull << FsU32(s, 24);
  UINT64 freeBlocks = FsU32(s, 12);
  if ((FsU32(s, 96) & kIncompat64Bit) != 0) freeBlocks |= static_cast<UINT64>(FsU32(s, 0x158)) << 32;
  if (freeBlocks <= Length() / blockBytes) *bytes = Length() - freeBlocks * blockBytes;
  return 1;
}

DWORD CExt2Partition::GetUsedBitmap(CStorageBitmap* bitmap, int* sectorsPerBit, int) {
  return BuildWithoutDifference(bitmap, sectorsPerBit);
}

DWORD CExt2Partition::BuildUsedBitmap(CStorageBitmap* bitmap, int* sectorsPerBit, int) {
  *sectorsPerBit = 0;
  const BYTE* s = Super(bootSector);
  DWORD magic = FsU16(s, 56);
  if (magic != kMagic) {
    Log(TRACE_INFO, L"Not EXT2/EXT3 file system, magic is %u", magic);
    return ERROR_UNRECOGNIZED_VOLUME;
  }
  if (const WCHAR* problem = Ext2SuperblockProblem(s, Length())) {
    // A file system that would hold at its own size was cut short by its
    // entry: the disk keeps what lies behind the entry where it can.
    const UINT64 own = Ext2FileSystemBytes(s);
    if (own > Length() && Ext2SuperblockProblem(s, own) == nullptr) fileSystemBytes = own;
    return CopyPartitionWhole(this, problem, bitmap, sectorsPerBit);
  }
  DWORD u = 2u << FsU32(s, 24);
  // Without checksums the superblock vouches for nothing itself: a changed
  // count or size shows against the backup mke2fs wrote with it.
  if (const UINT64 group = Ext2BackupSuperblockGroup(s); group != 0) {
    AlignedBuffer backup(1024);
    if (!backup) return ERROR_NOT_ENOUGH_MEMORY;
    const UINT64 at = (FsU32(s, 20) + group * FsU32(s, 32)) * u;
    DWORD result = ReadSectors(at, backup.get(), 2);
    if (result != ERROR_SUCCESS) return result;
    if (const WCHAR* problem = Ext2BackupSuperblockProblem(s, backup.get(), group))
      return CopyPartitionWhole(this, problem, bitmap, sectorsPerBit);
  }
  allocationUnit = u;
  UINT64 bits = (Length() / 512 + u - 1) / u;
  if (bits > 0xFFFFFFF8ull || !bitmap->Allocate(static_cast<uint32_t>(bits))) return ERROR_NOT_ENOUGH_MEMORY;
  std::wstring unreadable;
  DWORD result = ReadBlockBitmaps(bitmap, &unreadable);
  if (result != ERROR_SUCCESS) return result;
  if (!unreadable.empty()) return CopyPartitionWhole(this, unreadable.c_str(), bitmap, sectorsPerBit);
  *sectorsPerBit = static_cast<int>(u);
  return ERROR_SUCCESS;
}

DWORD CExt2Partition::ReadBlockBitmaps(CStorageBitmap* bitmap, std::wstring* unreadable) {
  const BYTE* s = Super(bootSector);
  Ext2Layout l = LayoutOf(s);
  DWORD u = static_cast<DWORD>(l.blockBytes / 512);
  Log(TRACE_INFO, L"EXT2/EXT3 file system, block size: %u, groups: %u, blocks/group: %u, first data block: %u\n", u,
      static_cast<DWORD>(l.groups), static_cast<DWORD>(l.blocksPerGroup), static_cast<DWORD>(l.firstDataBlock));
  // The table's sectors from the first block after the superblock's.
  const UINT64 tableFirst = (l.firstDataBlock + 1) * u;
  const UINT64 tableSectors = (l.groups * l.descBytes + 511) / 512;
  AlignedBuffer piece(kTablePieceBytes);
  AlignedBuffer block(static_cast<size_t>(l.blockBytes));
  if (!block || !piece) {
    Log(TRACE_CRITICAL, L"Could not allocate %u bytes memory", static_cast<DWORD>(kTablePieceBytes + l.blockBytes));
    return ERROR_NOT_ENOUGH_MEMORY;
  }
  const UINT64 perPiece = kTablePieceBytes / l.descBytes;
  ExtInodeGeometry inodes = InodeGeometryOf(s, l);
  bitmap->SetBit(0);
  for (UINT64 i = 0; i < l.groups; ++i) {
    if (i % perPiece == 0) {
      const UINT64 at = i / perPiece * (kTablePieceBytes / 512);
      const DWORD sectors = static_cast<DWORD>(std::min<UINT64>(kTablePieceBytes / 512, tableSectors - at));
      DWORD result = ReadSectors(tableFirst + at, piece.get(), sectors);
      if (result != ERROR_SUCCESS) {
        Log(TRACE_ERROR, L"Could not read %u bytes for description blocks for ext2/3 file system, error: %u\n",
            sectors * 512, result);
        return result;
      }
    }
    const BYTE* d = piece.get() + i % perPiece * l.descBytes;
    UINT64 first = l.firstDataBlock + i * l.blocksPerGroup;
    UINT64 count = std::min(l.blocksPerGroup, l.blocks - first);
    const GroupMetadata m{first, count, HoldsSuperCopy(s, l, i), DescField(l, d, 0, 0x20), DescField(l, d, 4, 0x24),
                          DescField(l, d, 8, 0x28)};
    if (HasSuperBackup(l, i)) SetBlocks(bitmap, first, 1 + l.gdtBlocks);
    // A group whose descriptor or bitmap cannot be trusted is copied whole:
    // more copied is safe, less is data lost.
    const WCHAR* problem = DescriptorProblem(l, d, i);
    inodes.groups.push_back(InodeGroupOf(l, m, d, FsU32(s, 40), problem == nullptr));
    bool uninit = (FsU16(d, 0x12) & kBlockUninit) != 0;
    // The flag means something only where a checksum vouches for it, and
    // never on the last group, which mke2fs always initializes.
    if (uninit && !l.metadataCsum && !l.gdtCsum) uninit = false;
    if (problem == nullptr && uninit && i + 1 == l.groups) problem = L"last group marked BLOCK_UNINIT";
    if (problem == nullptr && !uninit) problem = PlaceProblem(l, m);
    if (problem == nullptr) {
      // Every group's own metadata is in use wherever it lies; this also
      // covers groups whose bitmap was never written.
      SetBlocks(bitmap, m.blockBitmap, 1);
      SetBlocks(bitmap, m.inodeBitmap, 1);
      if (m.inodeTable != 0 && m.inodeTable < l.blocks)
        SetBlocks(bitmap, m.inodeTable, std::min(l.inodeTableBlocks, l.blocks - m.inodeTable));
      if (uninit) continue;
      DWORD result = ReadSectors(m.blockBitmap * u, block.get(), u);
      if (result != ERROR_SUCCESS) return result;
      problem = BitmapProblem(l, d, block.get(), count);
      if (problem == nullptr) problem = OwnMetadataProblem(l, m, block.get());
    }
    if (problem != nullptr) {
      Log(TRACE_WARNING, L"%s, group %I64u: %s, copy the whole group\n", shortName, i, problem);
      SetBlocks(bitmap, first, count);
      continue;
    }
    if (first < 0xFFFFFFFFull) {
      bitmap->OrBits(static_cast<uint32_t>(first), block.get(), static_cast<uint32_t>(count));
    }
  }
  return AddInodeClaims(inodes, bitmap, unreadable);
}

// The bitmaps checked against what the inodes in use claim: blocks a file
// names are copied whatever its group's bitmap says of them.
DWORD CExt2Partition::AddInodeClaims(const ExtInodeGeometry& inodes, CStorageBitmap* bitmap, std::wstring* unreadable) {
  CStorageBitmap claims;
  if (!claims.Allocate(bitmap->bitCount)) return ERROR_NOT_ENOUGH_MEMORY;
  const ExtReadBytes read = [this](UINT64 offset, BYTE* buffer, DWORD bytes) {
    return ReadSectors(offset / 512, buffer, bytes / 512);
  };
  const DWORD result = MarkExtInodeClaims(inodes, read, &claims, unreadable);
  if (result != ERROR_SUCCESS) return unreadable->empty() ? result : ERROR_SUCCESS;
  UINT64 marked = 0, claimed = 0, unmarked = 0;
  for (uint32_t i = 0; i < bitmap->byteSize; ++i) {
    marked += static_cast<UINT64>(std::popcount(bitmap->bits[i]));
    claimed += static_cast<UINT64>(std::popcount(claims.bits[i]));
    unmarked += static_cast<UINT64>(std::popcount(static_cast<uint8_t>(claims.bits[i] & ~bitmap->bits[i])));
    bitmap->bits[i] |= claims.bits[i];
  }
  if (unmarked != 0)
    Log(TRACE_WARNING,
        L"%s, the block bitmaps mark %I64u blocks in use, the inodes in use claim %I64u, %I64u of them marked free: "
        L"those are copied too\n",
        shortName, marked, claimed, unmarked);
  return ERROR_SUCCESS;
}
