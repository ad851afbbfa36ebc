// CSystemStorage: every disk and every volume of the machine at one moment.
// It enumerates the disk devices and the mount manager's mount points, marks
// the volumes that the running system needs, and answers lookups by disk
// number and by volume path. One manager is alive at a time (g_SystemStorage).
#pragma once

#include <map>
#include <string>
#include <vector>

#include "platform/sync.h"
#include "platform/types.h"

class CDiskStorage;
class CVolumeStorage;

constexpr size_t SYSTEM_STORAGE_PATH_CHARS = 260;
// Setup API interfaces looked at in one enumeration at most; a machine with
// more disks than this is not one this program meets.
constexpr DWORD SYSTEM_STORAGE_MAX_DISK_INTERFACES = 1024;
// Largest mount-point reply accepted from the mount manager.
constexpr DWORD SYSTEM_STORAGE_MAX_MOUNT_REPLY = 16u << 20;

class CSystemStorage {
 public:
  // Allocates the manager and sets g_SystemStorage (null when out of memory).
  static CSystemStorage* Create();
  // Deletes every disk and volume object and the lock. The caller frees the
  // manager and clears g_SystemStorage.
  void Destroy();

  // Rebuilds both maps: 0 or the error of the disk enumeration or of the
  // mount-point query.
  DWORD Refresh();

  CDiskStorage* FindDisk(DWORD number);
  // Disk `number` for a job that is to read or write it, in *disk when it is
  // listed: 0 when it answered as it was looked at; its failure when it did
  // not (an I/O error, a time-out, not ready...); 2 when no such disk is
  // there. A disk that failed to answer while the disks were listed is not
  // taken for a missing one: its failure is the result, *disk stays null.
  DWORD ReachDisk(DWORD number, CDiskStorage** disk);
  // The first volume in device-name order whose guidRoot is exactly the text.
  CVolumeStorage* FindVolume(const WCHAR* guidRoot);
  // The number of the partition that holds the boot manager, with its disk's
  // number in diskNumber; 0 when it is not known.
  int FindBootManagerPartition(DWORD* diskNumber);
  // The number of the disk holding the system partition, or -1 (also on a
  // RAM-disk boot, where both out values are 0).
  int GetSystemDisk(int* systemPartition, int* bootManagerPartition);

  CRITICAL_SECTION lock;
  WCHAR bootManagerDevice[SYSTEM_STORAGE_PATH_CHARS] = {};
  WCHAR systemVolume[SYSTEM_STORAGE_PATH_CHARS] = {};
  std::map<DWORD, CDiskStorage*> disks;
  std::map<std::wstring, CVolumeStorage*> volumes;

 private:
  // A disk interface that did not answer while it was listed, and how.
  struct UnansweredDisk {
    std::wstring path;
    DWORD error = 0;
  };
  std::vector<UnansweredDisk> unanswered;

  CSystemStorage() = default;
  DWORD EnumerateDisks();
  // Opens one disk interface and enters its disk: 0 also when the disk is
  // skipped (in use, gone, no number); 8 when out of memory.
  DWORD AddDisk(const WCHAR* path, const WCHAR* name);
  DWORD ProbeVolumes();
  // Marks the volumes of the boot manager, the system directory and the
  // page files, then initializes each (a failure leaves it uninitialized).
  void MarkAndInitializeVolumes();
  void DeleteAll();
  void DeleteVolumes();
};

extern CSystemStorage* g_SystemStorage;

// One entry of the mount manager's reply, each text cut to 259 characters.
struct MountPointText {
  std::wstring symbolicLink;
  std::wstring uniqueId;  // text form: as is for "\??\" and "_??_", else "%02X" pairs
  std::wstring deviceName;
};

// Reads a mount-point reply of replyBytes bytes. Entries whose items lie
// outside the reply are skipped; a count larger than the reply can hold is
// cut to what it holds. 0, or 13 when the reply is too short for its header.
DWORD ParseMountPoints(const BYTE* reply, size_t replyBytes, std::vector<MountPointText>& out);

// Asks the mount manager for every mount point: 0 or the error.
DWORD QueryMountPoints(std::vector<MountPointText>& out);

// What one mount point's symbolic link says about its volume. A link
// "\DosDevices\X:" is a drive letter: driveRoot becomes "X:\" (a later
// letter replaces an earlier one). Any other link is the volume GUID name
// "\??\Volume{GUID}": when guidPath is still empty it becomes the "\\?\"
// form and guidRoot the same with a trailing backslash. Each text holds
// SYSTEM_STORAGE_PATH_CHARS characters and is cut to fit.
void ApplyMountPointLink(const WCHAR* symbolicLink, WCHAR* driveRoot, WCHAR* guidPath, WCHAR* guidRoot);
// The root that names the volume to the file-system calls: the drive root
// for a letter link, else the "\\?\Volume{GUID}\" form.
std::wstring VolumeRootOfLink(const WCHAR* symbolicLink);

// The file-system code of the volume at root: 0 with the code (0 too for
// an unknown file system or a device that is not ready), else the error.
DWORD ProbeVolumeFileSystem(const WCHAR* root, int* fileSystemCode);
// The object for one mount point's volume device, its class chosen by the
// file system (NTFS, FAT, else unknown; a corrupt one is unknown): 0 with
// the volume in `volume`, or the error (8 when out of memory).
DWORD CreateVolumeStorage(const WCHAR* symbolicLink, const WCHAR* deviceName, CVolumeStorage** volume);
