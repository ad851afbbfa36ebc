// The blocks the inodes in use claim, read in one pass over the used part of
// each inode table. Every number read is checked against the file system
// before it places a read or a bit.
#include "storage/ext_inode_claims.h"

#include <algorithm>

#include "platform/errors.h"
#include "platform/format.h"
#include "storage/fs_probe.h"

namespace {

// Large reads keep the pass cheap: the tables are contiguous, often for
// many groups together.
constexpr DWORD kTablePieceBytes = 1u << 20;
constexpr uint16_t kExtentMagic = 0xF30A;
constexpr UINT64 kMaxExtentDepth = 5;
constexpr uint32_t kExtentsFlag = 0x80000;
constexpr uint32_t kInlineDataFlag = 0x10000000;
constexpr uint16_t kTypeMask = 0xF000, kRegular = 0x8000, kDirectory = 0x4000, kSymlink = 0xA000;
constexpr UINT64 kBlockSlots = 15, kDirectSlots = 12;
constexpr UINT64 kBadBlocksInode = 1;
// An uninitialized extent's length carries this bias.
constexpr UINT64 kInitMaxLength = 32768;

class Scan {
 public:
  Scan(const ExtInodeGeometry& g, const ExtReadBytes& read, CStorageBitmap* claims, std::wstring* problem)
      : g_(g), read_(read), claims_(claims), problem_(problem), block_(static_cast<size_t>(g.blockBytes) * (kMaxExtentDepth + 2)) {}

  DWORD Run() {
    AlignedBuffer table(kTablePieceBytes), bitmap(static_cast<size_t>(g_.blockBytes));
    if (!table || !bitmap || !block_) return ERROR_NOT_ENOUGH_MEMORY;
    const UINT64 perPiece = kTablePieceBytes / g_.inodeBytes;
    for (size_t group = 0; group < g_.groups.size(); ++group) {
      const ExtInodeGroup& e = g_.groups[group];
      const UINT64 used = std::min(e.usedInodes, g_.inodesPerGroup);
      if (used == 0) continue;
      if (e.inodeBitmap != 0) {
        if (e.inodeBitmap >= g_.blocks) return Fail(FormatString(L"inode bitmap of group %I64u outside the file system", static_cast<UINT64>(group)));
        if (DWORD rc = Read(e.inodeBitmap, bitmap.get(), 1, L"an inode bitmap"); rc != ERROR_SUCCESS) return rc;
      }
      const UINT64 tableBlocks = (g_.inodesPerGroup * g_.inodeBytes + g_.blockBytes - 1) / g_.blockBytes;
      if (e.inodeTable == 0 || e.inodeTable >= g_.blocks || g_.blocks - e.inodeTable < tableBlocks)
        return Fail(FormatString(L"inode table of group %I64u outside the file system", static_cast<UINT64>(group)));
      for (UINT64 first = 0; first < used; first += perPiece) {
        const UINT64 count = std::min(perPiece, used - first);
        // Whole blocks, which the table always holds, read on any sector size.
        const UINT64 bytes = (count * g_.inodeBytes + g_.blockBytes - 1) / g_.blockBytes * g_.blockBytes;
        const UINT64 at = e.inodeTable * g_.blockBytes + first * g_.inodeBytes;
        if (DWORD rc = read_(at, table.get(), static_cast<DWORD>(bytes)); rc != ERROR_SUCCESS) {
          if (rc == ERROR_OPERATION_ABORTED) return rc;
          return Fail(FormatString(L"inode table of group %I64u could not be read(%u)", static_cast<UINT64>(group), rc));
        }
        for (UINT64 k = 0; k < count; ++k) {
          const UINT64 index = first + k;
          const bool marked = e.inodeBitmap != 0 && ((bitmap.get()[index >> 3] >> (index & 7)) & 1) != 0;
          const UINT64 number = group * g_.inodesPerGroup + index + 1;
          if (DWORD rc = Inode(number, table.get() + k * g_.inodeBytes, marked); rc != ERROR_SUCCESS) return rc;
        }
      }
    }
    return ERROR_SUCCESS;
  }

 private:
  DWORD Fail(const std::wstring& why) {
    *problem_ = why;
    return ERROR_INVALID_DATA;
  }

  bool InFileSystem(UINT64 block, UINT64 count = 1) const {
    return block != 0 && block < g_.blocks && count <= g_.blocks - block;
  }

  void Claim(UINT64 block, UINT64 count) {
    if (block >= claims_->bitCount) return;
    claims_->SetRange(static_cast<uint32_t>(block),
                      static_cast<uint32_t>(std::min<UINT64>(count, claims_->bitCount - block)));
  }

  // Reads index or map block `block` into `into`; a read that failed is a
  // structure that cannot be read.
  DWORD Read(UINT64 block, BYTE* into, UINT64 blocks, const WCHAR* what) {
    // Each index block is read once in a sound tree; more reads than the
    // file system has blocks means blocks that name each other.
    reads_ += blocks;
    if (reads_ > g_.blocks + g_.groups.size()) return Fail(L"block maps that name each other");
    const DWORD rc = read_(block * g_.blockBytes, into, static_cast<DWORD>(blocks * g_.blockBytes));
    if (rc == ERROR_SUCCESS || rc == ERROR_OPERATION_ABORTED) return rc;
    return Fail(FormatString(L"%s at block %I64u could not be read(%u)", what, block, rc));
  }

  DWORD Inode(UINT64 number, const BYTE* inode, bool marked) {
    if (number == kBadBlocksInode) return ERROR_SUCCESS;  // its blocks are the ones not to read
    const uint16_t mode = FsU16(inode, 0);
    // An inode the bitmap calls free is still looked at when it is plainly
    // live (linked, not deleted): a lost bitmap bit must not lose it.
    const bool live = FsU16(inode, 0x1A) != 0 && FsU32(inode, 0x14) == 0;
    if (mode == 0 || !(marked || live)) return ERROR_SUCCESS;
    UINT64 attr = FsU32(inode, 0x68);
    if (g_.wideAttrBlock) attr |= static_cast<UINT64>(FsU16(inode, 0x76)) << 32;
    if (attr != 0) {
      if (!InFileSystem(attr)) return Fail(FormatString(L"inode %I64u's attribute block outside the file system", number));
      Claim(attr, 1);
    }
    const uint16_t type = mode & kTypeMask;
    if (type != kRegular && type != kDirectory && type != kSymlink) return ERROR_SUCCESS;  // devices, pipes, sockets
    const uint32_t flags = FsU32(inode, 0x20);
    if ((flags & kInlineDataFlag) != 0) return ERROR_SUCCESS;
    const UINT64 size = FsU32(inode, 4) | static_cast<UINT64>(FsU32(inode, 0x6C)) << 32;
    // A fast symlink keeps its target where the block map would be.
    if (type == kSymlink && size < kBlockSlots * 4) return ERROR_SUCCESS;
    const BYTE* map = inode + 0x28;
    current_ = number;
    if ((flags & kExtentsFlag) != 0) return ExtentNode(map, 4, kMaxExtentDepth + 1, 0);
    for (UINT64 i = 0; i < kBlockSlots; ++i) {
      const UINT64 b = FsU32(map, i * 4);
      if (b == 0) continue;
      if (!InFileSystem(b)) return Fail(FormatString(L"inode %I64u's block map names a block outside the file system", number));
      Claim(b, 1);
      if (i >= kDirectSlots) {
        if (DWORD rc = MapBlock(b, i - kDirectSlots + 1, 0); rc != ERROR_SUCCESS) return rc;
      }
    }
    return ERROR_SUCCESS;
  }

  // An indirect block of `level` (1: it lists data blocks).
  DWORD MapBlock(UINT64 block, UINT64 level, UINT64 nesting) {
    BYTE* into = block_.get() + nesting * g_.blockBytes;
    if (DWORD rc = Read(block, into, 1, L"an indirect block"); rc != ERROR_SUCCESS) return rc;
    for (UINT64 i = 0; i < g_.blockBytes / 4; ++i) {
      const UINT64 b = FsU32(into, i * 4);
      if (b == 0) continue;
      if (!InFileSystem(b))
        return Fail(FormatString(L"inode %I64u's indirect block %I64u names a block outside the file system", current_, block));
      Claim(b, 1);
      if (level > 1) {
        if (DWORD rc = MapBlock(b, level - 1, nesting + 1); rc != ERROR_SUCCESS) return rc;
      }
    }
    return ERROR_SUCCESS;
  }

  // An extent tree node of `capacity` entries; `depth` is what its parent
  // says it must be (above kMaxExtentDepth for the root, which says its own).
  DWORD ExtentNode(const BYTE* node, UINT64 capacity, UINT64 depth, UINT64 nesting) {
    const UINT64 entries = FsU16(node, 2), most = FsU16(node, 4), own = FsU16(node, 6);
    if (FsU16(node, 0) != kExtentMagic || entries > most || most > capacity || own > kMaxExtentDepth ||
        (depth <= kMaxExtentDepth && own != depth))
      return Fail(FormatString(L"inode %I64u's extent tree does not hold", current_));
    for (UINT64 i = 0; i < entries; ++i) {
      const BYTE* e = node + 12 + i * 12;
      if (own == 0) {
        UINT64 length = FsU16(e, 4);
        if (length > kInitMaxLength) length -= kInitMaxLength;
        const UINT64 start = FsU32(e, 8) | static_cast<UINT64>(FsU16(e, 6)) << 32;
        if (length == 0) continue;
        if (!InFileSystem(start, length))
          return Fail(FormatString(L"inode %I64u's extent names blocks outside the file system", current_));
        Claim(start, length);
        continue;
      }
      const UINT64 leaf = FsU32(e, 4) | static_cast<UINT64>(FsU16(e, 8)) << 32;
      if (!InFileSystem(leaf))
        return Fail(FormatString(L"inode %I64u's extent index names a block outside the file system", current_));
      Claim(leaf, 1);
      if (nesting >= kMaxExtentDepth) return Fail(FormatString(L"inode %I64u's extent tree does not hold", current_));
      BYTE* into = block_.get() + nesting * g_.blockBytes;
      if (DWORD rc = Read(leaf, into, 1, L"an extent block"); rc != ERROR_SUCCESS) return rc;
      if (DWORD rc = ExtentNode(into, (g_.blockBytes - 12) / 12, own - 1, nesting + 1); rc != ERROR_SUCCESS) return rc;
    }
    return ERROR_SUCCESS;
  }

  const ExtInodeGeometry& g_;
  const ExtReadBytes& read_;
  CStorageBitmap* claims_;
  std::wstring* problem_;
  AlignedBuffer block_;  // one block per level of a walk
  UINT64 reads_ = 0;
  UINT64 current_ = 0;  // the inode being walked, for the words of a problem
};

}  // namespace

DWORD MarkExtInodeClaims(const ExtInodeGeometry& g, const ExtReadBytes& read, CStorageBitmap* claims,
                         std::wstring* problem) {
  problem->clear();
  if (g.blockBytes < 1024 || g.inodeBytes < 128 || g.inodesPerGroup == 0 || g.inodeBytes > kTablePieceBytes)
    return *problem = L"inode geometry that does not hold", ERROR_INVALID_DATA;
  return Scan(g, read, claims, problem).Run();
}
