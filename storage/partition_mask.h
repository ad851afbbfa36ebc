// PartitionMask: the partition set of a backup or restore. Partition n is
// selected by bit (n - 1) mod 32, so numbers above 31 share bits with lower
// ones; bit 31 also selects the areas outside partitions; 0 is the whole disk.
#pragma once

#include <cstdint>

using PartitionMask = uint32_t;

constexpr PartitionMask PARTITION_MASK_WHOLE_DISK = 0;
constexpr PartitionMask PARTITION_MASK_OUTSIDE = 0x80000000u;
// Partitions 1 to 16 and the areas outside: what callers pass for "the whole disk".
constexpr PartitionMask PARTITION_MASK_ALL = 0x8000FFFFu;

// The bit of partition number n (n >= 1).
constexpr PartitionMask PartitionMaskBit(int number) {
  return PartitionMask{1} << ((static_cast<uint32_t>(number) - 1u) % 32u);
}

// Whether the mask takes partition number n; numbers of 0 and below are the
// areas outside partitions (track 0, GPT head and tail, extended boot records).
constexpr bool PartitionMaskSelects(PartitionMask mask, int number) {
  if (mask == PARTITION_MASK_WHOLE_DISK) return true;
  if (number <= 0) return (mask & PARTITION_MASK_OUTSIDE) != 0;
  return (mask & PartitionMaskBit(number)) != 0;
}
