// FAT used-cluster bitmap from the allocation tables.
#include "storage/fat_partition.h"

#include <memory>
#include <new>

#include "platform/errors.h"
#include "storage/fat_tables.h"
#include "storage/partition_factory.h"
#include "storage/trace_log.h"

int IsEfiSystemPartition(const PARTITION_INFORMATION_EX& entry) {
  return entry.PartitionStyle == PARTITION_STYLE_GPT && entry.Gpt.PartitionType == PARTITION_SYSTEM_GUID ? 1 : 0;
}

CFatPartition::CFatPartition(CDiskStorage* d, const PARTITION_INFORMATION_EX& e, DWORD i, const BYTE* boot)
    : CPartitionStorage(d, e, i, boot) {
  // The same geometry that made the boot-sector test choose FAT gives the
  // variant: the count of data clusters, as the file system's own driver reads it.
  geometryOk_ = ReadFatGeometry(bootSector, &geometry_);
  if (geometryOk_) fatType = geometry_.fatType;
}

int CFatPartition::ProbeFileSystem() {
  SetFileSystemName(fatType == FAT_TYPE_FAT12 ? L"FAT12" : fatType == FAT_TYPE_FAT16 ? L"FAT16" : L"FAT32");
  return 1;
}

DWORD CFatPartition::GetUsedBitmap(CStorageBitmap* bitmap, int* sectorsPerBit, int applySnapshotDiff) {
  return BuildUsedBitmap(bitmap, sectorsPerBit, applySnapshotDiff);
}

DWORD CFatPartition::BuildUsedBitmap(CStorageBitmap* bitmap, int* sectorsPerBit, int applySnapshotDiff) {
  *sectorsPerBit = 0;
  // The dismount closes the volume handle: the driver's change bits are
  // fetched while it is open.
  const bool applyDiff = applySnapshotDiff && !IsEfiSystemPartition(entry);
  ChangeBitmap changes;
  if (applyDiff) {
    const DWORD result = FetchChangeBitmap(volumeHandle, name, &changes);
    if (result != ERROR_SUCCESS) return result;
  }
  if (snapshotDevice[0] == 0) Dismount(0, 0);
  const FatGeometry& g = geometry_;
  // A boot sector that contradicts itself or claims more than the partition
  // holds cannot be walked soundly.
  if (!geometryOk_ || g.totalSectors > Length() / 512) {
    return CopyPartitionWhole(this, L"FAT boot sector does not fit the partition", bitmap, sectorsPerBit);
  }
  if (const WCHAR* problem = FatGeometryProblem(g)) return CopyPartitionWhole(this, problem, bitmap, sectorsPerBit);
  DWORD c = g.sectorsPerCluster;
  allocationUnit = c;
  UINT64 bits = (Length() / 512 + c - 1) / c;
  if (bits > 0xFFFFFFF8ull || !bitmap->Allocate(static_cast<uint32_t>(bits))) return ERROR_NOT_ENOUGH_MEMORY;
  const WCHAR* problem = nullptr;
  DWORD result = MarkFatTables(
      bootSector, g, [this](UINT64 sector, BYTE* buffer, DWORD sectors) { return ReadSectors(sector, buffer, sectors); },
      bitmap, &problem);
  if (result != ERROR_SUCCESS) return result;
  if (problem != nullptr) return CopyPartitionWhole(this, problem, bitmap, sectorsPerBit);
  if (applyDiff) ApplyFetchedChangeBitmap(changes, name, bitmap, static_cast<UINT64>(c) * 512);
  *sectorsPerBit = static_cast<int>(c);
  return ERROR_SUCCESS;
}
