// Backup information from a head region. The differential image answers
// through its base once it exists; full images are answered here.
#include "image/image_info.h"

#include <cstring>
#include <string>

#include "image/diff_chain.h"
#include "image/hbx_image.h"
#include "image/head_region.h"
#include "image/image_paths.h"
#include "image/property_list.h"
#include "platform/memory.h"
#include "platform/strings.h"
#include "storage/trace_log.h"

namespace {
constexpr const WCHAR* kTag = L"ImageBase";
}

// The region must already have passed the header and meta table checks, as after
// ReadHeaderSection. Layout is cleared first, so it is null whenever the result is false, while
// other fields may already be filled.
bool GetBackupInfoFromHeader(const BYTE* headRegion, HBX_BACKUP_INFO* out) {
  out->Layout = nullptr;
  const auto* header = reinterpret_cast<const HBX_IMAGE_HEADER*>(headRegion);
  const auto* table = reinterpret_cast<const HBX_META_TABLE*>(headRegion + HBX_META_TABLE_OFFSET);
  out->SourceSize = header->SourceSize;
  out->TracksPerCylinder = header->TracksPerCylinder;
  out->SectorsPerTrack = header->SectorsPerTrack;
  out->BytesPerSector = header->BytesPerSector;
  out->DiskId[0] = 0;
  out->VolumeName[0] = 0;
  if (CheckMetaDirectory(table) != 0) return false;
  DWORD size = 0;
  // Bit 0 selects the disk items and wins when bit 2 is also set; with neither bit the result is
  // false.
  if (header->ImageType & 1) {
    const BYTE* part = FindMetaItem(table, kItemBackupPartInfo, &size);
    if (part == nullptr || size < HBX_BACKUP_PART_INFO_SIZE) return false;
    std::memcpy(&out->PartitionSet, part, 4);
    const BYTE* layout = FindMetaItem(table, kItemDiskDriveLayout, &size);
    DWORD layoutSize = 0;
    if (layout == nullptr || !DriveLayoutSize(layout, size, &layoutSize)) return false;
    const BYTE* id = FindMetaItem(table, kItemDiskId, &size);
    if (id == nullptr) return false;
    // 63 characters and a terminator fit the record.
    const size_t units = size / 2 < HBX_DISK_ID_CHARS - 1 ? size / 2 : HBX_DISK_ID_CHARS - 1;
    // The item size is in bytes: a 144-byte item makes 72 units, which the limit cuts to 63.
    CopyWide(out->DiskId, HBX_DISK_ID_CHARS, Utf16LeToWide(id, units));
    // layout points into headRegion, which HbxImageGetBackupInfo frees before it returns, so the
    // record has to be cloned. The clone then belongs to the holder of out.
    out->Layout = CloneDriveLayout(layout);
    return out->Layout != nullptr;
  }
  if (header->ImageType & 4) {
    out->PartitionSet = 0;
    const BYTE* list = FindMetaItem(table, kItemVolumeProperty, &size);
    std::wstring name;
    if (list == nullptr || !PropertyListGet(list, size, L"VolumeName", &name)) return false;
    CopyWide(out->VolumeName, 64, name);
    return true;
  }
  return false;
}

DWORD CHbxImage::GetBackupInfo(HBX_BACKUP_INFO* out) {
  std::memset(out, 0, sizeof(*out));
  if (headRegion == nullptr || header == nullptr) return HBX_ERROR_INVALID_FORMAT;
  return GetBackupInfoFromHeader(headRegion, out) ? 0 : HBX_ERROR_INVALID_FORMAT;
}

// Takes ownership of buffer: it is released on every path, even for an invalid image path, so the
// caller must not use it again. For a full image it has to hold the 64 KiB head region.
DWORD HbxImageGetBackupInfo(const WCHAR* path, HBX_BACKUP_INFO* out, BYTE* buffer) {
  std::memset(out, 0, sizeof(*out));
  DWORD rc = 0;
  if (HbxIsFullImagePath(path)) {
    rc = ReadImageHeaderSection(path, buffer);
    if (rc == 0 && !GetBackupInfoFromHeader(buffer, out)) rc = HBX_ERROR_INVALID_FORMAT;
  } else if (HbxIsDiffImagePath(path)) {
    rc = HbxDiffImageGetBackupInfo(path, out, buffer);
  } else {
    Trace(kTag, TRACE_WARNING, L"HbxImageGetBackupInfo(), invalid image path: %s\n", path);
    rc = ERROR_INVALID_PARAMETER;
  }
  // MEM_RELEASE needs a size of 0 and the base address that VirtualAlloc returned, so buffer
  // cannot point into a larger allocation.
  if (buffer != nullptr) VirtualFree(buffer, 0, MEM_RELEASE);
  return rc;
}
