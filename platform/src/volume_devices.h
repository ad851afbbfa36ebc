// Internal: the objects behind volume opens. The opener recognizes the names;
// these make the device of a volume, the mount manager and a file on an NTFS
// volume that has no host folder.
#pragma once

#include <string>

#include "platform/src/kernel_object.h"
#include "platform/src/volume_table.h"

// One reference, or null with `error`.
FileObject* NewVolumeDevice(const VolumeEntry& volume, DWORD access, DWORD share, DWORD& error);
FileObject* NewMountManagerDevice();
// `rest` is the path inside the volume ("\pagefile.sys"). Read-only.
FileObject* NewVolumeFile(const VolumeEntry& volume, const std::wstring& rest, DWORD access, DWORD disposition,
                          DWORD& error);

// The NTFS controls of a volume handle, answered from the file system itself;
// 0 or a Windows code.
DWORD NtfsVolumeControl(const VolumeEntry& volume, VolumeBytes& bytes, DWORD code, const void* in, DWORD inSize,
                        void* out, DWORD outSize, DWORD& returned);
// Free and total bytes by the file system's own counts; false when the
// volume's file system is not one the layer reads.
bool VolumeFreeSpace(const VolumeEntry& volume, ULONGLONG& freeBytes, ULONGLONG& totalBytes);
// The NTFS label ($Volume); empty when none or unreadable.
std::wstring NtfsVolumeLabel(const VolumeEntry& volume);

// FSCTL_EXTEND_VOLUME: grows the volume's file system to `in` (the new
// number of sectors) within the partition, where the layer can do it over the
// volume's bytes; 50 where it cannot, 87 for a size it cannot take.
DWORD ExtendVolumeFileSystem(const VolumeEntry& volume, const void* in, DWORD inSize);

// The volume filter driver's controls: 50 unless a test installed a responder.
DWORD VolumeDriverControl(const VolumeEntry& volume, DWORD code, const void* in, DWORD inSize, void* out,
                          DWORD outSize, DWORD& returned);
bool IsVolumeDriverControl(DWORD code);
