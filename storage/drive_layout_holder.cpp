// Drive-layout copies, checked against the buffer that carried them.
#include "storage/drive_layout_holder.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include "platform/errors.h"

DWORD CheckDriveLayoutRecord(const void* record, size_t size) {
  if (record == nullptr || size < DriveLayoutSize(0)) return ERROR_INVALID_DATA;
  DWORD style = 0, count = 0;
  std::memcpy(&style, record, 4);
  std::memcpy(&count, static_cast<const BYTE*>(record) + 4, 4);
  if (style > PARTITION_STYLE_RAW) return ERROR_INVALID_DATA;
  if (count > (size - DriveLayoutSize(0)) / sizeof(PARTITION_INFORMATION_EX)) return ERROR_INVALID_DATA;
  return ERROR_SUCCESS;
}

void DriveLayoutHolder::Free() {
  std::free(layout);
  layout = nullptr;
}

namespace {
// Room for `count` entries, and always for the struct's declared size.
DRIVE_LAYOUT_INFORMATION_EX* AllocateRecord(DWORD count) {
  const size_t bytes = DriveLayoutSize(count);
  return static_cast<DRIVE_LAYOUT_INFORMATION_EX*>(
      std::calloc(1, bytes < sizeof(DRIVE_LAYOUT_INFORMATION_EX) ? sizeof(DRIVE_LAYOUT_INFORMATION_EX) : bytes));
}
}  // namespace

DriveLayoutHolder& DriveLayoutHolder::operator=(DriveLayoutHolder&& other) noexcept {
  if (&other != this) {
    Free();
    layout = other.layout;
    other.layout = nullptr;
  }
  return *this;
}

DWORD DriveLayoutHolder::Assign(const DriveLayoutHolder& other) {
  if (&other == this) return ERROR_SUCCESS;
  Free();
  if (other.layout == nullptr) return ERROR_SUCCESS;
  // A held record always fits its count, whatever its style: it is copied
  // as it is (a made-up volume layout has a style no disk reports).
  DRIVE_LAYOUT_INFORMATION_EX* copy = AllocateRecord(other.layout->PartitionCount);
  if (copy == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
  std::memcpy(copy, other.layout, other.Size());
  layout = copy;
  return ERROR_SUCCESS;
}

DWORD DriveLayoutHolder::Allocate(DWORD count) {
  Free();
  if (count > (SIZE_MAX - DriveLayoutSize(0)) / sizeof(PARTITION_INFORMATION_EX)) return ERROR_INVALID_PARAMETER;
  layout = AllocateRecord(count);
  if (layout == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
  layout->PartitionCount = count;
  return ERROR_SUCCESS;
}

DWORD DriveLayoutHolder::AssignBytes(const void* record, size_t size) {
  if (record == layout && layout != nullptr) return ERROR_SUCCESS;
  DWORD check = CheckDriveLayoutRecord(record, size);
  if (check != ERROR_SUCCESS) {
    Free();
    return check;
  }
  DWORD count = static_cast<const DRIVE_LAYOUT_INFORMATION_EX*>(record)->PartitionCount;
  // A record of no entries still gets room for one, so the struct's declared
  // size is always readable.
  DRIVE_LAYOUT_INFORMATION_EX* copy = AllocateRecord(count);
  if (copy == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
  std::memcpy(copy, record, DriveLayoutSize(count));
  Free();
  layout = copy;
  return ERROR_SUCCESS;
}
