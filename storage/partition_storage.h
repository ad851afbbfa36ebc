// CPartitionStorage: one partition of a disk. It reads through its volume
// while the volume is mounted and through the disk at the partition's
// offset otherwise; one subclass per file system builds the used-block
// bitmap that a backup copies.
#pragma once

#include <vector>

#include "platform/devices.h"
#include "platform/types.h"
#include "storage/async_io.h"
#include "storage/storage_base.h"
#include "storage/storage_bitmap.h"

class CDiskStorage;

constexpr size_t PARTITION_BOOT_SECTOR_BYTES = 4096;
constexpr size_t PARTITION_PATH_CHARS = 260;

// No handle could be had for writing a partition.
constexpr DWORD TRX_ERROR_NO_WRITE_HANDLE = 0x700000B1;
// An operation the storage object does not offer (a container's bitmap, a sector size).
constexpr DWORD TRX_ERROR_UNSUPPORTED = 0x7000000F;
// The driver's change bitmap is broken.
constexpr DWORD TRX_ERROR_BROKEN_CHANGE_BITMAP = 0x70000020;

class CPartitionStorage : public CStorageBase {
 public:
  CPartitionStorage(CDiskStorage* disk, const PARTITION_INFORMATION_EX& entry, DWORD index, const BYTE* bootSector);
  ~CPartitionStorage() override;

  int IsSystem() override;
  // Whether a page file the registry lists lies on the partition's volume.
  int HoldsPageFile() const;
  virtual int GetUsedBytes(UINT64* bytes);
  virtual int ProbeFileSystem() = 0;
  virtual DWORD BuildUsedBitmap(CStorageBitmap* bitmap, int* sectorsPerBit, int applySnapshotDiff) = 0;
  virtual DWORD GetUsedBitmap(CStorageBitmap* bitmap, int* sectorsPerBit, int applySnapshotDiff) = 0;
  virtual DWORD Mount();
  virtual DWORD Dismount(int deleteMountPoint, int force);

  DWORD Initialize();
  DWORD Open(int overlapped);
  DWORD OpenForWrite(int overlapped);
  void Close();
  int IsVolumeMounted();

  DWORD Read(HANDLE handle, UINT64 offset, void* buffer, DWORD length);
  DWORD Write(UINT64 offset, const void* buffer, DWORD length);
  // Units of 512 bytes on a disk of any sector size.
  DWORD ReadSectors(UINT64 sector, void* buffer, DWORD count);
  DWORD SubmitAsyncIo(UINT64 offset, void* buffer, DWORD length, int isWrite, AsyncIoCallback callback, void* user);

  // Clears the clusters (clusterBytes each) that the filter driver saw no
  // change in since the last backup; the driver's rules are ApplyChangeBitmap's.
  DWORD ApplySnapshotDifference(CStorageBitmap* bitmap, UINT64 clusterBytes);
  int HasRecognisedFileSystem();

  // The snapshot device's path comes from the snapshot provider: it is taken
  // only as a terminated device path ("\\?\..." or "\\.\...") that names
  // no parent or current folder and has no trailing backslash, since file
  // names are appended to it. 87 and an empty device otherwise.
  DWORD SetSnapshotDevice(const WCHAR* text, size_t capacity);
  // While the snapshot device is open every read of the partition goes to it,
  // so a backup copies the frozen state; writes never do.
  DWORD OpenSnapshotDevice(int overlapped);
  int CloseSnapshotDevice();

  int IsHidden() const;
  DWORD PartitionNumber() const { return entry.PartitionNumber; }
  UINT64 Start() const { return static_cast<UINT64>(entry.StartingOffset.QuadPart); }
  UINT64 Length() const { return static_cast<UINT64>(entry.PartitionLength.QuadPart); }
  BYTE MbrType() const { return entry.PartitionStyle == PARTITION_STYLE_MBR ? entry.Mbr.PartitionType : 0; }

  HANDLE volumeHandle = INVALID_HANDLE_VALUE;
  int volumeOverlapped = 0;
  HANDLE snapshotHandle = INVALID_HANDLE_VALUE;
  int snapshotOverlapped = 0;
  int locked = 0;
  DWORD sectorSize = 512;
  CDiskStorage* disk;
  PARTITION_INFORMATION_EX entry;
  BYTE fatType = 0;
  DWORD index;
  WCHAR shortName[STORAGE_NAME_CHARS] = {};
  BYTE bootSector[PARTITION_BOOT_SECTOR_BYTES];
  WCHAR fileSystemName[16] = {};
  int recognized = 0;
  int useVolumeHandle = 0;
  WCHAR volumeName[PARTITION_PATH_CHARS] = {};
  int mountedByUs = 0;
  WCHAR driveText[4] = {};
  WCHAR snapshotDevice[PARTITION_PATH_CHARS] = {};
  UINT64 usedBytes = 0;
  DWORD allocationUnit = 8;
  // Bytes from the partition's start that its file system spans when its own
  // figures reach past the entry's end (set by the probe); 0 otherwise.
  UINT64 fileSystemBytes = 0;
  int isContainer = 0;
  std::vector<CPartitionStorage*> children;

 protected:
  void SetFileSystemName(const WCHAR* text);
  // The handle reads go to: the snapshot when open, else the volume while it
  // is mounted; invalid means the disk at the partition's offset.
  HANDLE ReadHandle(int* overlapped) const;
  // Finds the volume on the partition through its NT device name, with its
  // drive letter, and opens it.
  void FindVolume();
  // The default GetUsedBitmap of most file systems: no snapshot difference.
  DWORD BuildWithoutDifference(CStorageBitmap* bitmap, int* sectorsPerBit);

 private:
  // Whole sectors at a byte offset of the partition, from the handle
  // ReadHandle gives or the disk.
  DWORD ReadWholeSectors(UINT64 offset, void* buffer, DWORD length);
};
