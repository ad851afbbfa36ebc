/*
 * Decides whether a disk image's stored tables are fit to restore from. CheckImageTables fetches
 * the backup information, checks the layout and goes on to the boot record if the layout passed. A
 * refusal comes back as a code with its text in `why`, which success leaves untouched.
 */
#include "engine/image_layout_check.h"

#include "engine/layout_replay_check.h"
#include "image/hbx_image.h"
#include "platform/errors.h"
#include "platform/format.h"
#include "storage/partition_mask.h"

DWORD CheckStoredLayout(const WCHAR* path, const HBX_BACKUP_INFO& info, DriveLayoutHolder& layout, std::wstring* why) {
  // This code stands when the information holds no layout at all.
  DWORD rc = ERROR_INVALID_DATA;
  if (info.Layout != nullptr) {
    const auto* stored = reinterpret_cast<const DRIVE_LAYOUT_INFORMATION_EX*>(info.Layout);
    rc = layout.AssignBytes(stored, DriveLayoutSize(stored->PartitionCount));
  }
  // Entries that do not fit the disk they were read from cannot be restored
  // to any disk.
  if (rc == 0) rc = ValidateReplayedLayout(layout.layout, layout.Size(), info.SourceSize, info.BytesPerSector);
  if (rc != 0) {
    // A refused layout is dropped, so a caller does not find a copy in the holder after an error.
    layout.Free();
    *why = FormatString(L"The drive layout stored in image %s is damaged(%u)\n", path, rc);
  }
  return rc;
}

DWORD CheckStoredBootRecord(CBasicImage* image, const WCHAR* path, const HBX_BACKUP_INFO& info, std::wstring* why) {
  const auto* stored = reinterpret_cast<const DRIVE_LAYOUT_INFORMATION_EX*>(info.Layout);
  // A disk without a table is all area: its first sector is held like a boot record.
  if (stored == nullptr ||
      (stored->PartitionStyle != PARTITION_STYLE_MBR && stored->PartitionStyle != PARTITION_STYLE_RAW) ||
      (info.PartitionSet & PARTITION_MASK_OUTSIDE) == 0)
    return 0;
  const DWORD sector = info.BytesPerSector != 0 ? info.BytesPerSector : 512;
  // The answer is three-way: 1 is data, 0 becomes IMAGE_NO_BOOT_RECORD, and another value is
  // passed on as the read's own error.
  const DWORD held = image->HasData(0, sector);
  if (held == 1) return 0;
  const DWORD rc = held == 0 ? IMAGE_NO_BOOT_RECORD : held;
  *why = FormatString(L"Image %s holds no boot record of its disk(%u)\n", path, rc);
  return rc;
}

DWORD CheckImageTables(CBasicImage* image, const WCHAR* path, std::wstring* why) {
  if (!image->IsDiskImage()) return 0;
  HBX_BACKUP_INFO info{};
  DWORD rc = image->GetBackupInfo(&info);
  if (rc == 0) {
    DriveLayoutHolder layout;
    rc = CheckStoredLayout(path, info, layout, why);
    if (rc == 0) rc = CheckStoredBootRecord(image, path, info, why);
  } else {
    *why = FormatString(L"Could not read backup information of image %s(%u)\n", path, rc);
  }
  // Both checks work on this record through `info`, so it is freed after them, on success and
  // refusal alike.
  if (info.Layout != nullptr) FreeDriveLayout(info.Layout);
  return rc;
}
