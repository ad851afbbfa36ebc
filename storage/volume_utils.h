// Volume utilities over the object namespace, volume names and mount points:
// a disk and partition number to the partition's NT device, its volume GUID
// path and drive letter; a volume mounted at a free letter; a partition
// grown and its volume extended after a restore; the system-restored marker.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "platform/types.h"

// --- NT object namespace -------------------------------------------------
// 1 when the native object calls are available (looked up once), else 0.
int LoadNtApi();
// The target of "\Device\Harddisk<disk>\Partition<partition>" (at most 260
// characters with the terminator): 0, 2 when the link does not exist, else
// the status of the open.
DWORD QueryPartitionDeviceLink(int disk, int partition, WCHAR* target, size_t capacity);

// --- Devices, volume names and letters -------------------------------------
// The letter whose DOS device is exactly device, among the "X:\" entries of
// driveStrings (stringsLength characters, at most 128, else 122). 0, or 2
// with letter 0 when none matches.
DWORD FindDriveLetterForDevice(const WCHAR* device, WCHAR* letter, DWORD stringsLength, const WCHAR* driveStrings);
// The "\\?\Volume{GUID}\" name (MAX_PATH characters) of the volume whose NT
// device is device: 0, 161 for a name of another form, 2 at the end of the
// list, or the error of a failed query.
DWORD FindVolumeNameForDevice(const WCHAR* device, WCHAR* volumeName);
// The same walk giving only "Volume{GUID}"; 4312 at the end of the list.
DWORD FindVolumeIdForDevice(const WCHAR* device, WCHAR* volumeId);
// Bit n for each network connection on the letter A + n; 0 when they cannot
// be listed.
DWORD GetNetworkDriveLetters();
// The first letter from C to Z free in both masks (bit n for A + n), or 0.
WCHAR FirstFreeDriveLetter(DWORD logicalDrives, DWORD networkDrives);
// Mounts the volume ("\\?\Volume{GUID}" with or without its backslash) at
// the first free letter: 0 with letter set, the mount error, or 2 when no
// letter is free.
DWORD MountVolumeAtFreeLetter(const WCHAR* volumeName, WCHAR* letter);

// --- Layouts, growing and extending ----------------------------------------
// The drive layout of an open disk, its reply grown by doubling from 624
// bytes while the disk says 122 (up to 16 MiB), and checked: the record
// holds the entries it counts. 0 or the error (13 for a short record). On a
// handle opened for overlapped I/O (`overlapped` nonzero) each request waits
// no longer than one transfer.
DWORD GetDriveLayoutOfDevice(HANDLE device, std::vector<BYTE>& layout, int overlapped = 0);
// Extends the file system of the volume ("\\?\Volume{GUID}", no trailing
// backslash) to (offset + bytes) / sector size sectors: 0 or the error (50
// where the file system cannot be grown).
DWORD ExtendVolume(const WCHAR* volumePath, LONGLONG offset, LONGLONG bytes);
// Grows a partition of a disk by growBytes; newLength receives its length
// afterwards. 0, 1168 when the layout has no such partition, or the error.
DWORD GrowPartition(DWORD disk, DWORD partition, LONGLONG growBytes, ULONGLONG* newLength);
// Gives a restored partition its planned size: grows it, and extends an NTFS
// volume on it or an ext file system in it (which has no volume); 50 for file
// systems that cannot be resized, and for shrinking ext. A failure leaves the
// file system at its old size and puts the partition's old table entry back;
// 1393 when the file system's old bytes could not all be put back (it may be
// damaged). lengthAfter receives the partition's length as the table lists
// it on return (0 when it cannot be read).
DWORD ResizeVolume(DWORD disk, DWORD partition, ULONGLONG currentLength, LONGLONG growBytes,
                   ULONGLONG* lengthAfter = nullptr);
// Whether ResizeVolume grows a partition that holds this file system, by the
// name the partition probe gives it ("NTFS", "EXT2", "EXT3"): the others keep
// their size, so a plan that grows them cannot be carried out.
bool ResizeVolumeGrows(const std::wstring& fileSystemName);
// The "\\?\Volume{GUID}\" name of a partition's volume: 0, 2 when the
// partition has no volume (yet), or the error.
DWORD FindVolumeNameForPartition(DWORD disk, DWORD partition, WCHAR* volumeName);

// --- System-restored marker --------------------------------------------------
// Creates the restored system's marker on the partition's volume.
DWORD MarkVolumeRestored(DWORD disk, DWORD partition);
// Creates the new empty file
// "<root>Program Files\Quendle\Harborix\Conf\SYSTEM_RESTORED-<local time>"
// (failing when it exists; the folder must exist). 123 for a root that is not
// a plain root ending in a backslash.
DWORD TouchSystemRestoredMarker(const WCHAR* volumeRoot);

// The waits between lookups of a volume that is not there yet (1000 ms for
// a resize, 500 ms for the marker); tests shorten them.
void SetVolumeRetryDelaysForTest(DWORD resizeMs, DWORD markerMs);
DWORD VolumeRetryDelayResizeMs();
DWORD VolumeRetryDelayMarkerMs();
