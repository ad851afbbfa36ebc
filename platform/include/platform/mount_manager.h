// The mount manager's query and the records of its reply, laid out as on
// 64-bit Windows. A driver-kit header there, which mingw-w64 does not ship,
// so every build takes it from here.
#pragma once

#include <cstddef>

#include "platform/types.h"

constexpr DWORD IOCTL_MOUNTMGR_QUERY_POINTS = 0x006D0008;

// Offsets count from the start of the reply (or of the request); lengths are
// in bytes of UTF-16LE text (the unique id: raw bytes).
struct MOUNTMGR_MOUNT_POINT {
  ULONG SymbolicLinkNameOffset;
  USHORT SymbolicLinkNameLength;
  USHORT Reserved1;
  ULONG UniqueIdOffset;
  USHORT UniqueIdLength;
  USHORT Reserved2;
  ULONG DeviceNameOffset;
  USHORT DeviceNameLength;
  USHORT Reserved3;
};
static_assert(sizeof(MOUNTMGR_MOUNT_POINT) == 24);

struct MOUNTMGR_MOUNT_POINTS {
  ULONG Size;  // bytes the whole reply needs
  ULONG NumberOfMountPoints;
  MOUNTMGR_MOUNT_POINT MountPoints[1];
};
static_assert(sizeof(MOUNTMGR_MOUNT_POINTS) == 32);
