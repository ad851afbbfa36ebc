// Structural checks of the full image format over byte buffers. Nothing here
// logs or touches a file: the readers call these before trusting any field.
#include "image/image_format.h"

#include <cstring>

namespace {

bool IsPowerOfTwo(UINT64 v) { return v != 0 && (v & (v - 1)) == 0; }

template <class T>
T LoadAt(const void* base, size_t offset) {
  T value;
  std::memcpy(&value, static_cast<const BYTE*>(base) + offset, sizeof(T));
  return value;
}

}  // namespace

// With 4096-byte units a chunk spans 32 MiB, so a 100 MiB source needs 4 entries, 64 bytes,
// rounded up to a 4096-byte table. An empty source gives zero entries and size 0 and still
// succeeds. On false the outputs are left untouched.
bool ComputeBatGeometry(UINT64 sourceSize, DWORD allocUnit, DWORD* entries, DWORD* size) {
  if (allocUnit == 0) return false;
  const UINT64 span = ChunkSpanFor(allocUnit);
  const UINT64 count = sourceSize / span + (sourceSize % span != 0 ? 1 : 0);
  const UINT64 bytes = AlignUp(count * sizeof(HBX_BAT_ENTRY), allocUnit);
  if (bytes > HBX_MAX_BAT_SIZE) return false;
  *entries = static_cast<DWORD>(count);
  *size = static_cast<DWORD>(bytes);
  return true;
}

DWORD CheckHeaderLayout(const HBX_IMAGE_HEADER* h, UINT64 fileSize) {
  const DWORD au = h->AllocUnit;
  const DWORD bs = h->BlockSize;
  // Extent lengths are 10-bit unit counts and the block bitmap has 32 bits:
  // that bounds the units a reader can accept.
  if (h->HeaderSize != HBX_HEADER_SIZE) return HBX_ERROR_INVALID_FORMAT;
  if (!IsPowerOfTwo(au) || au < 512 || au > HBX_ALLOC_UNIT) return HBX_ERROR_INVALID_FORMAT;
  if (!IsPowerOfTwo(bs) || bs > HBX_BLOCK_SIZE || bs < au) return HBX_ERROR_INVALID_FORMAT;
  // With 4096-byte units the span is 32 MiB, so only 1 MiB blocks keep a chunk to 32 of them. With
  // 512-byte units a 512 KiB block is refused, as its 1024 units exceed the 10-bit limit of 1023.
  if (bs / au > 0x3FF || ChunkSpanFor(au) / bs > 32) return HBX_ERROR_INVALID_FORMAT;
  if (h->MetaTableOffset != HBX_META_TABLE_OFFSET || h->MetaTableSize != HBX_META_TABLE_SIZE)
    return HBX_ERROR_INVALID_FORMAT;
  DWORD entries = 0, batSize = 0;
  if (!ComputeBatGeometry(h->SourceSize, au, &entries, &batSize)) return HBX_ERROR_INVALID_FORMAT;
  if (h->BatOffset != HBX_BAT_OFFSET || h->BatSize != batSize) return HBX_ERROR_INVALID_FORMAT;
  if (h->DataAreaOffset != HBX_BAT_OFFSET + batSize) return HBX_ERROR_INVALID_FORMAT;
  if (h->DataLength % au != 0) return HBX_ERROR_INVALID_FORMAT;
  if (fileSize < h->DataAreaOffset || fileSize - h->DataAreaOffset < h->DataLength)
    return HBX_ERROR_INVALID_FORMAT;
  return 0;
}

DWORD CheckMetaDirectory(const HBX_META_TABLE* table) {
  if (table->Count > HBX_META_MAX_ITEMS) return HBX_ERROR_INVALID_FORMAT;
  // Three items put the end of the directory at 128, and the maximum of 127 items puts it at 4096.
  // No item's data may start before that end.
  const DWORD directoryEnd = 32 + 32 * table->Count;
  for (DWORD i = 0; i < table->Count; ++i) {
    const HBX_META_ITEM& item = table->Items[i];
    // Size is compared with the room left after Offset, because Offset + Size could wrap in 32
    // bits.
    if (item.Offset < directoryEnd || item.Offset > HBX_META_TABLE_SIZE ||
        item.Size > HBX_META_TABLE_SIZE - item.Offset)
      return HBX_ERROR_INVALID_FORMAT;
  }
  return 0;
}

bool MetaItemNameIs(const HBX_META_ITEM& item, const char* name) {
  char wanted[16] = {};
  const size_t length = std::strlen(name);
  if (length > sizeof(wanted)) return false;
  std::memcpy(wanted, name, length);
  return std::memcmp(item.Name, wanted, sizeof(wanted)) == 0;
}

const BYTE* FindMetaItem(const HBX_META_TABLE* table, const char* name, DWORD* size) {
  // An oversized Count is taken as an empty table, so the loop stays inside Items even when
  // CheckMetaDirectory was not run.
  const DWORD count = table->Count <= HBX_META_MAX_ITEMS ? table->Count : 0;
  for (DWORD i = 0; i < count; ++i) {
    const HBX_META_ITEM& item = table->Items[i];
    if (!MetaItemNameIs(item, name)) continue;
    if (item.Offset > HBX_META_TABLE_SIZE || item.Size > HBX_META_TABLE_SIZE - item.Offset)
      return nullptr;
    if (size) *size = item.Size;
    return reinterpret_cast<const BYTE*>(table) + item.Offset;
  }
  return nullptr;
}

// All limits are tested before the first write, so a null result leaves the table as it was. On
// success the data is zeroed for the caller to fill through the returned pointer. Crc is not
// updated here and has to be computed afterwards.
BYTE* AddMetaItem(HBX_META_TABLE* table, const char* name, DWORD size) {
  if (table->Count >= HBX_META_MAX_ITEMS || std::strlen(name) > 16) return nullptr;
  DWORD offset = HBX_META_DATA_OFFSET;
  if (table->Count > 0) {
    const HBX_META_ITEM& last = table->Items[table->Count - 1];
    offset = last.Offset + last.Size;
  }
  if (offset > HBX_META_TABLE_SIZE || size > HBX_META_TABLE_SIZE - offset) return nullptr;
  HBX_META_ITEM& item = table->Items[table->Count];
  std::memset(&item, 0, sizeof(item));
  std::memcpy(item.Name, name, std::strlen(name));
  item.Offset = offset;
  item.Size = size;
  table->Count += 1;
  BYTE* data = reinterpret_cast<BYTE*>(table) + offset;
  std::memset(data, 0, size);
  return data;
}

bool DriveLayoutSize(const void* layout, DWORD available, DWORD* size) {
  if (layout == nullptr || available < DRIVE_LAYOUT_HEAD_SIZE) return false;
  const DWORD count = LoadAt<DWORD>(layout, 4);
  // Dividing the room instead of multiplying the count avoids overflow. With 336 bytes available,
  // (336 - 48) / 144 allows 2 entries.
  if (count > (available - DRIVE_LAYOUT_HEAD_SIZE) / DRIVE_LAYOUT_ENTRY_SIZE) return false;
  *size = DRIVE_LAYOUT_HEAD_SIZE + DRIVE_LAYOUT_ENTRY_SIZE * count;
  return true;
}

DWORD DriveLayoutStyle(const void* layout) { return LoadAt<DWORD>(layout, 0); }
DWORD DriveLayoutCount(const void* layout) { return LoadAt<DWORD>(layout, 4); }

// There is no bounds check: index must be below DriveLayoutCount of a record that DriveLayoutSize
// accepted. Entry 1 begins at 48 + 144 = 192, so its start is read from 200.
void DriveLayoutEntry(const void* layout, DWORD index, DWORD* number, UINT64* offset,
                      UINT64* length) {
  const size_t base = DRIVE_LAYOUT_HEAD_SIZE + static_cast<size_t>(DRIVE_LAYOUT_ENTRY_SIZE) * index;
  *offset = LoadAt<UINT64>(layout, base + 8);
  *length = LoadAt<UINT64>(layout, base + 16);
  *number = LoadAt<DWORD>(layout, base + 24);
}

// One pass compares each entry with the ends of the one before it, so source and stored ranges
// must both ascend, though gaps are allowed. allocUnit must be nonzero and blockSize at least one
// unit, or the divisions below would divide by zero.
DWORD CheckChunkMeta(const HBX_CHUNK_META_ENTRY* entries, DWORD count,
                     const HBX_CHUNK_GEOMETRY& g) {
  if (count > HBX_CHUNK_META_ENTRIES) return HBX_ERROR_CHUNK_META;
  const UINT64 au = g.allocUnit;
  const UINT64 spanUnits = g.chunkSpan / au;
  const UINT64 blockUnits = g.blockSize / au;
  UINT64 sourceEnd = 0;  // units from the chunk start
  UINT64 storedEnd = 0;  // bytes from the chunk's first data byte
  UINT64 block = ~0ull;
  DWORD inBlock = 0;
  for (DWORD i = 0; i < count; ++i) {
    const HBX_CHUNK_META_ENTRY& e = entries[i];
    const UINT64 units = ChunkEntrySourceUnits(e);
    const UINT64 start = e.SourceOffset;
    const UINT64 end = start + units;
    if (units == 0 || units > blockUnits || end > spanUnits) return HBX_ERROR_CHUNK_META;
    if (start < sourceEnd) return HBX_ERROR_CHUNK_META;
    // end - 1 is the last unit covered. With 256 units per block, an extent of 10 units from unit
    // 250 reaches unit 259, which lies in block 1 and not block 0, so it is refused.
    if (start / blockUnits != (end - 1) / blockUnits) return HBX_ERROR_CHUNK_META;
    if (g.chunkStart + start * au >= g.diskSize) return HBX_ERROR_CHUNK_META;
    const UINT64 stored = ChunkEntryStoredCount(e);
    if (stored == 0 || stored > units * au) return HBX_ERROR_CHUNK_META;
    const UINT64 storedStart = static_cast<UINT64>(e.StoredOffset) * au;
    // An encrypted extent of 5000 bytes takes 5008 after padding to 16, and 8192 once rounded to
    // 4096-byte units.
    const UINT64 space = AlignUp(StoredFileLength(static_cast<DWORD>(stored), g.encrypted), au);
    if (storedStart < storedEnd) return HBX_ERROR_CHUNK_META;
    if (g.firstDataByte > g.dataLength || storedStart + space > g.dataLength - g.firstDataByte)
      return HBX_ERROR_CHUNK_META;
    // Source ranges ascend, so the extents of one block are adjacent and a single counter is
    // enough. The 129th extent of a block is refused.
    if (start / blockUnits != block) {
      block = start / blockUnits;
      inBlock = 0;
    }
    if (++inBlock > 128) return HBX_ERROR_CHUNK_META;
    sourceEnd = end;
    storedEnd = storedStart + space;
  }
  return 0;
}
