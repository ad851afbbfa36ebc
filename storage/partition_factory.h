// CreatePartitionStorage: picks the partition class for one layout entry by
// its type and by testing its boot sector, and the boot-sector tests
// themselves.
#pragma once

#include "platform/devices.h"
#include "platform/types.h"

class CDiskStorage;
class CPartitionStorage;

// FAT variants reported by MatchFatBootSector.
constexpr BYTE FAT_TYPE_FAT12 = 1;
constexpr BYTE FAT_TYPE_FAT16 = 6;
constexpr BYTE FAT_TYPE_FAT32 = 11;

// 1 and the FAT variant when the 4096-byte copy starts with a FAT boot sector.
int MatchFatBootSector(const BYTE* bootSector, BYTE* fatType);
// 1 when the copy starts with an NTFS boot sector made for 512-byte sectors
// or for sectors of the disk's own size.
int IsNtfsBootSector(const BYTE* bootSector, DWORD diskSectorSize = 512);

// The file-system kind the choice settles on.
enum class PartitionKind : int { Unknown, Fat, Ntfs, Ext2, LinuxSwap, Extended };

// The kind for an entry whose boot sector is given (4096 bytes), on a disk
// of the given sector size, with the choice's log lines; diskNumber and
// index only name the partition there.
PartitionKind ChoosePartitionKind(DWORD diskNumber, const PARTITION_INFORMATION_EX& entry, DWORD index,
                                  const BYTE* bootSector, DWORD diskSectorSize = 512);

// A new, uninitialized partition object of the chosen class, or null when no memory.
CPartitionStorage* CreatePartitionStorage(CDiskStorage* disk, const PARTITION_INFORMATION_EX& entry, DWORD index,
                                          const BYTE* bootSector);
