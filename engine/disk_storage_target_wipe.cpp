// The whole disk's partitions that the image gives no data (a layout
// restore of some of its partitions): each is wiped as the table that lists
// it is written, as a partitioning tool does with a partition it makes, so
// the file system that lay there before is not taken for that partition's.
#include "engine/disk_storage_target.h"
#include "engine/identity_places.h"
#include "platform/devices.h"
#include "storage/partition_mask.h"
#include "storage/trace_log.h"

namespace {
constexpr const WCHAR* kTag = L"ImageLib";

// A set that names every partition the image may hold.
bool TakesAll(DWORD set) { return set == PARTITION_MASK_WHOLE_DISK || (set & 0xFFFFu) == 0xFFFFu; }
}  // namespace

bool CDiskStorageTarget::HoldsData(DWORD partitionNumber) const {
  const int number = static_cast<int>(partitionNumber);
  return (TakesAll(readSet) || PartitionMaskSelects(readSet, number)) &&
         (TakesAll(imageSet) || PartitionMaskSelects(imageSet, number));
}

DWORD CDiskStorageTarget::WipePartitionsWithoutData() {
  const DRIVE_LAYOUT_INFORMATION_EX& image = *imageLayout.layout;
  const DRIVE_LAYOUT_INFORMATION_EX& written = hasNewLayout ? *newLayout.layout : image;
  const DWORD sector = disk->geometry.BytesPerSector;
  const UINT64 diskLength = disk->length > 0 ? static_cast<UINT64>(disk->length) : 0;
  for (DWORD i = 0; i < image.PartitionCount && i < written.PartitionCount; ++i) {
    const PARTITION_INFORMATION_EX& entry = image.PartitionEntry[i];
    const PARTITION_INFORMATION_EX& place = written.PartitionEntry[i];
    if (entry.PartitionNumber == 0 || HoldsData(entry.PartitionNumber) || place.StartingOffset.QuadPart <= 0 ||
        place.PartitionLength.QuadPart <= 0)
      continue;
    if (image.PartitionStyle == PARTITION_STYLE_MBR && IsMbrContainerType(entry.Mbr.PartitionType)) continue;
    const UINT64 start = static_cast<UINT64>(place.StartingOffset.QuadPart);
    const UINT64 length = static_cast<UINT64>(place.PartitionLength.QuadPart);
    if (start > diskLength || length > diskLength - start) continue;
    const DWORD rc = WipeFileSystemIdentity(
        [&](UINT64 offset, BYTE* data, DWORD bytes) { return disk->Read(start + offset, data, bytes); },
        [&](UINT64 offset, const BYTE* data, DWORD bytes) { return disk->Write(start + offset, data, bytes); }, length,
        sector);
    if (rc != 0) {
      Trace(kTag, TRACE_ERROR, L"Disk %u, partition %u made without data could not be wiped(%u)\n", disk->diskNumber,
            entry.PartitionNumber, rc);
      return rc;
    }
    Trace(kTag, TRACE_NOTICE, L"Disk %u, partition %u made without data is wiped\n", disk->diskNumber,
          entry.PartitionNumber);
  }
  return 0;
}
