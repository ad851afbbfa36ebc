// CVolumeStorage: one volume as the mount manager reports it, reached by its
// volume GUID path. Subclasses per file system build a used-cluster bitmap in
// the volume's own cluster units: NTFS, FAT, and an unknown kind copied whole.
#pragma once

#include <vector>

#include "platform/devices.h"
#include "platform/fsctl.h"
#include "platform/types.h"
#include "storage/async_io.h"
#include "storage/storage_base.h"
#include "storage/storage_bitmap.h"

constexpr size_t VOLUME_PATH_CHARS = 260;

enum FileSystemCode : int { FS_NA = 0, FS_RAW = 1, FS_FAT = 2, FS_FAT32 = 3, FS_NTFS = 4 };
// The code for a name GetVolumeInformationW reports, matched exactly; 0 for none.
int FileSystemCodeOf(const WCHAR* name);

struct VolumeBitmapRegion {
  UINT64 length = 0;
  UINT64 usedBytes = 0;
  UINT64 bytesPerBit = 0;
  int bytesPerBitShift = 0;
  CStorageBitmap bitmap;
};

class CVolumeStorage : public CStorageBase {
 public:
  explicit CVolumeStorage(const WCHAR* deviceName);
  ~CVolumeStorage() override;

  int IsSystem() override { return (flags & 3) != 0; }
  virtual DWORD GetBitmap(CStorageBitmap* bitmap, UINT64* bytesPerBit, int applySnapshotDiff) = 0;
  virtual DWORD GetBitmapRegion(VolumeBitmapRegion* region, int applySnapshotDiff);
  // One bit for the whole volume, so a backup copies every byte of it; `why`
  // (when given) is logged with the volume's name.
  DWORD CopyWhole(const WCHAR* why, CStorageBitmap* bitmap, UINT64* bytesPerBit);

  DWORD Initialize();
  DWORD Open(int overlapped);
  DWORD OpenForWrite(int overlapped);
  void Close();
  DWORD WriteAt(UINT64 offset, const void* buffer, DWORD length);
  // Overlapped transfer: reads from the snapshot handle when one is open,
  // writes always to the volume handle (a snapshot is read-only); the
  // callback runs during the caller's alertable waits.
  DWORD SubmitAsyncIo(UINT64 offset, void* buffer, DWORD length, int isWrite, AsyncIoCallback callback, void* user);
  DWORD ApplySnapshotDifference(CStorageBitmap* bitmap, UINT64 clusterBytes);

  WCHAR deviceName[VOLUME_PATH_CHARS] = {};
  WCHAR guidPath[VOLUME_PATH_CHARS] = {};
  WCHAR guidRoot[VOLUME_PATH_CHARS] = {};
  WCHAR uniqueId[VOLUME_PATH_CHARS] = {};
  WCHAR label[VOLUME_PATH_CHARS] = {};
  WCHAR driveRoot[VOLUME_PATH_CHARS] = {};
  DISK_GEOMETRY geometry = {};
  INT64 length = 0;
  int fileSystemCode = FS_NA;
  UINT64 clusterBytes = 0;
  UINT64 usedBytes = 0;
  int flags = 0;
  std::vector<DISK_EXTENT> extents;
  WCHAR snapshotDevice[VOLUME_PATH_CHARS] = {};
  HANDLE volumeHandle = INVALID_HANDLE_VALUE;
  int volumeOverlapped = 0;
  HANDLE snapshotHandle = INVALID_HANDLE_VALUE;
  int snapshotOverlapped = 0;
  int locked = 0;

 protected:
  // Closes the volume handle (dismounting and unlocking it when locked); the
  // snapshot handle stays.
  void CloseVolumeHandle();
  // The snapshot handle when open, else the volume handle, with its flag.
  HANDLE ReadHandle(int* overlapped) const;
  AsyncIoOwner AsyncOwner() const;
  DWORD GetDiskExtents();
  void QueryUsedBytes();
  void ExcludeFile(CStorageBitmap* bitmap, const WCHAR* file);
  void ExcludeMetaFiles(CStorageBitmap* bitmap);
};

class CNtfsVolume : public CVolumeStorage {
 public:
  using CVolumeStorage::CVolumeStorage;
  DWORD GetBitmap(CStorageBitmap* bitmap, UINT64* bytesPerBit, int applySnapshotDiff) override;
};

class CFatVolume : public CVolumeStorage {
 public:
  using CVolumeStorage::CVolumeStorage;
  DWORD GetBitmap(CStorageBitmap* bitmap, UINT64* bytesPerBit, int applySnapshotDiff) override;
};

class CUnknownVolume : public CVolumeStorage {
 public:
  using CVolumeStorage::CVolumeStorage;
  DWORD GetBitmap(CStorageBitmap* bitmap, UINT64* bytesPerBit, int applySnapshotDiff) override;
};

// The used clusters of an open FAT volume, one bit per cluster from the
// volume's first byte (the boot area and tables in the first bits). The
// table width follows the count of data clusters, not the caller's guess.
DWORD BuildFatVolumeBitmap(HANDLE handle, int sixteenBit, CStorageBitmap* bitmap, UINT64* clusterBytes, int overlapped);
