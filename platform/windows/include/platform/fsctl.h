// File-system and volume controls: the system's winioctl.h, the mount
// manager's records (a driver-kit header mingw-w64 does not ship) and the
// program's own volume filter driver.
#pragma once

#include <cstddef>
#include <functional>

#include "platform/types.h"

#ifndef IOCTL_MOUNTMGR_QUERY_POINTS
#define IOCTL_MOUNTMGR_QUERY_POINTS CTL_CODE(0x0000006D, 2, METHOD_BUFFERED, FILE_ANY_ACCESS)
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
struct MOUNTMGR_MOUNT_POINTS {
  ULONG Size;
  ULONG NumberOfMountPoints;
  MOUNTMGR_MOUNT_POINT MountPoints[1];
};
#endif
static_assert(IOCTL_MOUNTMGR_QUERY_POINTS == 0x006D0008);
static_assert(sizeof(MOUNTMGR_MOUNT_POINTS) == 32);
static_assert(sizeof(NTFS_VOLUME_DATA_BUFFER) == 96);
static_assert(sizeof(RETRIEVAL_POINTERS_BUFFER) == 32);

constexpr DWORD IOCTL_HBFLT_GET_FILE_EXTENTS = 0x804F6108;
constexpr DWORD IOCTL_HBFLT_GET_META_FILES = 0x804F610C;
constexpr DWORD IOCTL_HBFLT_GET_VOLUME_BITMAP = 0x804F624C;
constexpr DWORD IOCTL_HBFLT_BACKUP_DONE = 0x804FA240;

using VolumeDriverResponder = std::function<DWORD(LPCWSTR volume, DWORD code, const void* in, DWORD inSize,
                                                  void* out, DWORD outSize, DWORD& returned)>;
void SetVolumeDriverResponderForTest(VolumeDriverResponder responder);
