// The partition manager's reader over MBR, EBR chains and GPT sectors from
// the input (on a disk that may claim to be much larger), then the record it
// made validated, written to a blank disk and read back.
#include <cstdlib>
#include <vector>

#include "platform/devices.h"
#include "platform/src/partition_table.h"
#include "storage/drive_layout_holder.h"
#include "storage/system_utils_layout.h"
#include "support/fuzz_support.h"
#include "support/sparse_disk.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::InputBytes in(data, size);
  const uint8_t control = in.Take<uint8_t>();
  const DWORD sectorSize = (control & 1) ? 4096 : 512;
  const uint64_t inputSectors = (in.size() + sectorSize - 1) / sectorSize;
  uint64_t sectors = in.Take<uint32_t>();
  if (control & 2) sectors <<= 8;  // disks of terabytes
  if (sectors < inputSectors) sectors = inputSectors;
  if (sectors == 0) sectors = 1;
  fuzz::SparseDisk disk(in.data(), in.size(), sectors * sectorSize, sectorSize);

  std::vector<uint8_t> layout;
  if (ReadDriveLayout(disk, layout) != 0) return 0;
  // What the reader made must pass the checks every holder applies.
  if (CheckDriveLayoutRecord(layout.data(), layout.size()) != 0) std::abort();
  FlatPartitionEntry flat[256];
  DWORD count = 0;
  (void)FlattenDriveLayout(layout.data(), layout.size(), flat, 256, &count);
  if (ValidateDriveLayout(disk, layout.data(), layout.size()) != 0) return 0;
  fuzz::SparseDisk blank(nullptr, 0, sectors * sectorSize, sectorSize);
  if (WriteDriveLayout(blank, layout.data(), layout.size()) != 0) return 0;
  std::vector<uint8_t> again;
  if (ReadDriveLayout(blank, again) != 0) std::abort();
  return 0;
}
