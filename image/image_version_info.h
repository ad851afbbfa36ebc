// What the windows show about an image chain: the backup's facts and its
// restore points, filled by path on the main thread.
#pragma once

#include <string>
#include <vector>

#include "platform/types.h"
#include "storage/drive_layout_holder.h"

struct HBX_BACKUP_INFO;

// One restore point.
struct ImageVersionEntry {
  UINT64 CreationTime = 0;  // FILETIME (UTC)
  std::wstring Name;
  DWORD Kind = 0;           // 0 the full image, 1 a differential version
  UINT64 DataBytes = 0;
};

struct ImageBackupInfo {
  std::wstring DiskId;
  DWORD TracksPerCylinder = 0;
  DWORD SectorsPerTrack = 0;
  DWORD BytesPerSector = 0;
  UINT64 SourceSize = 0;
  DriveLayoutHolder Layout;
  DWORD PartitionSet = 0;
  std::wstring VolumeName;
  std::wstring ImagePath;    // the windows' own; the query neither fills nor reads them
  std::wstring DisplayName;
  std::vector<ImageVersionEntry> Versions;

  ~ImageBackupInfo() {
    Versions.clear();
    DestroyDescriptivePart();
  }
  void DestroyDescriptivePart();
};

// Empties info's versions, then fills it from a ".hpi" (one base entry). A
// ".hdi" needs its differential store, which is not part of this build: 50.
DWORD HbxImageGetVersionInfo(const WCHAR* path, ImageBackupInfo* info);
DWORD AddBaseImageVersion(const WCHAR* path, ImageBackupInfo* info);
// 0, or the failure of the layout copy (13 for a record no disk has, 8).
DWORD AssignImageBackupInfo(ImageBackupInfo* info, const HBX_BACKUP_INFO& backupInfo);
