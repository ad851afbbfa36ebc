// The version list of an image chain: the full image's own entry here; the
// differential versions follow it once the differential image exists.
#include "image/image_version_info.h"

#include <cwchar>

#include "image/diff_chain.h"
#include "image/hbx_image.h"
#include "image/head_region.h"
#include "image/image_info.h"
#include "image/image_paths.h"
#include "platform/errors.h"
#include "platform/memory.h"
#include "storage/trace_log.h"

namespace {

// Fills an ImageBackupInfo from an image path. HbxImageGetVersionInfo picks the route by
// extension; for a full image, AddBaseImageVersion reads the head region into a temporary buffer,
// has it decoded, copies the facts over and appends one restore point.
constexpr const WCHAR* kTag = L"ImageBase";

// Owns one head region for the length of a scope, so each early return releases it. The
// constructor cannot report failure: data is null then, and the user must test it.
class RegionBuffer {
 public:
  RegionBuffer()
      : data(static_cast<BYTE*>(VirtualAlloc(nullptr, HBX_HEAD_REGION_SIZE, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE))) {}
  ~RegionBuffer() {
    if (data != nullptr) VirtualFree(data, 0, MEM_RELEASE);
  }
  BYTE* data;
};

}  // namespace

void ImageBackupInfo::DestroyDescriptivePart() {
  DiskId.clear();
  VolumeName.clear();
  ImagePath.clear();
  DisplayName.clear();
  Layout.Free();
}

DWORD AssignImageBackupInfo(ImageBackupInfo* info, const HBX_BACKUP_INFO& b) {
  info->DiskId = b.DiskId;
  info->TracksPerCylinder = b.TracksPerCylinder;
  info->SectorsPerTrack = b.SectorsPerTrack;
  info->BytesPerSector = b.BytesPerSector;
  info->SourceSize = b.SourceSize;
  info->PartitionSet = b.PartitionSet;
  info->VolumeName = b.VolumeName;
  if (b.Layout == nullptr) return 0;
  // The record's size follows from its entry count: with 48 + 144 x n bytes, 4 entries give 624.
  const size_t size = DRIVE_LAYOUT_HEAD_SIZE + static_cast<size_t>(DRIVE_LAYOUT_ENTRY_SIZE) * DriveLayoutCount(b.Layout);
  return info->Layout.AssignBytes(b.Layout, size);
}

DWORD AddBaseImageVersion(const WCHAR* path, ImageBackupInfo* info) {
  RegionBuffer region;
  if (region.data == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
  DWORD rc = ReadImageHeaderSection(path, region.data);
  if (rc != 0) return rc;
  HBX_BACKUP_INFO backup{};
  if (!GetBackupInfoFromHeader(region.data, &backup)) return HBX_ERROR_INVALID_FORMAT;
  rc = AssignImageBackupInfo(info, backup);
  // Released before rc is examined, so the failure returns below need no cleanup; info holds its
  // own copy by now.
  FreeDriveLayout(backup.Layout);
  // A layout of a style no disk has would leave a disk image without one.
  if (rc == ERROR_INVALID_DATA) return HBX_ERROR_INVALID_FORMAT;
  if (rc != 0) return rc;
  const auto* header = reinterpret_cast<const HBX_IMAGE_HEADER*>(region.data);
  ImageVersionEntry entry;
  entry.CreationTime = header->BackupTime;
  entry.Kind = 0;
  entry.DataBytes = header->StoredSourceBytes;
  // Appended only after every step has succeeded, so a failure adds no restore point. Earlier
  // entries stay: clearing them is the caller's part.
  info->Versions.push_back(std::move(entry));
  return 0;
}

DWORD HbxImageGetVersionInfo(const WCHAR* path, ImageBackupInfo* info) {
  // Cleared before the path is checked, so even a refused path leaves no restore points of an
  // earlier image.
  info->Versions.clear();
  const bool full = HbxIsFullImagePath(path);
  // The extension test alone would accept a bare ".hpi", which has 4 characters; 5 require
  // something before it.
  if (std::wcslen(path) < 5 || (!full && !HbxIsDiffImagePath(path))) {
    Trace(kTag, TRACE_WARNING, L"Invalid image path: %s\n", path);
    return ERROR_INVALID_PARAMETER;
  }
  if (!full) return HbxDiffImageGetVersionInfo(path, info);
  return AddBaseImageVersion(path, info);
}
