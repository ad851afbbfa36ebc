// On-disk layout of the differential store inside a ".hdi" file: block sizes,
// status codes, item keys, the little-endian field accessors of super block,
// tree blocks, diff meta blocks, and the checks a block passes when read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "platform/types.h"

// Status codes of the store.
constexpr DWORD DA_KEY_NOT_FOUND = 0x60FF0000;
constexpr DWORD DA_PATH_CHANGED = 0x60FF0001;
constexpr DWORD DA_NOT_POSSIBLE = 0x60FF0002;
constexpr DWORD DA_END_OF_TREE = 0x60FF0003;
constexpr DWORD DA_BAD_SUPER = 0xA0FF0064;
constexpr DWORD DA_CRC_MISMATCH = 0xA0FF0067;
constexpr DWORD DA_NO_SPACE = 0xA0FF00C8;
constexpr DWORD DA_ITEM_EXISTS = 0xA0FF00CB;
constexpr DWORD DA_EXTENT_NOT_FOUND = 0xA0FF00CD;
constexpr DWORD DA_NO_MEMORY = 0xC000009A;
constexpr DWORD DA_SHORT_IO = 0xC0000011;
constexpr DWORD DA_INVALID_PARAMETER = 0xC000000D;
constexpr DWORD DA_NO_SUCH_STREAM = 0xC000000F;
constexpr DWORD DA_READ_ONLY = 0xC0000022;
constexpr DWORD DA_ITEM_NOT_FOUND = 0xC0000225;
constexpr DWORD DA_NOT_SUPPORTED = 0xC00000BB;

constexpr UINT64 DA_STORE_FILE_OFFSET = 0x10000;
constexpr DWORD DA_BLOCK_SIZE = 4096;
constexpr DWORD DA_SUPER_SIZE = 4096;
constexpr DWORD DA_VERSION = 3;
constexpr DWORD DA_TREE_HEADER = 64;
constexpr DWORD DA_ENTRY_SIZE = 32;
constexpr int DA_MAX_LEVELS = 8;
constexpr DWORD DA_META_SIZE = 0x10000;
constexpr DWORD DA_META_HEADER = 16;
constexpr DWORD DA_META_ENTRY_SIZE = 24;
constexpr DWORD DA_META_CAPACITY = (DA_META_SIZE - DA_META_HEADER) / DA_META_ENTRY_SIZE;  // 2730
constexpr DWORD DA_STREAM_ATTR_SIZE = 144;
constexpr DWORD DA_STREAM_NAME_CHARS = 64;
constexpr UINT64 DA_FIRST_STREAM_ID = 256;
constexpr UINT64 DA_MAX_48BIT = (UINT64{1} << 48);

// Store flags.
constexpr UINT64 DA_FLAG_SPACE_MAP = 1;
constexpr UINT64 DA_FLAG_COMPRESS = 2;
constexpr UINT64 DA_FLAG_ENCRYPT = 4;
constexpr UINT64 DA_FLAG_CHECKSUM = 8;

// Open flags.
constexpr UINT64 DA_OPEN_WRITABLE = 0x10;
constexpr UINT64 DA_OPEN_SAVE_META = 0x10000;

// Object ids of the fixed trees.
constexpr UINT64 DA_ROOT_TREE_ID = 1;
constexpr UINT64 DA_EXTENT_TREE_ID = 2;
constexpr UINT64 DA_BITMAP_TREE_ID = 3;
constexpr UINT64 DA_STREAM_TREE_ID = 4;

// Item types: four ASCII characters in reading order.
constexpr UINT64 DaType(const char (&text)[5]) {
  return UINT64(uint8_t(text[0])) | UINT64(uint8_t(text[1])) << 8 | UINT64(uint8_t(text[2])) << 16 |
         UINT64(uint8_t(text[3])) << 24;
}
constexpr UINT64 DA_TYPE_ROOT = DaType("RoOt");
constexpr UINT64 DA_TYPE_EXTENT = DaType("ExTt");
constexpr UINT64 DA_TYPE_STREAM = DaType("StRm");
constexpr UINT64 DA_TYPE_ATTR = DaType("AtTr");

struct DaKey {
  UINT64 objectId;
  UINT64 type;
  UINT64 offset;
};

// Object id, then the type's low 32 bits, then key offset, all unsigned.
inline int DaCompareKeys(const DaKey& a, const DaKey& b) {
  if (a.objectId != b.objectId) return a.objectId < b.objectId ? -1 : 1;
  const uint32_t ta = uint32_t(a.type), tb = uint32_t(b.type);
  if (ta != tb) return ta < tb ? -1 : 1;
  if (a.offset != b.offset) return a.offset < b.offset ? -1 : 1;
  return 0;
}

inline UINT64 DaGet64(const BYTE* p) { UINT64 v; std::memcpy(&v, p, 8); return v; }
inline DWORD DaGet32(const BYTE* p) { DWORD v; std::memcpy(&v, p, 4); return v; }
inline WORD DaGet16(const BYTE* p) { WORD v; std::memcpy(&v, p, 2); return v; }
inline void DaPut64(BYTE* p, UINT64 v) { std::memcpy(p, &v, 8); }
inline void DaPut32(BYTE* p, DWORD v) { std::memcpy(p, &v, 4); }
inline void DaPut16(BYTE* p, WORD v) { std::memcpy(p, &v, 2); }

inline UINT64 DaRoundUp(UINT64 value, UINT64 unit) { return (value + unit - 1) / unit * unit; }

// Super block fields.
namespace dasuper {
constexpr size_t OWN_LOCATION = 16, FLAGS = 24, CRC = 32, MAGIC = 40, VERSION = 48, SUPER_SIZE = 52,
                 BLOCK_SIZE = 56, FILE_OFFSET = 60, DATA_LENGTH = 64, ROOT_LOCATION = 72,
                 COMPRESSION = 80, ALGORITHM = 84, KEY_DIGEST = 88;
}
constexpr char DA_MAGIC[8] = {'H', 'B', 'X', '-', 'M', 'A', 'G', '+'};

// Tree block fields.
namespace datree {
constexpr size_t OWN_LOCATION = 16, CRC = 32, OWNER = 40, COUNT = 48, LEVEL = 52;
}

// Diff meta block fields.
namespace dameta {
constexpr size_t OWN_LOCATION = 0, CAPACITY = 8, COUNT = 10, CRC = 12;
}

// One diff meta entry, decoded.
struct DaMetaEntry {
  UINT64 storedLocation;
  UINT64 originalOffset;
  DWORD storedLength;
  DWORD originalLength;
  DWORD crc;
};

void DaEncodeMetaEntry(BYTE* entry, const DaMetaEntry& value);
DaMetaEntry DaDecodeMetaEntry(const BYTE* entry);

// The CRC-32C of a block with its 32-bit CRC field at crcOffset summed as zero.
DWORD DaBlockCrc(const BYTE* block, size_t size, size_t crcOffset);
void DaSealBlock(BYTE* block, size_t size, size_t crcOffset);
bool DaBlockCrcMatches(const BYTE* block, size_t size, size_t crcOffset);

// Tree block accessors.
inline DWORD DaTreeCount(const BYTE* b) { return DaGet32(b + datree::COUNT); }
inline DWORD DaTreeLevel(const BYTE* b) { return DaGet32(b + datree::LEVEL); }
inline BYTE* DaEntry(BYTE* b, DWORD i) { return b + DA_TREE_HEADER + size_t(i) * DA_ENTRY_SIZE; }
inline const BYTE* DaEntry(const BYTE* b, DWORD i) { return b + DA_TREE_HEADER + size_t(i) * DA_ENTRY_SIZE; }
inline DaKey DaEntryKey(const BYTE* b, DWORD i) {
  const BYTE* e = DaEntry(b, i);
  return DaKey{DaGet64(e), DaGet64(e + 8), DaGet64(e + 16)};
}
inline void DaSetEntryKey(BYTE* b, DWORD i, const DaKey& k) {
  BYTE* e = DaEntry(b, i);
  DaPut64(e, k.objectId);
  DaPut64(e + 8, k.type);
  DaPut64(e + 16, k.offset);
}
inline DWORD DaItemPayloadOffset(const BYTE* b, DWORD i) { return DaGet32(DaEntry(b, i) + 24); }
inline DWORD DaItemPayloadSize(const BYTE* b, DWORD i) { return DaGet32(DaEntry(b, i) + 28); }
inline UINT64 DaChildLocation(const BYTE* b, DWORD i) { return DaGet64(DaEntry(b, i) + 24); }
inline BYTE* DaItemPayload(BYTE* b, DWORD i) { return b + DA_TREE_HEADER + DaItemPayloadOffset(b, i); }

// Entries a node block holds; leaves are limited by their payload bytes.
constexpr DWORD DaMaxEntries(DWORD blockSize) { return (blockSize - DA_TREE_HEADER) / DA_ENTRY_SIZE; }
// Bytes of a leaf that neither entries nor payloads use.
DWORD DaLeafFreeSpace(const BYTE* block, DWORD blockSize);

// Checks every count, level, payload offset and size and the key order of a
// tree block read from the file (its CRC is checked by the caller).
bool DaTreeBlockSound(const BYTE* block, DWORD blockSize, UINT64 location);
