// Choosing a partition's class: the type byte or GUID says what the system
// believes, the boot sector says what is there.
#include "storage/partition_factory.h"

#include <cstring>
#include <new>

#include "platform/errors.h"
#include "storage/disk_storage.h"
#include "storage/ext2_partition.h"
#include "storage/extended_partition.h"
#include "storage/fat_partition.h"
#include "storage/fs_probe.h"
#include "storage/ntfs_partition.h"
#include "storage/swap_partition.h"
#include "storage/trace_log.h"
#include "storage/unknown_partition.h"

namespace {

template <class... A>
void Log(int level, const WCHAR* format, const A&... args) {
  Trace(L"ImageLib", level, format, args...);
}

constexpr GUID kLdmMetadataGuid = {0x5808C8AA, 0x7E8F, 0x42E0, {0x85, 0xD2, 0xE1, 0xE9, 0x04, 0x34, 0xCF, 0xB3}};
constexpr GUID kLdmDataGuid = {0xAF9B60A0, 0x1431, 0x4F62, {0xBC, 0x68, 0x33, 0x11, 0x71, 0x4A, 0x69, 0xAD}};
constexpr GUID kLinuxDataGuid = {0x0FC63DAF, 0x8483, 0x4772, {0x8E, 0x79, 0x3D, 0x69, 0xD8, 0x47, 0x7D, 0xE4}};
constexpr GUID kLinuxSwapGuid = {0x0657FD6D, 0xA4AB, 0x43C4, {0x84, 0xE5, 0x09, 0x33, 0xC8, 0x4B, 0x4F, 0x4F}};

// Linux's own GPT types stand for the MBR types 0x83 and 0x82, so their
// partitions take the same probes instead of being copied whole.
BYTE LinuxGptType(const GUID& type) {
  if (type == kLinuxDataGuid) return 0x83;
  if (type == kLinuxSwapGuid) return 0x82;
  return 0;
}

BYTE GptKind(const GUID& type) {
  if (type == PARTITION_BASIC_DATA_GUID || type == PARTITION_MSFT_RECOVERY_GUID || type == kLdmMetadataGuid ||
      type == kLdmDataGuid) {
    return 7;
  }
  if (type == PARTITION_SYSTEM_GUID) return 11;
  if (type == PARTITION_MSFT_RESERVED_GUID || LinuxGptType(type) != 0) return 0;
  Log(TRACE_WARNING, L"Unknown GPT partition type: {%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}\n",
      static_cast<DWORD>(type.Data1), static_cast<DWORD>(type.Data2), static_cast<DWORD>(type.Data3),
      static_cast<DWORD>(type.Data4[0]), static_cast<DWORD>(type.Data4[1]), static_cast<DWORD>(type.Data4[2]),
      static_cast<DWORD>(type.Data4[3]), static_cast<DWORD>(type.Data4[4]), static_cast<DWORD>(type.Data4[5]),
      static_cast<DWORD>(type.Data4[6]), static_cast<DWORD>(type.Data4[7]));
  return 0;
}

}  // namespace

int MatchFatBootSector(const BYTE* b, BYTE* fatType) {
  DWORD bytesPerSector = FsU16(b, 11);
  if (bytesPerSector != 512) {
    Log(TRACE_INFO, L"Match FAT type, sector size: %u\n", bytesPerSector);
    return 0;
  }
  DWORD sectorsPerTrack = FsU16(b, 24), heads = FsU16(b, 26);
  if (sectorsPerTrack < 1 || sectorsPerTrack > 63 || heads < 1 || heads > 255) {
    Log(TRACE_INFO, L"Match FAT type, sectors per track: %u, heads: %u\n", sectorsPerTrack, heads);
    return 0;
  }
  DWORD fats = b[16], fat16 = FsU16(b, 22), fat32 = FsU32(b, 36);
  if (fats == 0 || (fat16 == 0 && fat32 == 0)) {
    Log(TRACE_INFO, L"Match FAT type, fat count: %u, length(FAT16/FAT32): %u/%u\n", fats, fat16, fat32);
    return 0;
  }
  DWORD sectorsPerCluster = b[13];
  if (sectorsPerCluster == 0) {
    Log(TRACE_INFO, L"Match FAT type, cluster size: %u\n", sectorsPerCluster);
    return 0;
  }
  // The variant follows the count of data clusters, as the FAT class reads
  // it; a sector whose areas contradict each other has no such count.
  FatGeometry geometry;
  if (!ReadFatGeometry(b, &geometry)) {
    Log(TRACE_INFO, L"Match FAT type, reserved: %u, total sectors: %I64u\n", static_cast<DWORD>(FsU16(b, 14)),
        static_cast<UINT64>(FsU16(b, 19) != 0 ? FsU16(b, 19) : FsU32(b, 32)));
    return 0;
  }
  *fatType = geometry.fatType;
  return 1;
}

int IsNtfsBootSector(const BYTE* b, DWORD diskSectorSize) {
  if (std::memcmp(b + 3, "NTFS    ", 8) != 0) return 0;
  // NTFS counts in 512-byte sectors or in the disk's own (Windows formats a
  // 4Kn disk with 4096), and mkntfs on a file writes no geometry: 0 heads
  // and sectors per track. The metadata checks that follow place nothing by
  // either.
  const DWORD bytesPerSector = FsU16(b, 11), sectorsPerTrack = FsU16(b, 24), heads = FsU16(b, 26);
  return (bytesPerSector == 512 || (bytesPerSector == diskSectorSize && diskSectorSize <= 4096)) &&
         sectorsPerTrack <= 63 && heads <= 255 && b[13] != 0 && b[16] == 0 && FsU16(b, 22) == 0 &&
         FsU16(b, 17) == 0;
}

PartitionKind ChoosePartitionKind(DWORD diskNumber, const PARTITION_INFORMATION_EX& entry, DWORD index,
                                  const BYTE* bootSector, DWORD diskSectorSize) {
  BYTE t = 0, k = 0;
  bool mbr = entry.PartitionStyle == PARTITION_STYLE_MBR;
  if (mbr) {
    t = entry.Mbr.PartitionType;
    if (IsMbrContainerType(t)) return PartitionKind::Extended;
    k = t & 0xCF;
  } else if (entry.PartitionStyle == PARTITION_STYLE_GPT) {
    k = GptKind(entry.Gpt.PartitionType);
    t = LinuxGptType(entry.Gpt.PartitionType);
  }
  BYTE fat = 0;
  if (k == 1 || k == 4 || k == 6 || k == 11 || k == 12 || k == 14) {
    if (MatchFatBootSector(bootSector, &fat)) return PartitionKind::Fat;
    if (mbr) {
      Log(TRACE_INFO, L"OS reports the file system of disk %u partition %u is FAT(0x%X), but it isn't\n", diskNumber,
          index, static_cast<DWORD>(t));
    }
    if (IsNtfsBootSector(bootSector, diskSectorSize)) return PartitionKind::Ntfs;
  } else if (k == 7) {
    if (IsNtfsBootSector(bootSector, diskSectorSize)) return PartitionKind::Ntfs;
    if (mbr) {
      Log(TRACE_INFO, L"OS reports the file system of disk %u partition %u is NTFS(0x%X), but it isn't\n", diskNumber,
          index, static_cast<DWORD>(t));
    }
    if (MatchFatBootSector(bootSector, &fat)) return PartitionKind::Fat;
  }
  if (t == 0x82) return PartitionKind::LinuxSwap;
  if (t == 0x83) {
    DWORD magic = FsU16(bootSector, 1080);
    if (magic == 0xEF53) return PartitionKind::Ext2;
    Log(TRACE_WARNING, L"Probe EXT2/EXT3 file system, magic not much 0x%X, expected: 0x%X\n", magic, 0xEF53u);
    Log(TRACE_WARNING, L"Unknown linux partition %u, type: %u\n", entry.PartitionNumber, static_cast<DWORD>(t));
    return PartitionKind::Unknown;
  }
  Log(TRACE_NOTICE, L"Partition %u, unknown type: %u\n", entry.PartitionNumber, static_cast<DWORD>(t));
  return PartitionKind::Unknown;
}

CPartitionStorage* CreatePartitionStorage(CDiskStorage* disk, const PARTITION_INFORMATION_EX& entry, DWORD index,
                                          const BYTE* bootSector) {
  PartitionKind kind = ChoosePartitionKind(disk != nullptr ? disk->diskNumber : 0, entry, index, bootSector,
                                           disk != nullptr ? disk->geometry.BytesPerSector : 512);
  switch (kind) {
    case PartitionKind::Extended:
      return new (std::nothrow) CExtendedPartition(disk, entry, index, bootSector);
    case PartitionKind::Fat:
      return new (std::nothrow) CFatPartition(disk, entry, index, bootSector);
    case PartitionKind::Ntfs:
      return new (std::nothrow) CNtfsPartition(disk, entry, index, bootSector);
    case PartitionKind::Ext2:
      return new (std::nothrow) CExt2Partition(disk, entry, index, bootSector);
    case PartitionKind::LinuxSwap:
      return new (std::nothrow) CLinuxSwapPartition(disk, entry, index, bootSector);
    case PartitionKind::Unknown:
    default:
      return new (std::nothrow) CUnknownPartition(disk, entry, index, bootSector);
  }
}
