// On-disk records of the full image file (".hpi"): header, meta table and its
// items, block allocation table and chunk meta entries, with the checks that
// every reader runs before a field read from a file sizes anything.
#pragma once

#include <cstddef>

#include "platform/types.h"

constexpr UINT64 HbxMagic(const char (&text)[9]) {
  UINT64 value = 0;
  for (int i = 7; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(text[i]);
  return value;
}

constexpr UINT64 HBX_IMAGE_MAGIC = HbxMagic("hbximage");
constexpr UINT64 HBX_META_MAGIC = HbxMagic("metadata");
constexpr DWORD HBX_IMAGE_VERSION = 2;
constexpr DWORD HBX_HEADER_SIZE = 4096;
constexpr DWORD HBX_HEAD_REGION_SIZE = 0x10000;
constexpr DWORD HBX_META_TABLE_OFFSET = 0x8000;
constexpr DWORD HBX_META_TABLE_SIZE = 0x8000;
constexpr DWORD HBX_META_DATA_OFFSET = 4096;  // item data begins here in the table
constexpr DWORD HBX_META_MAX_ITEMS = (HBX_META_DATA_OFFSET - 32) / 32;
constexpr DWORD HBX_ALLOC_UNIT = 4096;
constexpr DWORD HBX_BLOCK_SIZE = 0x100000;
constexpr DWORD HBX_CHUNK_META_SIZE = 0x10000;
constexpr DWORD HBX_CHUNK_META_ENTRIES = HBX_CHUNK_META_SIZE / 16;
constexpr UINT64 HBX_BAT_OFFSET = 0x10000;
constexpr DWORD HBX_IMAGE_TYPE_FULL = 0x10000;
constexpr DWORD HBX_IMAGE_TYPE_DIFF = 0x20000;
constexpr UINT64 HBX_FLAG_FINALIZED = 1;
// Largest allocation table a reader accepts (a 256 TiB source).
constexpr DWORD HBX_MAX_BAT_SIZE = 0x8000000;

// Our own result codes for image files.
constexpr DWORD HBX_ERROR_FAILURE = 0x70000000;
constexpr DWORD HBX_ERROR_USER_ABORT = 0x70000001;
constexpr DWORD HBX_ERROR_INVALID_FORMAT = 0x70000002;
constexpr DWORD HBX_ERROR_VERSION = 0x70000003;
constexpr DWORD HBX_ERROR_BAT_CRC = 0x70000006;
constexpr DWORD HBX_ERROR_CHUNK_META = 0x70000007;
constexpr DWORD HBX_ERROR_NO_DATA = 0x7000000B;
constexpr DWORD HBX_ERROR_BEYOND_END = 0x7000000D;
constexpr DWORD HBX_ERROR_COMPRESSION = 0x7000000E;

struct HBX_IMAGE_HEADER {
  UINT64 Magic;
  DWORD Version;
  DWORD HeaderSize;
  DWORD Crc;
  DWORD ImageType;  // bits 0-15 kind, bit 16 full, bit 17 differential
  UINT64 Flags;     // bit 0 finalized
  GUID ImageId;
  DWORD EncryptAlgorithm;
  DWORD CompressionId;
  UINT64 CreationTime;
  UINT64 ModificationTime;
  UINT64 BackupTime;
  UINT64 SourceSize;
  DWORD TracksPerCylinder;
  DWORD SectorsPerTrack;
  DWORD BytesPerSector;
  DWORD AllocUnit;
  DWORD BlockSize;
  DWORD ChunkMetaSize;
  UINT64 MetaTableOffset;
  DWORD MetaTableSize;
  DWORD Reserved1;
  UINT64 BatOffset;
  DWORD BatSize;
  DWORD BatCrc;
  UINT64 DataAreaOffset;
  UINT64 DataLength;
  UINT64 StoredSourceBytes;
  BYTE KeyDigest[20];
  BYTE Reserved2[3908];
};
static_assert(sizeof(HBX_IMAGE_HEADER) == 4096);
static_assert(offsetof(HBX_IMAGE_HEADER, ImageId) == 32);
static_assert(offsetof(HBX_IMAGE_HEADER, SourceSize) == 80);
static_assert(offsetof(HBX_IMAGE_HEADER, MetaTableOffset) == 112);
static_assert(offsetof(HBX_IMAGE_HEADER, BatOffset) == 128);
static_assert(offsetof(HBX_IMAGE_HEADER, DataAreaOffset) == 144);
static_assert(offsetof(HBX_IMAGE_HEADER, KeyDigest) == 168);

struct HBX_META_ITEM {
  char Name[16];
  DWORD Offset;  // from the start of the meta table
  DWORD Size;
  BYTE Reserved[8];
};
static_assert(sizeof(HBX_META_ITEM) == 32);

struct HBX_META_TABLE {
  UINT64 Magic;
  DWORD Count;
  DWORD Crc;
  BYTE Reserved[16];
  HBX_META_ITEM Items[HBX_META_MAX_ITEMS];
  BYTE Data[HBX_META_TABLE_SIZE - HBX_META_DATA_OFFSET];
};
static_assert(sizeof(HBX_META_TABLE) == HBX_META_TABLE_SIZE);
static_assert(offsetof(HBX_META_TABLE, Items) == 32);
static_assert(offsetof(HBX_META_TABLE, Data) == HBX_META_DATA_OFFSET);

struct HBX_BAT_ENTRY {
  DWORD Position;     // meta block, in allocation units from the data area
  DWORD Count;        // entries used in the meta block
  DWORD BlockBitmap;  // bit b: block b of the chunk holds data
  DWORD Crc;          // CRC-32C of the 64 KiB meta block
};
static_assert(sizeof(HBX_BAT_ENTRY) == 16);

struct HBX_CHUNK_META_ENTRY {
  WORD StoredOffset;  // allocation units from the chunk's first data byte
  WORD SourceOffset;  // allocation units from the chunk start
  DWORD Lengths;      // bits 0-9 source units, bits 10-31 stored byte count
  DWORD Crc;
  DWORD Reserved;
};
static_assert(sizeof(HBX_CHUNK_META_ENTRY) == 16);

constexpr DWORD ChunkEntrySourceUnits(const HBX_CHUNK_META_ENTRY& e) { return e.Lengths & 0x3FF; }
constexpr DWORD ChunkEntryStoredCount(const HBX_CHUNK_META_ENTRY& e) { return e.Lengths >> 10; }
constexpr DWORD HBX_MAX_STORED_COUNT = 0x3FFFFF;

// Item layouts.
constexpr DWORD HBX_SYSTEM_INFO_SIZE = 8;
constexpr DWORD HBX_DISK_TYPE_SIZE = 4;
constexpr DWORD HBX_DISK_ID_SIZE = 144;
constexpr DWORD HBX_DISK_ID_CHARS = 64;
constexpr DWORD HBX_BACKUP_PART_INFO_SIZE = 264;
constexpr DWORD HBX_BACKUP_PART_COUNTERS = 32;  // 0 outside partitions, 1..31
constexpr DWORD DRIVE_LAYOUT_HEAD_SIZE = 48;
constexpr DWORD DRIVE_LAYOUT_ENTRY_SIZE = 144;
// The drive-layout entries a disk image can record: what the meta table's
// item data leaves after a disk image's other items.
constexpr DWORD HBX_MAX_LAYOUT_ENTRIES =
    (HBX_META_TABLE_SIZE - HBX_META_DATA_OFFSET - HBX_SYSTEM_INFO_SIZE - HBX_DISK_TYPE_SIZE - HBX_DISK_ID_SIZE -
     HBX_BACKUP_PART_INFO_SIZE - DRIVE_LAYOUT_HEAD_SIZE) /
    DRIVE_LAYOUT_ENTRY_SIZE;

// Items are packed without alignment, so this one may lie at any address.
#pragma pack(push, 1)
struct HBX_BACKUP_PART_INFO {
  DWORD PartitionSet;
  DWORD Reserved;
  UINT64 Counters[HBX_BACKUP_PART_COUNTERS];  // [0] non-partition bytes
};
#pragma pack(pop)
static_assert(sizeof(HBX_BACKUP_PART_INFO) == HBX_BACKUP_PART_INFO_SIZE);

inline constexpr char kItemSystemInfo[] = "SystemInfo";
inline constexpr char kItemDiskType[] = "DiskType";
inline constexpr char kItemDiskId[] = "DiskId";
inline constexpr char kItemBackupPartInfo[] = "BackupPartInfo";
inline constexpr char kItemDiskDriveLayout[] = "DiskDriveLayout";
inline constexpr char kItemVolumeProperty[] = "VolumeProperty";
inline constexpr char kItemParentLocator[] = "ParentLocator";

constexpr UINT64 AlignUp(UINT64 value, UINT64 unit) { return (value + unit - 1) / unit * unit; }
constexpr UINT64 AlignDown(UINT64 value, UINT64 unit) { return value / unit * unit; }

// Size of the allocation table for a source: entries = ceil(size / chunk span),
// 16 bytes each, rounded up to the allocation unit. False when it cannot be
// held (more than HBX_MAX_BAT_SIZE bytes).
bool ComputeBatGeometry(UINT64 sourceSize, DWORD allocUnit, DWORD* entries, DWORD* size);

// Chunk span for an allocation unit: unit x (meta block / 16) x 2.
constexpr UINT64 ChunkSpanFor(DWORD allocUnit) {
  return static_cast<UINT64>(allocUnit) * (HBX_CHUNK_META_SIZE / 16) * 2;
}

// The structural fields of a header whose magic, version and CRC already
// passed: units, table places and data area, against the file's size.
// 0 or HBX_ERROR_INVALID_FORMAT.
DWORD CheckHeaderLayout(const HBX_IMAGE_HEADER* header, UINT64 fileSize);

// The directory of a meta table whose CRC already passed: count and every
// item inside the table's data room. 0 or HBX_ERROR_INVALID_FORMAT.
DWORD CheckMetaDirectory(const HBX_META_TABLE* table);

// Compares a stored 16-byte item name with a text of up to 16 characters.
bool MetaItemNameIs(const HBX_META_ITEM& item, const char* name);

// Data of the first item with that name in a checked table, with its size;
// null when there is none.
const BYTE* FindMetaItem(const HBX_META_TABLE* table, const char* name, DWORD* size);

// Appends an item right after the previous one; null (and nothing changed)
// when the directory or the data room has no space for it.
BYTE* AddMetaItem(HBX_META_TABLE* table, const char* name, DWORD size);

// Size in bytes of an extended drive-layout record whose first bytes are at
// layout, checked against the bytes available; false when the partition
// count does not fit.
bool DriveLayoutSize(const void* layout, DWORD available, DWORD* size);
DWORD DriveLayoutStyle(const void* layout);
DWORD DriveLayoutCount(const void* layout);
// Entry index of a checked record: partition number, start and length.
void DriveLayoutEntry(const void* layout, DWORD index, DWORD* number, UINT64* offset,
                      UINT64* length);

// Where a chunk lies and what a reader may accept inside it.
struct HBX_CHUNK_GEOMETRY {
  DWORD allocUnit;
  DWORD blockSize;
  UINT64 chunkSpan;
  UINT64 chunkStart;      // source offset of the chunk
  UINT64 diskSize;
  UINT64 firstDataByte;   // data-area position of the byte after the meta block
  UINT64 dataLength;      // bytes of the data area in use
  bool encrypted;
};

// Every entry of a CRC-checked chunk meta block, before any is used: lengths
// in range, each extent inside one block and inside the source, ascending and
// non-overlapping source ranges, stored bytes inside the data area, at most
// 128 extents per block. 0 or HBX_ERROR_CHUNK_META.
DWORD CheckChunkMeta(const HBX_CHUNK_META_ENTRY* entries, DWORD count,
                     const HBX_CHUNK_GEOMETRY& geometry);

// A compressed extent is kept only when it saves at least one unit.
constexpr bool KeepCompressed(DWORD alignedLength, DWORD compressedSize, DWORD allocUnit) {
  return static_cast<UINT64>(allocUnit) + compressedSize <= alignedLength;
}

// Bytes that lie in the file for an extent of stored count n.
constexpr DWORD StoredFileLength(DWORD storedCount, bool encrypted) {
  return encrypted ? static_cast<DWORD>(AlignUp(storedCount, 16)) : storedCount;
}
