// Helpers every file-system probe shares: little-endian fields of on-disk
// records, the FAT geometry taken from a boot sector, copying a partition
// whole when its file system cannot be read, and clearing unchanged clusters
// with the filter driver's change bitmap.
#pragma once

#include <cstdint>

#include "platform/types.h"
#include "storage/storage_bitmap.h"

class CPartitionStorage;

inline uint16_t FsU16(const BYTE* p, size_t at) { return static_cast<uint16_t>(p[at] | (p[at + 1] << 8)); }
inline uint32_t FsU32(const BYTE* p, size_t at) {
  return FsU16(p, at) | (static_cast<uint32_t>(FsU16(p, at + 2)) << 16);
}
inline uint64_t FsU64(const BYTE* p, size_t at) {
  return FsU32(p, at) | (static_cast<uint64_t>(FsU32(p, at + 4)) << 32);
}
// The same fields written back.
inline void FsPut32(BYTE* p, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[at + i] = static_cast<BYTE>(v >> (8 * i));
}
inline void FsPut64(BYTE* p, size_t at, uint64_t v) {
  FsPut32(p, at, static_cast<uint32_t>(v));
  FsPut32(p, at + 4, static_cast<uint32_t>(v >> 32));
}

// What a FAT boot sector says about where things lie, in 512-byte sectors.
struct FatGeometry {
  DWORD bytesPerSector = 0;
  DWORD sectorsPerCluster = 0;
  DWORD reservedSectors = 0;
  DWORD fatCount = 0;
  DWORD rootEntries = 0;
  UINT64 totalSectors = 0;
  UINT64 fatSectors = 0;      // one table
  UINT64 firstDataSector = 0;  // reserved + tables + root directory
  UINT64 dataClusters = 0;
  BYTE fatType = 0;  // FAT_TYPE_* of partition_factory.h, by the count of data clusters
};

// A page-aligned buffer, as raw disk reads need; empty when no memory.
class AlignedBuffer {
 public:
  explicit AlignedBuffer(size_t bytes);
  ~AlignedBuffer();
  AlignedBuffer(const AlignedBuffer&) = delete;
  AlignedBuffer& operator=(const AlignedBuffer&) = delete;
  BYTE* get() const { return data_; }
  explicit operator bool() const { return data_ != nullptr; }

 private:
  BYTE* data_;
};

// Reads the geometry from a boot sector; false when its fields contradict
// each other (no sectors per cluster, tables or root beyond the total).
// The FAT variant follows the count of data clusters: fewer than 4085 is
// FAT12, fewer than 65525 FAT16, as the file system itself decides.
bool ReadFatGeometry(const BYTE* bootSector, FatGeometry* geometry);

// Marks every cluster whose table entry is in use. `table` holds `bytes`
// bytes of the first FAT from entry 0 on; `firstEntry` is the number of the
// table's first entry in it. Entries past the data clusters are no clusters
// and are skipped; bits outside the bitmap are ignored.
void MarkFatEntries(const FatGeometry& g, const BYTE* table, DWORD bytes, UINT64 firstEntry, CStorageBitmap* bitmap);

// Sets the first bitCount bits; the bits past them stay clear.
void SetAllBits(CStorageBitmap* bitmap);

// The bitmap for a partition the probe cannot read: every unit set, so the
// backup copies it all. Logs `why` at level 4 with the partition's name.
DWORD CopyPartitionWhole(CPartitionStorage* partition, const WCHAR* why, CStorageBitmap* bitmap, int* sectorsPerBit);

// Clears the clusters of `bitmap` (clusterBytes each, from the volume's first
// byte) that no changed unit of the driver's change bitmap touches. A cluster
// is cleared only when every change unit it overlaps is unchanged, so units
// and clusters need not line up. 22 and 50 from the driver leave the bitmap
// as it is (result 0); a broken change bitmap gives 0x70000020.
// Without a volume handle there is no change bitmap: the bitmap stays whole.
DWORD ApplyChangeBitmap(HANDLE volumeHandle, const WCHAR* name, CStorageBitmap* bitmap, UINT64 clusterBytes);

// The driver's change bits of one volume, fetched apart from their use where
// the volume must be closed before the used-block bitmap is built.
struct ChangeBitmap {
  ChangeBitmap() = default;
  ChangeBitmap(const ChangeBitmap&) = delete;
  ChangeBitmap& operator=(const ChangeBitmap&) = delete;
  ~ChangeBitmap() { Reset(); }
  void Reset() {
    delete[] bits;
    bits = nullptr;
    totalBits = bytesPerBit = 0;
  }
  BYTE* bits = nullptr;  // null: nothing to clear
  DWORD totalBits = 0;
  DWORD bytesPerBit = 0;
};
// 0 (changes->bits null when the driver keeps none or there is no volume
// handle), 0x70000020 for a broken change bitmap, or the driver's error.
DWORD FetchChangeBitmap(HANDLE volumeHandle, const WCHAR* name, ChangeBitmap* changes);
void ApplyFetchedChangeBitmap(const ChangeBitmap& changes, const WCHAR* name, CStorageBitmap* bitmap,
                              UINT64 clusterBytes);

// The mapping itself, on change bits in memory.
void ClearUnchangedClusters(const BYTE* changeBits, UINT64 changeBitCount, UINT64 bytesPerChangeBit,
                            CStorageBitmap* bitmap, UINT64 clusterBytes);
