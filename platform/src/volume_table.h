// Internal: the machine's volumes. Every partition that carries a volume gets
// an NT device name "\Device\HarddiskVolumeN", a volume GUID derived from the
// disk's and the partition's identity, the mount manager's unique id and its
// letters and mount folders. Names stay the same across layout rewrites; the
// table is rebuilt when a layout changes or another machine is loaded.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/src/kernel_object.h"
#include "platform/types.h"

// What a volume's handles share while the table lives on: the lock and the
// dismount, kept per unique id so a rebuilt table finds them again.
struct VolumeRuntime {
  std::mutex lock;
  const FileObject* locker = nullptr;  // the open that holds FSCTL_LOCK_VOLUME
  bool dismounted = false;    // until the next open mounts the file system again
  bool filesDropped = false;  // a dismount closed the files that kept the volume in use
  int opens = 0;  // volume handles open now
};

struct VolumeEntry {
  DWORD number = 0;  // N of \Device\HarddiskVolumeN
  DWORD disk = 0;
  DWORD partition = 0;
  ULONGLONG offset = 0;
  ULONGLONG length = 0;
  DWORD sectorSize = 512;
  GUID guid{};
  std::vector<std::uint8_t> uniqueId;
  // What keeps the volume's number, GUID, lock and edits across rebuilds: the
  // unique id, salted for a second volume that carries the same one.
  std::vector<std::uint8_t> tableKey;
  std::wstring deviceName;  // \Device\HarddiskVolumeN
  std::wstring guidName;    // Volume{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}
  std::vector<std::wstring> letters;  // "C:"
  std::vector<std::wstring> folders;  // "C:\mnt\data\"
  std::wstring fileSystem;  // "NTFS", "FAT32", "FAT", or empty when none is recognized
  std::string hostRoot;
  // This computer only: the partition's own block device ("/dev/sda1") and
  // its device number, empty when the host lists no such partition.
  std::string hostDevice;
  unsigned hostMajor = 0, hostMinor = 0;
  bool described = false;  // listed in the machine description
  bool mounted = true;     // the description's word: false leaves the volume not ready
  bool inUse = false;      // files are open on it: a lock is refused until it is dismounted
  bool removable = false;
  bool system = false;       // holds the Windows folder
  bool bootManager = false;  // holds the boot manager
  bool pageFile = false;     // holds a page file the registry lists
  std::shared_ptr<VolumeRuntime> runtime;

  std::wstring GuidPath() const { return L"\\\\?\\" + guidName; }  // no trailing backslash
  std::wstring GuidRoot() const { return GuidPath() + L"\\"; }
  // \Device\HarddiskN\PartitionM
  std::wstring PartitionLink() const;
};

using VolumeList = std::vector<VolumeEntry>;

// The volumes of the current machine, in device-number order.
std::shared_ptr<const VolumeList> CurrentVolumes();

// Lookups; null when there is none.
const VolumeEntry* FindVolumeByGuidName(const VolumeList& list, std::wstring_view guidName);  // Volume{...}
const VolumeEntry* FindVolumeByDevice(const VolumeList& list, std::wstring_view deviceName);
const VolumeEntry* FindVolumeByLetter(const VolumeList& list, WCHAR letter);
const VolumeEntry* FindVolumeByPartition(const VolumeList& list, DWORD disk, DWORD partition);
// The volume a path lies on: "C:\x", "\\?\Volume{...}\x", a mount folder.
// `rest` receives the path inside the volume with a leading backslash,
// `mountPoint` the part of the path that named the volume, with a trailing
// backslash ("C:\", "C:\mnt\data\", "\\?\Volume{...}\").
const VolumeEntry* FindVolumeOfPath(const VolumeList& list, std::wstring_view path, std::wstring* rest = nullptr,
                                    std::wstring* mountPoint = nullptr);

// Mount-point edits: the table's own record of letters and folders.
DWORD AddVolumeMountPoint(std::wstring_view mountPoint, std::wstring_view guidName);
DWORD RemoveVolumeMountPoint(std::wstring_view mountPoint);

// The raw bytes of a volume, through its disk.
class VolumeBytes {
 public:
  // 0 or the error of opening the disk.
  DWORD Open(const VolumeEntry& v, bool write);
  DWORD ReadAt(ULONGLONG offset, void* buffer, DWORD length, DWORD& moved);
  DWORD WriteAt(ULONGLONG offset, const void* buffer, DWORD length, DWORD& moved);
  DWORD Flush();
  ULONGLONG Length() const { return length_; }
  // Reads exactly `length` bytes; 38 past the end.
  DWORD ReadExact(ULONGLONG offset, void* buffer, DWORD length);
  // The disk the volume lies on, for its geometry.
  FileObject* disk() const { return disk_.get(); }
  // The device the writes land on, and where the volume starts on it.
  FileObject* data() const { return data_.get(); }
  ULONGLONG dataOffset() const { return offset_; }

 private:
  KernelRef<FileObject> disk_;
  KernelRef<FileObject> data_;  // the disk, or on this computer the partition device
  ULONGLONG offset_ = 0;
  ULONGLONG length_ = 0;
};

// Boot-sector facts.
struct BootSectorFacts {
  std::wstring fileSystem;  // "NTFS", "FAT32", "FAT", empty
  std::wstring label;       // FAT only; NTFS keeps its label in $Volume
  DWORD serial = 0;
};
BootSectorFacts ReadBootSectorFacts(const std::uint8_t* sector, size_t size);

// The drive layout of an open disk, the buffer grown until it fits.
DWORD ReadDiskLayout(HANDLE disk, std::vector<std::uint8_t>& layout);
// The same asked of the device itself: no fault armed on its handles meets it.
DWORD ReadDiskLayout(FileObject& disk, std::vector<std::uint8_t>& layout);

// "Volume{...}" from a GUID, lower case as Windows writes it.
std::wstring VolumeGuidName(const GUID& g);
// Upper-cases letters, turns '/' into '\'.
std::wstring NormalizeVolumePath(std::wstring_view path);
