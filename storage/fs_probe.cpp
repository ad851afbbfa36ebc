// Shared probe helpers: FAT geometry, whole-partition copies and the change
// bitmap of the filter driver.
#include "storage/fs_probe.h"

#include <cstring>
#include <new>

#include "platform/errors.h"
#include "storage/hbflt_client.h"
#include "storage/partition_factory.h"
#include "storage/partition_storage.h"
#include "storage/trace_log.h"
#include "storage/unknown_partition.h"

namespace {
// The device does not know the control (ERROR_BAD_COMMAND).
constexpr DWORD kErrorBadCommand = 22;

template <class... A>
void Log(int level, const WCHAR* format, const A&... args) {
  Trace(L"ImageLib", level, format, args...);
}
}  // namespace

// A request for zero bytes still allocates one, so a null pointer means only that memory ran out.
// The alignment must be the same as in the destructor, because aligned new has to be paired with
// aligned delete.
AlignedBuffer::AlignedBuffer(size_t bytes)
    : data_(static_cast<BYTE*>(::operator new[](bytes == 0 ? 1 : bytes, std::align_val_t(4096), std::nothrow))) {}

AlignedBuffer::~AlignedBuffer() { ::operator delete[](data_, std::align_val_t(4096)); }

// Reads up to byte 39 of the sector, so the caller must supply at least 40 bytes. On false the
// geometry may be half filled and must not be used.
bool ReadFatGeometry(const BYTE* b, FatGeometry* g) {
  *g = FatGeometry{};
  g->bytesPerSector = FsU16(b, 11);
  g->sectorsPerCluster = b[13];
  g->reservedSectors = FsU16(b, 14);
  g->fatCount = b[16];
  g->rootEntries = FsU16(b, 17);
  // The 16-bit count is zero when the number does not fit in it; the 32-bit field then holds the
  // value. The table size below follows the same rule.
  g->totalSectors = FsU16(b, 19) != 0 ? FsU16(b, 19) : FsU32(b, 32);
  g->fatSectors = FsU16(b, 22) != 0 ? FsU16(b, 22) : FsU32(b, 36);
  if (g->bytesPerSector != 512 || g->sectorsPerCluster == 0 || g->fatCount == 0 || g->fatSectors == 0 ||
      g->reservedSectors == 0) {
    return false;
  }
  // Root entries take 32 bytes each and the sum rounds up to whole sectors: 512 entries give
  // (16384 + 511) / 512 = 32. With no fixed root the result is 0.
  UINT64 rootSectors = (static_cast<UINT64>(g->rootEntries) * 32 + 511) / 512;
  g->firstDataSector = g->reservedSectors + g->fatSectors * g->fatCount + rootSectors;
  // Must come before the subtraction below, which is unsigned and would wrap to a huge cluster
  // count.
  if (g->firstDataSector >= g->totalSectors) return false;
  g->dataClusters = (g->totalSectors - g->firstDataSector) / g->sectorsPerCluster;
  if (g->dataClusters < 4085) {
    g->fatType = FAT_TYPE_FAT12;
  } else if (g->dataClusters < 65525) {
    g->fatType = FAT_TYPE_FAT16;
  } else {
    g->fatType = FAT_TYPE_FAT32;
  }
  // A FAT32 boot sector says so by its empty root and 16-bit table size,
  // whatever its cluster count.
  if (g->rootEntries == 0 && FsU16(b, 22) == 0 && FsU32(b, 36) != 0) g->fatType = FAT_TYPE_FAT32;
  return true;
}

// Bits are numbered from the partition's first sector, one per cluster's worth of sectors, and not
// from the first data cluster. The table can be passed in portions, with firstEntry saying where
// each begins. Entries are read as 4 bytes for FAT32 and as 2 bytes otherwise, so packed 12-bit
// entries do not fit this loop.
void MarkFatEntries(const FatGeometry& g, const BYTE* table, DWORD bytes, UINT64 firstEntry, CStorageBitmap* bitmap) {
  bool wide = g.fatType == FAT_TYPE_FAT32;
  DWORD width = wide ? 4 : 2;
  UINT64 lastEntry = g.dataClusters + 1;  // entries 2 .. clusters + 1 describe clusters
  UINT64 c = g.sectorsPerCluster;
  // An incomplete entry at the end of the buffer is left out, so portions should end on an entry
  // boundary.
  for (DWORD at = 0; at + width <= bytes; at += width) {
    UINT64 n = firstEntry + at / width;
    if (n < 2) continue;
    if (n > lastEntry) break;
    bool used;
    if (wide) {
      // The top four bits of a FAT32 entry are reserved and not part of the value. Zero is a free
      // cluster and 0x0FFFFFF7 a bad one; neither is marked.
      uint32_t v = FsU32(table, at) & 0x0FFFFFFF;
      used = v != 0 && v != 0x0FFFFFF7;
    } else {
      uint16_t v = FsU16(table, at);
      used = v != 0 && v != 0xFFF7;
    }
    if (!used) continue;
    // The data area need not start on a multiple of the cluster size, so one cluster may straddle
    // two bits. With firstDataSector 100 and 8 sectors per cluster, entry 5 starts at sector 124:
    // 124 / 8 is bit 15, and the remainder 4 means bit 16 is needed too.
    UINT64 sector = g.firstDataSector + (n - 2) * c;
    UINT64 bit = sector / c;
    if (bit < bitmap->bitCount) bitmap->SetBit(static_cast<uint32_t>(bit));
    if (sector % c != 0 && bit + 1 < bitmap->bitCount) bitmap->SetBit(static_cast<uint32_t>(bit + 1));
  }
}

void SetAllBits(CStorageBitmap* bitmap) {
  uint32_t whole = bitmap->bitCount / 8;
  if (whole > 0) std::memset(bitmap->bits, 0xFF, whole);
  // For 20 bits, two bytes are filled whole and the third becomes (1 << 4) - 1 = 0x0F.
  if (bitmap->bitCount % 8 != 0) bitmap->bits[whole] = static_cast<uint8_t>((1u << (bitmap->bitCount % 8)) - 1);
}

DWORD CopyPartitionWhole(CPartitionStorage* partition, const WCHAR* why, CStorageBitmap* bitmap, int* sectorsPerBit) {
  *sectorsPerBit = 0;
  Log(TRACE_WARNING, L"%s, %s, copy the whole partition\n", partition->shortName, why);
  int unit = 0;
  // The unit chosen here is stored in both allocationUnit and *sectorsPerBit, which must agree. On
  // failure the first is left untouched and the second stays 0.
  DWORD result = AllocateWholePartitionBitmap(partition->Length(), 1, bitmap, &unit);
  if (result != ERROR_SUCCESS) return result;
  partition->allocationUnit = static_cast<DWORD>(unit);
  *sectorsPerBit = unit;
  return ERROR_SUCCESS;
}

// Bits are only ever cleared here, never set, so a block that the file system reports as unused
// stays out even if it changed.
void ClearUnchangedClusters(const BYTE* changeBits, UINT64 changeBitCount, UINT64 bytesPerChangeBit,
                            CStorageBitmap* bitmap, UINT64 clusterBytes) {
  if (bytesPerChangeBit == 0 || clusterBytes == 0) return;
  for (uint32_t cluster = 0; cluster < bitmap->bitCount; ++cluster) {
    if (!bitmap->TestBit(cluster)) continue;
    // First and last change unit the cluster touches, both inclusive. With 65536-byte clusters and
    // 16384-byte units, cluster 3 covers bytes 196608 to 262143, which are units 12 to 15.
    UINT64 first = static_cast<UINT64>(cluster) * clusterBytes / bytesPerChangeBit;
    UINT64 last = (static_cast<UINT64>(cluster) * clusterBytes + clusterBytes - 1) / bytesPerChangeBit;
    // Bytes the change bitmap does not cover count as changed.
    if (last >= changeBitCount) continue;
    bool changed = false;
    for (UINT64 i = first; i <= last && !changed; ++i) changed = ((changeBits[i >> 3] >> (i & 7)) & 1) != 0;
    if (!changed) bitmap->bits[cluster >> 3] &= static_cast<uint8_t>(~(1u << (cluster & 7)));
  }
}

DWORD FetchChangeBitmap(HANDLE volumeHandle, const WCHAR* name, ChangeBitmap* changes) {
  // Frees the bits of an earlier fetch; HbfltGetVolumeBitmap overwrites the pointer without
  // releasing what it held.
  changes->Reset();
  // The driver tracks volumes: a partition without an open one has no
  // change bits, and asking on a closed handle would fail the backup.
  if (volumeHandle == INVALID_HANDLE_VALUE) {
    Log(TRACE_WARNING, L"Apply difference for %s, no volume handle, no snapshot diff bitmap\n", name);
    return ERROR_SUCCESS;
  }
  DWORD noBitmap = 0;
  DWORD result = HbfltGetVolumeBitmap(volumeHandle, &changes->bits, &changes->totalBits, &changes->bytesPerBit,
                                      &noBitmap);
  if (result == kErrorBadCommand || result == ERROR_NOT_SUPPORTED) {
    Log(TRACE_WARNING, L"Apply difference for %s, snapshot diff bitmap not supported\n", name);
    return ERROR_SUCCESS;
  }
  if (result != ERROR_SUCCESS) return result;
  if (noBitmap) {
    changes->Reset();
    Log(TRACE_WARNING, L"Apply difference for %s, snapshot diff bitmap is broken\n", name);
    return TRX_ERROR_BROKEN_CHANGE_BITMAP;
  }
  return ERROR_SUCCESS;
}

void ApplyFetchedChangeBitmap(const ChangeBitmap& changes, const WCHAR* name, CStorageBitmap* bitmap,
                              UINT64 clusterBytes) {
  if (changes.bits == nullptr) return;
  // Used for the log line only. It is 0 when a change unit is smaller than a cluster, which the
  // mapping handles all the same because it works from byte sizes.
  DWORD ratio = clusterBytes != 0 ? static_cast<DWORD>(changes.bytesPerBit / clusterBytes) : 0;
  Log(TRACE_NOTICE,
      L"Apply difference for %s, FS bitmap size: %u, cluster bytes: %u, diff bitmap size: %u, diff bit size: %u, "
      L"cluster/diff bit: %u\n",
      name, bitmap->bitCount, static_cast<DWORD>(clusterBytes), changes.totalBits, changes.bytesPerBit, ratio);
  ClearUnchangedClusters(changes.bits, changes.totalBits, changes.bytesPerBit, bitmap, clusterBytes);
}

DWORD ApplyChangeBitmap(HANDLE volumeHandle, const WCHAR* name, CStorageBitmap* bitmap, UINT64 clusterBytes) {
  ChangeBitmap changes;
  const DWORD result = FetchChangeBitmap(volumeHandle, name, &changes);
  // After a failed fetch the bitmap is left as it was. The fetched bits are released when changes
  // goes out of scope.
  if (result == ERROR_SUCCESS) ApplyFetchedChangeBitmap(changes, name, bitmap, clusterBytes);
  return result;
}
