// Disk and storage controls: the system's winioctl.h and ntddscsi.h, the
// records mingw-w64 10 lacks, and the program's own layout helpers. The
// sizes are pinned as on every build: image files store these records.
#pragma once

#include "platform/types.h"

#include <cstddef>

#include <ntddscsi.h>

#ifndef PARTITION_LINUX_EXTENDED
constexpr BYTE PARTITION_LINUX_EXTENDED = 0x85;
#endif

// Windows' IsContainerPartition knows 5 and 0x0F only; an EBR chain may also
// be opened or continued by a Linux extended entry.
inline bool IsMbrContainerType(BYTE type) {
  return type == PARTITION_EXTENDED || type == PARTITION_XINT13_EXTENDED || type == PARTITION_LINUX_EXTENDED;
}

// The disk-attribute controls of the Windows SDK (missing from mingw-w64 10).
#ifndef IOCTL_DISK_GET_DISK_ATTRIBUTES
#define IOCTL_DISK_GET_DISK_ATTRIBUTES CTL_CODE(IOCTL_DISK_BASE, 0x003c, METHOD_BUFFERED, FILE_ANY_ACCESS)
#define IOCTL_DISK_SET_DISK_ATTRIBUTES CTL_CODE(IOCTL_DISK_BASE, 0x003d, METHOD_BUFFERED, FILE_READ_ACCESS | FILE_WRITE_ACCESS)
#define DISK_ATTRIBUTE_OFFLINE 0x0000000000000001ull
#define DISK_ATTRIBUTE_READ_ONLY 0x0000000000000002ull
struct GET_DISK_ATTRIBUTES {
  DWORD Version;
  DWORD Reserved1;
  DWORDLONG Attributes;
};
struct SET_DISK_ATTRIBUTES {
  DWORD Version;
  BOOLEAN Persist;
  BYTE Reserved1[3];
  DWORDLONG Attributes;
  DWORDLONG AttributesMask;
  DWORD Reserved2[4];
};
#endif
static_assert(IOCTL_DISK_GET_DISK_ATTRIBUTES == 0x000700F0);
static_assert(IOCTL_DISK_SET_DISK_ATTRIBUTES == 0x0007C0F4);
static_assert(sizeof(GET_DISK_ATTRIBUTES) == 16);
static_assert(sizeof(SET_DISK_ATTRIBUTES) == 40);

static_assert(sizeof(PARTITION_INFORMATION_MBR) == 24);
static_assert(sizeof(PARTITION_INFORMATION_EX) == 144);
static_assert(offsetof(DRIVE_LAYOUT_INFORMATION_EX, PartitionEntry) == 48);
static_assert(sizeof(STORAGE_DEVICE_DESCRIPTOR) == 40);
static_assert(sizeof(SCSI_PASS_THROUGH) == 56);

// Bytes of a drive-layout record with `count` entries.
constexpr size_t DriveLayoutSize(size_t count) { return 48 + 144 * count; }

// Well-known GPT partition types (diskguid.h declares them only for linking).
constexpr GUID kPartitionBasicDataGuid = {0xEBD0A0A2, 0xB9E5, 0x4433, {0x87, 0xC0, 0x68, 0xB6, 0xB7, 0x26, 0x99, 0xC7}};
#define PARTITION_BASIC_DATA_GUID kPartitionBasicDataGuid
constexpr GUID kPartitionSystemGuid = {0xC12A7328, 0xF81F, 0x11D2, {0xBA, 0x4B, 0x00, 0xA0, 0xC9, 0x3E, 0xC9, 0x3B}};
#define PARTITION_SYSTEM_GUID kPartitionSystemGuid
constexpr GUID kPartitionMsftReservedGuid = {0xE3C9E316, 0x0B5C, 0x4DB8, {0x81, 0x7D, 0xF9, 0x2D, 0xF0, 0x02, 0x15, 0xAE}};
#define PARTITION_MSFT_RESERVED_GUID kPartitionMsftReservedGuid
constexpr GUID kPartitionMsftRecoveryGuid = {0xDE94BBA4, 0x06D1, 0x4D40, {0xA1, 0x6A, 0xBF, 0xD5, 0x01, 0x79, 0xD6, 0xAC}};
#define PARTITION_MSFT_RECOVERY_GUID kPartitionMsftRecoveryGuid
