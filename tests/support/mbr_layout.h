// A drive-layout record of MBR entries made by hand, in the driver's order
// (four primary slots, then four per extended boot record), for tests of
// code that reads layouts without a disk.
#pragma once

#include <vector>

#include "platform/devices.h"
#include "platform/types.h"

namespace testsupport {

struct MbrLayoutEntry {
  unsigned long long start, length;  // bytes
  DWORD number;
  BYTE type;
};

inline std::vector<BYTE> MbrLayout(const std::vector<MbrLayoutEntry>& entries) {
  std::vector<BYTE> bytes(DriveLayoutSize(entries.size()), 0);
  auto* layout = reinterpret_cast<DRIVE_LAYOUT_INFORMATION_EX*>(bytes.data());
  layout->PartitionStyle = PARTITION_STYLE_MBR;
  layout->PartitionCount = static_cast<DWORD>(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    PARTITION_INFORMATION_EX& e = layout->PartitionEntry[i];
    e.PartitionStyle = PARTITION_STYLE_MBR;
    e.StartingOffset.QuadPart = static_cast<LONGLONG>(entries[i].start);
    e.PartitionLength.QuadPart = static_cast<LONGLONG>(entries[i].length);
    e.PartitionNumber = entries[i].number;
    e.Mbr.PartitionType = entries[i].type;
  }
  return bytes;
}

}  // namespace testsupport
