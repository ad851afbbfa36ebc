// Volumes as Windows names them: the volume GUID paths and NT device names of
// the machine's volumes, drive letters and mount folders, the volume walk,
// file-system names and free space, and the network-drive list (always
// empty here). Mount-point edits change the layer's table only.
#pragma once

#include "platform/types.h"

constexpr UINT DRIVE_UNKNOWN = 0;
constexpr UINT DRIVE_NO_ROOT_DIR = 1;
constexpr UINT DRIVE_REMOVABLE = 2;
constexpr UINT DRIVE_FIXED = 3;
constexpr UINT DRIVE_REMOTE = 4;
constexpr UINT DRIVE_CDROM = 5;
constexpr UINT DRIVE_RAMDISK = 6;

// "C:" gives "\Device\HarddiskVolume2", "Volume{...}" likewise; a null name
// lists every DOS device (letters and volume names), each zero-terminated,
// the list ended by one more zero. Returns the characters stored, 0 on
// failure (122 when the buffer is short, 2 for an unknown name).
DWORD QueryDosDeviceW(LPCWSTR deviceName, LPWSTR targetPath, DWORD capacity);

// The walk over "\\?\Volume{GUID}\" names; FindNextVolumeW fails with 18 at
// the end, and both with 206 when the buffer cannot hold the name.
HANDLE FindFirstVolumeW(LPWSTR volumeName, DWORD capacity);
BOOL FindNextVolumeW(HANDLE find, LPWSTR volumeName, DWORD capacity);
BOOL FindVolumeClose(HANDLE find);

// A mount point ("C:\", "C:\mnt\data\", or a volume GUID root) gives the
// volume's "\\?\Volume{GUID}\" name.
BOOL GetVolumeNameForVolumeMountPointW(LPCWSTR mountPoint, LPWSTR volumeName, DWORD capacity);
// Letters and folders of a volume as a list of zero-terminated paths ended by
// one more zero; 234 with the needed length when the buffer is short.
BOOL GetVolumePathNamesForVolumeNameW(LPCWSTR volumeName, LPWSTR names, DWORD capacity, PDWORD needed);
// The mount point of the volume that holds a file or folder, which need not
// exist yet: "C:\", a mount folder or a volume GUID root, always with a
// trailing backslash. A host path ("/home/u/x.hpi") is held by the volume
// whose host folder contains it or whose partition device carries its host
// file system; any other host path gives its host mount point ("/home/"),
// which GetVolumeNameForVolumeMountPointW knows as no volume. 206 when the
// buffer is short.
BOOL GetVolumePathNameW(LPCWSTR fileName, LPWSTR volumePathName, DWORD bufferLength);
BOOL SetVolumeMountPointW(LPCWSTR mountPoint, LPCWSTR volumeName);
BOOL DeleteVolumeMountPointW(LPCWSTR mountPoint);

DWORD GetLogicalDrives();
DWORD GetLogicalDriveStringsW(DWORD capacity, LPWSTR buffer);
UINT GetDriveTypeW(LPCWSTR rootPath);

// Label, serial and file-system name ("NTFS", "FAT32", "FAT") of the volume
// whose root is given; 1005 for any other file system, 21 when not mounted.
BOOL GetVolumeInformationW(LPCWSTR rootPath, LPWSTR volumeName, DWORD volumeNameSize, LPDWORD serialNumber,
                           LPDWORD maxComponentLength, LPDWORD fileSystemFlags, LPWSTR fileSystemName,
                           DWORD fileSystemNameSize);

// The Windows system folder on the system volume ("C:\Windows\system32");
// without a system volume that has a letter, on the first letter from C:
// that no volume holds. Never fails; the size needed when the buffer is short.
UINT GetSystemDirectoryW(LPWSTR buffer, UINT capacity);

// Network connections: none on this machine.
constexpr DWORD NERR_Success = 0;
constexpr DWORD MAX_PREFERRED_LENGTH = 0xFFFFFFFFu;
struct USE_INFO_0 {
  LPWSTR ui0_local;
  LPWSTR ui0_remote;
};
DWORD NetUseEnum(LPCWSTR server, DWORD level, LPBYTE* buffer, DWORD preferredMax, LPDWORD entriesRead,
                 LPDWORD totalEntries, LPDWORD resumeHandle);
DWORD NetApiBufferFree(LPVOID buffer);

// Grows the ext2/3/4 file system of partition `partition` of disk `disk` to
// `bytes` (at most the partition's length). Windows gives such a partition no
// volume, so no control can reach its file system: the layer grows it on the
// partition's bytes with the host's resize2fs. 50 when the partition holds no
// ext file system or lies on a disk of this computer, 87 for a size beyond the
// partition or below the file system's, 31 when the tool refuses (the
// partition is then as it was), 1168 for a partition the disk does not list,
// 1460 when the disk stopped answering a request for a transfer's time-out
// and 995 when the calling thread's transfers were cancelled.
DWORD ExtendPartitionFileSystem(DWORD disk, DWORD partition, ULONGLONG bytes);
