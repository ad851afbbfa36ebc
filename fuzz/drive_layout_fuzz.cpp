// Drive-layout records as images and drivers hand them over: the holder's
// check and copy, the flattening the restore numbers partitions by, the
// replay of planned moves and resizes with the checks a restore applies,
// and writing the result to a disk.
#include <cstring>
#include <vector>

#include "engine/layout_replay.h"
#include "engine/layout_replay_check.h"
#include "platform/src/partition_table.h"
#include "storage/drive_layout_holder.h"
#include "storage/system_utils_layout.h"
#include "support/fuzz_support.h"
#include "support/sparse_disk.h"

namespace {

constexpr size_t kMaxChanges = 8;

std::vector<ResizeOperation> TakeChanges(fuzz::InputBytes& in) {
  std::vector<ResizeOperation> changes(in.Take<uint8_t>() % (kMaxChanges + 1));
  for (ResizeOperation& c : changes) {
    c.partitionNumber = in.Take<uint8_t>();
    c.partitionOrdinal = in.Take<uint8_t>();
    c.startAlignment = in.Take<uint32_t>();
    c.endAlignment = in.Take<uint32_t>();
    c.lengthBefore = in.Take<int64_t>();
    c.moveOffset = in.Take<int64_t>();
    c.sizeChange = in.Take<int64_t>();
  }
  return changes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::InputBytes in(data, size);
  const uint8_t control = in.Take<uint8_t>();
  const uint64_t sectors = (in.Take<uint32_t>() | 1ull) << ((control & 2) ? 8 : 0);
  const std::vector<ResizeOperation> changes = TakeChanges(in);
  // The record in 8-byte aligned memory of exactly its size, as a holder keeps it.
  const size_t recordSize = in.size();
  std::vector<uint64_t> storage((recordSize + 7) / 8 + 1);
  std::memcpy(storage.data(), in.data(), recordSize);
  const void* record = storage.data();

  (void)CheckDriveLayoutRecord(record, recordSize);
  FlatPartitionEntry flat[256];
  DWORD count = 0;
  (void)FlattenDriveLayout(record, recordSize, flat, (control & 4) ? 3 : 256, &count);
  // The replay checks the record itself; give it the raw bytes too.
  (void)PlayPartitionChanges(static_cast<DRIVE_LAYOUT_INFORMATION_EX*>(static_cast<void*>(storage.data())),
                             recordSize, changes, PLAY_MOVES | PLAY_RESIZES);

  std::memcpy(storage.data(), in.data(), recordSize);
  DriveLayoutHolder holder;
  if (holder.AssignBytes(record, recordSize) != 0) return 0;
  DriveLayoutHolder copy;
  if (copy.Assign(holder) != 0) return 0;
  (void)FlattenDriveLayout(copy.layout, copy.Size(), flat, 256, &count);
  (void)PlayPartitionChanges(copy.layout, copy.Size(), changes, control >> 4);
  const DWORD sectorSize = (control & 1) ? 4096 : 512;
  // What the disk restore does: replay on a copy, then both checks.
  DriveLayoutHolder planned;
  (void)ReplayPlannedLayout(holder, changes, PLAY_MOVES | PLAY_RESIZES, sectors * sectorSize, sectorSize, planned);
  fuzz::SparseDisk disk(nullptr, 0, sectors * sectorSize, sectorSize);
  if (WriteDriveLayout(disk, copy.layout, copy.Size()) != 0) return 0;
  std::vector<uint8_t> back;
  (void)ReadDriveLayout(disk, back);
  return 0;
}
