// DriveLayoutHolder: owns one copy of a drive-layout record (a 48-byte head
// and 144 bytes per entry), the form in which disks, image items and the
// storage snapshot keep layouts. Records that come from images or drivers
// are checked before their count sizes anything.
#pragma once

#include <cstddef>

#include "platform/devices.h"
#include "platform/types.h"

// 0 when `size` bytes hold a whole record: the head, a known partition style
// and every entry its count announces; else 13 (ERROR_INVALID_DATA).
DWORD CheckDriveLayoutRecord(const void* record, size_t size);

class DriveLayoutHolder {
 public:
  DriveLayoutHolder() = default;
  ~DriveLayoutHolder() { Free(); }
  // A copy can fail for want of memory, so it is made only through Assign.
  DriveLayoutHolder(const DriveLayoutHolder&) = delete;
  DriveLayoutHolder& operator=(const DriveLayoutHolder&) = delete;
  DriveLayoutHolder(DriveLayoutHolder&& other) noexcept : layout(other.layout) { other.layout = nullptr; }
  DriveLayoutHolder& operator=(DriveLayoutHolder&& other) noexcept;

  // Frees the held record and copies the other's (an empty holder stays
  // empty). 0, or 8 when no memory.
  DWORD Assign(const DriveLayoutHolder& other);
  // Frees the held record and holds a zeroed one of `count` entries whose
  // count member says so, for a layout the program makes itself. 0, 8 when
  // no memory, 87 for a count no record can have.
  DWORD Allocate(DWORD count);
  // Frees the held record and keeps a copy of the record in the `size`
  // bytes at `record`, sized by its own count once that count is known to
  // fit. 0, 13 for a record that does not fit its buffer, 8 when no memory.
  DWORD AssignBytes(const void* record, size_t size);
  void Free();

  bool Empty() const { return layout == nullptr; }
  // 48 + 144 x count, 0 when empty.
  size_t Size() const { return layout ? DriveLayoutSize(layout->PartitionCount) : 0; }

  DRIVE_LAYOUT_INFORMATION_EX* layout = nullptr;
};
