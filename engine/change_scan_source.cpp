// The disk source's side of the change scan: each snapshotted partition's
// bitmap loses the units that equal the newest version of the chain.
#include "engine/change_scan.h"
#include "engine/disk_source.h"
#include "platform/devices.h"
#include "storage/partition_storage.h"
#include "storage/trace_log.h"

DWORD CDiskStorageSource::ScanDiffVolumes(const std::wstring& diffPath, const char* key,
                                          CImpersonation* impersonation) {
  if (!differential) return 0;
  DWORD result = 0;
  for (StorageRegion* region : regions) {
    CPartitionStorage* p = region->storage;
    if (p == nullptr || region->partitionNumber <= 0) continue;
    if (p->entry.PartitionStyle == PARTITION_STYLE_GPT && (p->entry.Gpt.PartitionType == PARTITION_SYSTEM_GUID ||
                                                           p->entry.Gpt.PartitionType == PARTITION_MSFT_RESERVED_GUID))
      continue;
    // Compared with the live volume, a change made between the scan and the
    // copy would be lost: without a frozen copy the partition goes whole.
    if (p->snapshotHandle == INVALID_HANDLE_VALUE) {
      Trace(L"ImageLib", TRACE_NOTICE, L"Disk %u, partition %u has no snapshot, no change scan\n", disk->diskNumber,
            p->PartitionNumber());
      continue;
    }
    const std::wstring volume = std::wstring(p->volumeName) + L"\\";
    DWORD cleared = 0;
    const DWORD rc = ScanDiff(volume.c_str(), p->snapshotHandle, p->snapshotOverlapped, &region->bitmap,
                              region->bytesPerBit, diffPath.c_str(), p->PartitionNumber(), key, impersonation,
                              &cleared);
    // A later success must not hide an earlier failure.
    if (result == 0) result = rc;
    const UINT64 gone = static_cast<UINT64>(cleared) * region->bytesPerBit;
    region->usedBytes = gone < region->usedBytes ? region->usedBytes - gone : 0;
  }
  const DWORD summed = SumTotals();
  return result != 0 ? result : summed;
}
