// Numbering the partitions of a drive layout as the restore to disk does:
// the primaries in layout order, the extended container once, and the
// logical drives in chain order where the container stands.
#pragma once

#include <cstddef>

#include "platform/devices.h"
#include "platform/types.h"

struct FlatPartitionEntry {
  DWORD partitionNumber;
  DWORD index;  // running position in the list
  int isExtendedContainer;
  int isLogical;
  const PARTITION_INFORMATION_EX* entry;  // inside the layout that was flattened
};
static_assert(sizeof(FlatPartitionEntry) == 24);

// Walks the group of four entries at entries[first] (of entryCount in all)
// and, at the group's first container entry, the chain that follows it.
// Appends to out (capacity records, count so far in count). 0, or 122 when
// out is full (count then says how many fit). Link entries are not listed;
// a group never leads to more than one next group, so a crafted chain
// cannot multiply the work.
DWORD FlattenPartitionEntries(const PARTITION_INFORMATION_EX* entries, DWORD entryCount, DWORD first, DWORD& index,
                              FlatPartitionEntry* out, DWORD capacity, DWORD& count, int& extendedSeen, int isLogical);

// The same over a whole layout record of layoutSize bytes (its
// DRIVE_LAYOUT_INFORMATION_EX bytes, as stored in image files): 13 when the
// record is shorter than its head or its count says; a GPT layout lists every
// entry with a length in order.
DWORD FlattenDriveLayout(const void* layout, size_t layoutSize, FlatPartitionEntry* out, DWORD capacity,
                         DWORD* count);
