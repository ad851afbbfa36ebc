// A checked view of a drive-layout record held by a caller, and where a GPT
// of a given entry count lies on a disk.
#pragma once

#include <cstdint>

#include "platform/devices.h"

class SectorDevice;

struct LayoutView {
  const DRIVE_LAYOUT_INFORMATION_EX* head = nullptr;
  DWORD count = 0;
  // False when the buffer is too small for its head or its entry count.
  bool Bind(const void* data, size_t size);
  const PARTITION_INFORMATION_EX& Entry(DWORD i) const {
    return reinterpret_cast<const PARTITION_INFORMATION_EX*>(reinterpret_cast<const std::uint8_t*>(head) + 48)[i];
  }
};

bool IsUsedMbrEntry(const PARTITION_INFORMATION_EX& e);
bool IsUsedGptEntry(const PARTITION_INFORMATION_EX& e);

struct GptGeometry {
  DWORD entryCount;
  std::uint64_t arraySectors, firstUsable, lastUsable, backupArrayLba, backupHeaderLba;
};
// False when the entry count is out of range or the disk too small for it.
bool ComputeGptGeometry(const DRIVE_LAYOUT_INFORMATION_GPT& head, std::uint32_t ss, std::uint64_t sectors, GptGeometry& g);

// Where the disk's primary GPT header has its entry array, when the header
// and the array vouch for themselves; 0 otherwise.
std::uint64_t PrimaryGptArrayLba(SectorDevice& disk);
