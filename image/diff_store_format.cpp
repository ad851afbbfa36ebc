// Field coding and block checks of the differential store's on-disk layout.
#include "image/diff_store_format.h"

#include "storage/crc32c.h"

// Packs and unpacks the 24-byte meta entries, seals blocks with a CRC, and tests whether a tree
// block can be walked without leaving its bounds. Locations and offsets are split into a low
// 32-bit and a high 16-bit part, so values from 2^48 up would lose their top bits. Encoder and
// decoder must agree on every position.
void DaEncodeMetaEntry(BYTE* entry, const DaMetaEntry& value) {
  DaPut32(entry + 0, DWORD(value.storedLocation));
  DaPut32(entry + 4, DWORD(value.originalOffset));
  DaPut16(entry + 8, WORD(value.storedLocation >> 32));
  DaPut16(entry + 10, WORD(value.originalOffset >> 32));
  DaPut32(entry + 12, value.storedLength);
  DaPut32(entry + 16, value.originalLength);
  DaPut32(entry + 20, value.crc);
}

DaMetaEntry DaDecodeMetaEntry(const BYTE* entry) {
  DaMetaEntry v;
  v.storedLocation = UINT64(DaGet32(entry)) | UINT64(DaGet16(entry + 8)) << 32;
  v.originalOffset = UINT64(DaGet32(entry + 4)) | UINT64(DaGet16(entry + 10)) << 32;
  v.storedLength = DaGet32(entry + 12);
  v.originalLength = DaGet32(entry + 16);
  v.crc = DaGet32(entry + 20);
  return v;
}

// Skipping the stored field gives the same sum before and after sealing, so sealing and checking
// can share it.
DWORD DaBlockCrc(const BYTE* block, size_t size, size_t crcOffset) {
  static const BYTE zero[4] = {0, 0, 0, 0};
  uint32_t crc = Crc32c(block, crcOffset);
  crc = Crc32cExtend(crc, zero, 4);
  return Crc32cExtend(crc, block + crcOffset + 4, size - crcOffset - 4);
}

// Must be the last change to a block before it is written.
void DaSealBlock(BYTE* block, size_t size, size_t crcOffset) {
  DaPut32(block + crcOffset, DaBlockCrc(block, size, crcOffset));
}

bool DaBlockCrcMatches(const BYTE* block, size_t size, size_t crcOffset) {
  return DaGet32(block + crcOffset) == DaBlockCrc(block, size, crcOffset);
}

// Offsets count from the end of the header, and the last entry's payload lies lowest. In a
// 4096-byte leaf with payloads of 16 and 144 bytes, that is 3872, less 64 for two entries: 3808
// free.
DWORD DaLeafFreeSpace(const BYTE* block, DWORD blockSize) {
  const DWORD count = DaTreeCount(block);
  const DWORD area = blockSize - DA_TREE_HEADER;
  if (count == 0) return area;
  const DWORD lowest = DaItemPayloadOffset(block, count - 1);
  return lowest - count * DA_ENTRY_SIZE;
}

bool DaTreeBlockSound(const BYTE* block, DWORD blockSize, UINT64 location) {
  // Catches an intact block that belongs at another place.
  if (DaGet64(block + datree::OWN_LOCATION) != location) return false;
  const DWORD count = DaTreeCount(block);
  const DWORD level = DaTreeLevel(block);
  if (level >= DWORD(DA_MAX_LEVELS)) return false;
  // Bounds the loops below: a 4096-byte block has room for 126 entries.
  if (count > DaMaxEntries(blockSize)) return false;
  const DWORD area = blockSize - DA_TREE_HEADER;
  if (level == 0) {
    DWORD end = area;
    for (DWORD i = 0; i < count; ++i) {
      const DWORD offset = DaItemPayloadOffset(block, i);
      const DWORD size = DaItemPayloadSize(block, i);
      // Payloads are packed downward in entry order, above the entry array.
      if (size > end || offset != end - size) return false;
      if (offset < count * DA_ENTRY_SIZE) return false;
      end = offset;
    }
  } else {
    if (count == 0) return false;
    for (DWORD i = 0; i < count; ++i) {
      const UINT64 child = DaChildLocation(block, i);
      // A child equal to its parent would make a descent circle.
      if (child % blockSize != 0 || child == location) return false;
    }
  }
  for (DWORD i = 1; i < count; ++i)
    if (DaCompareKeys(DaEntryKey(block, i - 1), DaEntryKey(block, i)) >= 0) return false;
  return true;
}
