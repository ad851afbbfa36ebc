// CDiskStorage: one physical disk ("\\.\PhysicalDriveN") with its geometry,
// length, first sector and drive layout, and one partition object per
// partition. Backups read it by regions of used data; restores clean it,
// lay it out again and write it.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "platform/devices.h"
#include "platform/types.h"
#include "storage/async_io.h"
#include "storage/partition_mask.h"
#include "storage/storage_base.h"
#include "storage/storage_region.h"

class CPartitionStorage;

enum DiskBusType : int { DISK_BUS_OTHER = 0, DISK_BUS_IDE = 1, DISK_BUS_SCSI = 2, DISK_BUS_USB = 3 };

constexpr size_t DISK_PATH_CHARS = 260;
constexpr DWORD DISK_PAGE_BYTES = 4096;

// Clean refuses a disk that has partitions unless forced, and always one
// that the running system needs.
constexpr DWORD TRX_ERROR_DISK_HAS_PARTITIONS = 0x70000120;
constexpr DWORD TRX_ERROR_SYSTEM_DISK = 0x70000121;
constexpr DWORD TRX_ERROR_LAYOUT_NO_MEMORY = 0x70000000;

// The sector sizes disks are taken with: 512 and 4096 bytes.
constexpr bool IsSupportedSectorSize(DWORD bytes) { return bytes == 512 || bytes == 4096; }
// Why a disk of another sector size is refused: its number, then its sector size.
inline constexpr const WCHAR* UNSUPPORTED_SECTOR_SIZE_TEXT =
    L"Disk %u has a sector size of %u bytes, which is not supported (only 512 and 4096)\n";

class CDiskStorage : public CStorageBase {
 public:
  CDiskStorage(DWORD diskNumber, int readOnly, const WCHAR* friendlyName, const WCHAR* idText);
  ~CDiskStorage() override;

  virtual int HasSystemPartition(int* partitionNumber);

  // Open, geometry and layout.
  DWORD Initialize();
  DWORD Open(int openPartitions, int overlapped);
  void Close(int closePartitions);
  int HasPartitions();
  // The geometry was read and gives a sector size disks are not taken with.
  bool HasUnsupportedSectorSize() const {
    return geometry.BytesPerSector != 0 && !IsSupportedSectorSize(geometry.BytesPerSector);
  }
  DWORD QueryBusType();
  int GetGptUsableLba(UINT64* first, UINT64* last);
  UINT64 GetFirstPartitionOffset();
  CPartitionStorage* FindPartition(DWORD number);
  CPartitionStorage* GetPartition(DWORD index);
  // The partition, never an extended one, that holds the range whole.
  CPartitionStorage* FindPartitionByRange(UINT64 offset, UINT64 length);
  CPartitionStorage* FindPartitionByVolumeName(const WCHAR* volume);

  // Transfers: offsets and lengths in whole sectors, page-aligned buffers.
  DWORD Read(UINT64 offset, void* buffer, DWORD length);
  DWORD Write(UINT64 offset, const void* buffer, DWORD length);
  DWORD SubmitAsyncIo(UINT64 offset, void* buffer, DWORD length, int isWrite, AsyncIoCallback callback, void* user);

  // The areas a backup copies; the caller owns (and deletes) what is appended.
  DWORD DigestUsedData(std::vector<StorageRegion*>& regions, PartitionMask mask, int differential,
                       PartitionMask diffMask);

  // Preparing a disk for a restore.
  DWORD Clean(int force);
  DWORD SetDriveLayout(const DRIVE_LAYOUT_INFORMATION_EX* record, size_t recordBytes);
  DWORD CreateDisk();
  DWORD UpdateDriveLayout();
  DWORD WriteMbr(const BYTE* sector);
  // Has the system read the table afresh, after it was written sector by sector.
  DWORD UpdateProperties();
  DWORD DeleteDriveLayout();
  DWORD Online();
  DWORD ShrinkPartition(DWORD number, UINT64 newLength);
  // After a partition restore: the partition's entry takes the type of the
  // image's entry (MBR type byte, GPT type GUID, same table style only) and,
  // when newLength is shorter, that length, in one table write; none when
  // nothing changes.
  DWORD AdoptPartitionEntry(DWORD number, const PARTITION_INFORMATION_EX& source, UINT64 newLength);

  // The disk is taken as one without a table, for a backup that copies a
  // table no restore could write: the partition objects go and the cached
  // layout becomes an empty record of no style, so every sector is copied
  // and the image restores as the disk was. 0, or 8 when no memory.
  DWORD TakeWithoutTable();

  // Entries of the table on the disk that its layout cannot list, in the
  // disk's sectors: GPT entries that run past the disk's end, and an MBR's
  // GPT protective entry with no sound GPT behind it (the layout then has
  // no style). Each read again from the disk; 0 or a read's error.
  struct UnlistedTableEntry {
    DWORD slot;    // from 1
    UINT64 first, last;
  };
  DWORD FindGptEntriesPastEnd(std::vector<UnlistedTableEntry>* out);
  DWORD FindLoneProtectiveEntry(std::vector<UnlistedTableEntry>* out);

  // The cached layout's entries (0 without a layout).
  DWORD LayoutCount() const { return layout != nullptr ? layout->PartitionCount : 0; }
  PARTITION_INFORMATION_EX* LayoutEntry(DWORD i) { return &layout->PartitionEntry[i]; }

  // What the last DigestUsedData left out that the file systems hold, one
  // line each, for the backup's message; empty when nothing.
  std::wstring usedDataNotes;

  DWORD diskNumber;
  WCHAR idText[DISK_PATH_CHARS] = {};
  WCHAR path[DISK_PATH_CHARS] = {};
  int busType = DISK_BUS_OTHER;
  HANDLE handle = INVALID_HANDLE_VALUE;
  int overlapped = 0;
  BYTE* firstSector = nullptr;
  DISK_GEOMETRY geometry{};
  INT64 length = 0;
  int partitionStyle = PARTITION_STYLE_RAW;
  // What the last Initialize gave: a disk that did not answer its controls
  // (1117, 21...) is listed with the code, not taken for an empty disk.
  DWORD initializeResult = 0;
  DWORD layoutSize = 0;
  DRIVE_LAYOUT_INFORMATION_EX* layout = nullptr;
  std::map<DWORD, CPartitionStorage*> partitions;
  std::vector<CPartitionStorage*> topLevel;

 private:
  DWORD OpenHandle(int asOverlapped);
  DWORD Probe();
  PARTITION_INFORMATION_EX* FindLayoutEntry(DWORD number);
  DWORD LoadDriveLayout();
  bool PrimaryGptSound();
  // The GPT header at `lba` and its entry array (when asked for), and
  // whether both pass their checks.
  bool ReadSoundGptCopy(UINT64 lba, std::vector<BYTE>* header, std::vector<BYTE>* array);
  DWORD AddUnlistedMbrEntries(std::vector<StorageRegion*>& regions, size_t from);
  // A logical drive the table does not list: the byte offset of its extended
  // boot record and its bytes on the disk.
  struct UnlistedArea {
    UINT64 record, start, end;
  };
  DWORD FindUnlistedLogicalDrives(std::vector<UnlistedArea>* out);
  DWORD AddFileSystemTails(std::vector<StorageRegion*>& regions, size_t from, bool areas);
  DWORD BuildPartitions();
  DWORD WalkLayoutEntries(int style, PARTITION_INFORMATION_EX* entries, DWORD count, CPartitionStorage* parent,
                          DWORD* nextIndex);
  DWORD ReadBootSector(UINT64 offset, BYTE* page);
  void DeletePartitions();
  void FreeLayout();
  // Sends a layout to the disk with the rewrite flags set, clearing them after.
  DWORD SendLayout(DWORD* error);
};

// Page-aligned zeroed memory for raw I/O, freed with FreeDiskPage.
BYTE* AllocateDiskPage(size_t bytes);
void FreeDiskPage(BYTE* page);

// Appends, as areas outside partitions copied sector by sector, every sector
// of bytes [start, end) that no region of `regions` from `from` on covers.
DWORD AddUncoveredAreas(std::vector<StorageRegion*>& regions, size_t from, UINT64 start, UINT64 end,
                        DWORD sectorSize);
