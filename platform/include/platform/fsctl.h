// File-system, volume and mount-manager controls and the records they
// exchange, laid out as on 64-bit Windows, plus the control codes of the
// program's own volume filter driver.
#pragma once

#include <cstddef>

#include "platform/mount_manager.h"
#include "platform/types.h"

// File-system controls on a volume handle (or, for retrieval pointers, a file).
constexpr DWORD FSCTL_LOCK_VOLUME = 0x00090018;
constexpr DWORD FSCTL_UNLOCK_VOLUME = 0x0009001C;
constexpr DWORD FSCTL_DISMOUNT_VOLUME = 0x00090020;
constexpr DWORD FSCTL_IS_VOLUME_MOUNTED = 0x00090028;
constexpr DWORD FSCTL_GET_NTFS_VOLUME_DATA = 0x00090064;
constexpr DWORD FSCTL_GET_VOLUME_BITMAP = 0x0009006F;
constexpr DWORD FSCTL_GET_RETRIEVAL_POINTERS = 0x00090073;
constexpr DWORD FSCTL_EXTEND_VOLUME = 0x000900F0;

constexpr DWORD IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS = 0x00560000;

// The volume filter driver's controls (file extents, metadata files, change
// bitmap piece, backup done).
constexpr DWORD IOCTL_HBFLT_GET_FILE_EXTENTS = 0x804F6108;
constexpr DWORD IOCTL_HBFLT_GET_META_FILES = 0x804F610C;
constexpr DWORD IOCTL_HBFLT_GET_VOLUME_BITMAP = 0x804F624C;
constexpr DWORD IOCTL_HBFLT_BACKUP_DONE = 0x804FA240;

struct NTFS_VOLUME_DATA_BUFFER {
  LARGE_INTEGER VolumeSerialNumber;
  LARGE_INTEGER NumberSectors;
  LARGE_INTEGER TotalClusters;
  LARGE_INTEGER FreeClusters;
  LARGE_INTEGER TotalReserved;
  DWORD BytesPerSector;
  DWORD BytesPerCluster;
  DWORD BytesPerFileRecordSegment;
  DWORD ClustersPerFileRecordSegment;
  LARGE_INTEGER MftValidDataLength;
  LARGE_INTEGER MftStartLcn;
  LARGE_INTEGER Mft2StartLcn;
  LARGE_INTEGER MftZoneStart;
  LARGE_INTEGER MftZoneEnd;
};
static_assert(sizeof(NTFS_VOLUME_DATA_BUFFER) == 96);
static_assert(offsetof(NTFS_VOLUME_DATA_BUFFER, BytesPerCluster) == 44);

struct STARTING_LCN_INPUT_BUFFER {
  LARGE_INTEGER StartingLcn;
};

struct VOLUME_BITMAP_BUFFER {
  LARGE_INTEGER StartingLcn;
  LARGE_INTEGER BitmapSize;  // clusters from StartingLcn to the end of the volume
  BYTE Buffer[1];
};
static_assert(offsetof(VOLUME_BITMAP_BUFFER, Buffer) == 16);

struct STARTING_VCN_INPUT_BUFFER {
  LARGE_INTEGER StartingVcn;
};

struct RETRIEVAL_POINTERS_BUFFER {
  DWORD ExtentCount;
  DWORD Reserved;
  LARGE_INTEGER StartingVcn;
  struct {
    LARGE_INTEGER NextVcn;
    LARGE_INTEGER Lcn;  // -1 for a run that holds no clusters
  } Extents[1];
};
static_assert(sizeof(RETRIEVAL_POINTERS_BUFFER) == 32);
static_assert(offsetof(RETRIEVAL_POINTERS_BUFFER, Extents) == 16);

struct DISK_EXTENT {
  DWORD DiskNumber;
  DWORD Reserved;
  LARGE_INTEGER StartingOffset;
  LARGE_INTEGER ExtentLength;
};
static_assert(sizeof(DISK_EXTENT) == 24);

struct VOLUME_DISK_EXTENTS {
  DWORD NumberOfDiskExtents;
  DWORD Reserved;
  DISK_EXTENT Extents[1];
};
static_assert(sizeof(VOLUME_DISK_EXTENTS) == 32);


// No filter driver runs here; tests answer its controls with a responder
// (volume GUID path without trailing backslash, control, buffers). An empty
// function removes it.
#include <functional>
using VolumeDriverResponder = std::function<DWORD(LPCWSTR volume, DWORD code, const void* in, DWORD inSize,
                                                  void* out, DWORD outSize, DWORD& returned)>;
void SetVolumeDriverResponderForTest(VolumeDriverResponder responder);
