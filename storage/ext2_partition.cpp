// ext2/3/4 used blocks from the group descriptors and block bitmaps.
#include "storage/ext2_partition.h"

#include <memory>
#include <new>
#include <vector>

#include "platform/errors.h"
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
constexpr uint16_t kBlockUninit = 0x2;

const BYTE* Super(const BYTE* bootSector) { return bootSector + 1024; }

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

void SetBlocks(CStorageBitmap* bitmap, UINT64 first, UINT64 count) {
  for (UINT64 b = first; b < first + count && b < bitmap->bitCount; ++b) bitmap->SetBit(static_cast<uint32_t>(b));
}

UINT64 DescField(const Ext2Layout& l, const BYTE* d, size_t lo, size_t hi) {
  UINT64 v = FsU32(d, lo);
  if (l.descBytes >= 64) v |= static_cast<UINT64>(FsU32(d, hi)) << 32;
  return v;
}
}  // namespace

const WCHAR* Ext2SuperblockProblem(const BYTE* s, UINT64 length) {
  if (FsU16(s, 56) != kMagic) return L"no ext2 magic";
  if (FsU32(s, 24) > 6) return L"block size above 64 KiB";
  if (FsU32(s, 32) == 0) return L"no blocks per group";
  UINT64 blockBytes = 1024ull << FsU32(s, 24);
  if (FsU32(s, 32) > blockBytes * 8) return L"more blocks per group than a bitmap block holds";
  uint32_t incompat = FsU32(s, 96), roCompat = FsU32(s, 100);
  if ((incompat & kIncompatMetaBg) != 0) return L"meta_bg descriptor layout";
  if ((incompat & kIncompatRecover) != 0) return L"journal not yet replayed";
  if ((incompat & ~kIncompatKnown) != 0) return L"unknown incompatible features";
  if ((roCompat & ~kRoCompatKnown) != 0) return L"unknown read-only compatible features";
  if ((incompat & kIncompat64Bit) != 0) {
    UINT64 d = FsU16(s, 254);
    if (d < 32 || d > 1024 || (d & (d - 1)) != 0) return L"bad group descriptor size";
  }
  Ext2Layout l = LayoutOf(s);
  if (l.blocks == 0 || l.firstDataBlock >= l.blocks) return L"bad block count";
  if (l.blocks > length / l.blockBytes) return L"blocks beyond the partition";
  if ((l.firstDataBlock + 1) * l.blockBytes + l.groups * l.descBytes > length) return L"descriptors beyond the partition";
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
    return CopyPartitionWhole(this, problem, bitmap, sectorsPerBit);
  }
  DWORD u = 2u << FsU32(s, 24);
  allocationUnit = u;
  UINT64 bits = (Length() / 512 + u - 1) / u;
  if (bits > 0xFFFFFFF8ull || !bitmap->Allocate(static_cast<uint32_t>(bits))) return ERROR_NOT_ENOUGH_MEMORY;
  DWORD result = ReadBlockBitmaps(bitmap);
  if (result != ERROR_SUCCESS) return result;
  *sectorsPerBit = static_cast<int>(u);
  return ERROR_SUCCESS;
}

DWORD CExt2Partition::ReadBlockBitmaps(CStorageBitmap* bitmap) {
  const BYTE* s = Super(bootSector);
  Ext2Layout l = LayoutOf(s);
  DWORD u = static_cast<DWORD>(l.blockBytes / 512);
  Log(TRACE_INFO, L"EXT2/EXT3 file system, block size: %u, groups: %u, blocks/group: %u, first data block: %u\n", u,
      static_cast<DWORD>(l.groups), static_cast<DWORD>(l.blocksPerGroup), static_cast<DWORD>(l.firstDataBlock));
  UINT64 tableBlocks = (l.groups * l.descBytes + l.blockBytes - 1) / l.blockBytes;
  UINT64 tableBytes = tableBlocks * l.blockBytes;
  if (tableBytes > 0xFFFFFFFFull) return ERROR_INVALID_DATA;
  AlignedBuffer table(static_cast<size_t>(tableBytes));
  AlignedBuffer block(static_cast<size_t>(l.blockBytes));
  if (!block || !table) {
    Log(TRACE_CRITICAL, L"Could not allocate %u bytes memory", static_cast<DWORD>(tableBytes));
    return ERROR_NOT_ENOUGH_MEMORY;
  }
  DWORD result = ReadSectors((l.firstDataBlock + 1) * u, table.get(), static_cast<DWORD>(tableBlocks * u));
  if (result != ERROR_SUCCESS) {
    Log(TRACE_ERROR, L"Could not read %u bytes for description blocks for ext2/3 file system, error: %u\n",
        static_cast<DWORD>(tableBytes), result);
    return result;
  }
  bitmap->SetBit(0);
  for (UINT64 i = 0; i < l.groups; ++i) {
    const BYTE* d = table.get() + i * l.descBytes;
    UINT64 first = l.firstDataBlock + i * l.blocksPerGroup;
    UINT64 count = l.blocksPerGroup;
    if (first + count > l.blocks) count = l.blocks - first;
    UINT64 blockBitmap = DescField(l, d, 0, 0x20);
    UINT64 inodeBitmap = DescField(l, d, 4, 0x24);
    UINT64 inodeTable = DescField(l, d, 8, 0x28);
    // Every group's own metadata is in use wherever it lies; this also
    // covers groups whose bitmap was never written.
    SetBlocks(bitmap, blockBitmap, 1);
    SetBlocks(bitmap, inodeBitmap, 1);
    if (inodeTable != 0 && inodeTable < l.blocks) {
      UINT64 n = l.inodeTableBlocks;
      if (n > l.blocks - inodeTable) n = l.blocks - inodeTable;
      SetBlocks(bitmap, inodeTable, n);
    }
    if (HasSuperBackup(l, i)) SetBlocks(bitmap, first, 1 + l.gdtBlocks);
    if ((FsU16(d, 0x12) & kBlockUninit) != 0 || blockBitmap == 0) continue;
    if (blockBitmap >= l.blocks) return ERROR_INVALID_DATA;
    result = ReadSectors(blockBitmap * u, block.get(), u);
    if (result != ERROR_SUCCESS) return result;
    if (first < 0xFFFFFFFFull) {
      bitmap->OrBits(static_cast<uint32_t>(first), block.get(), static_cast<uint32_t>(count));
    }
  }
  return ERROR_SUCCESS;
}
