// The checks an image of a disk must pass before it is restored, shared by
// the restore (which refuses there, before the destination is touched) and
// the check of an image (which fails there, so a checked image restores):
// the stored drive layout is a whole record that fits the disk it came
// from, and an image of a whole MBR disk holds that disk's boot record.
#pragma once

#include <string>

#include "image/basic_image.h"
#include "image/image_records.h"
#include "platform/types.h"
#include "storage/drive_layout_holder.h"

// An image of the whole disk that brings no boot record to write.
constexpr DWORD IMAGE_NO_BOOT_RECORD = 0x70000002;

// Keeps a copy of the stored layout in `layout` when it is a whole record
// whose entries fit the source disk: 0, 13 for a record that is not whole
// (or of no known style), 87 for entries outside the disk or over each
// other, 8 without memory. `why` gets the refusal's text.
DWORD CheckStoredLayout(const WCHAR* path, const HBX_BACKUP_INFO& info, DriveLayoutHolder& layout, std::wstring* why);

// 0, or IMAGE_NO_BOOT_RECORD when the image holds the areas outside
// partitions of an MBR disk but no data for its sector 0 (the image's read
// error when that cannot be told).
DWORD CheckStoredBootRecord(CBasicImage* image, const WCHAR* path, const HBX_BACKUP_INFO& info, std::wstring* why);

// Both checks for an opened image (nothing to check for an image of a
// volume): 0 or the first refusal.
DWORD CheckImageTables(CBasicImage* image, const WCHAR* path, std::wstring* why);
