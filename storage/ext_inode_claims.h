// The blocks that an ext2/3/4 file system's inodes in use claim, read from
// the inode tables themselves: block maps (direct and indirect blocks),
// extent trees, extended-attribute blocks. The block bitmaps are checked
// against them, so a bitmap that calls a file's blocks free, or a group
// flagged as never used that holds data, does not lose the file.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/types.h"
#include "storage/storage_bitmap.h"

// One group's inodes, as its descriptor places them.
struct ExtInodeGroup {
  UINT64 inodeTable = 0;   // first block of the table
  UINT64 inodeBitmap = 0;  // 0: no bitmap to read (every inode of the used part is looked at)
  UINT64 usedInodes = 0;   // inodes from the table's start that may be in use
};

struct ExtInodeGeometry {
  UINT64 blockBytes = 0;
  UINT64 blocks = 0;  // blocks of the file system; a block named at or past it is damage
  UINT64 firstDataBlock = 0;
  UINT64 inodesPerGroup = 0;
  UINT64 inodeBytes = 0;
  bool wideAttrBlock = false;  // 64bit: the attribute block number has high bits
  std::vector<ExtInodeGroup> groups;
};

// Reads `bytes` bytes at byte `offset` of the file system into a buffer
// aligned for raw reads.
using ExtReadBytes = std::function<DWORD(UINT64 offset, BYTE* buffer, DWORD bytes)>;

// Sets in `claims` (one bit per block from block 0, already allocated) every
// block the inodes in use name, the index and indirect blocks with them.
// 0 when every structure read holds; otherwise `problem` says what could not
// be read (a read error, a tree or map that names blocks outside the file
// system) and the result is nonzero: the caller then trusts no bitmap. A
// stopped job gives its error without a problem.
DWORD MarkExtInodeClaims(const ExtInodeGeometry& g, const ExtReadBytes& read, CStorageBitmap* claims,
                         std::wstring* problem);
