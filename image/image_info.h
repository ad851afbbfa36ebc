// What an image file tells a restore about its backup, read from its head
// region: by an opened image or by path, without a running job.
#pragma once

#include "image/image_records.h"
#include "platform/types.h"

// Fills out from a checked 64 KiB head region; false when the items of the
// image's kind are missing or malformed. out.Layout is a heap copy
// (FreeDriveLayout) or null.
bool GetBackupInfoFromHeader(const BYTE* headRegion, HBX_BACKUP_INFO* out);

// By path: a ".hpi" is read directly; a ".hdi" answers with its base's facts
// (not available yet: 50). buffer is a page-aligned 64 KiB allocation that
// this call releases whatever the result.
DWORD HbxImageGetBackupInfo(const WCHAR* path, HBX_BACKUP_INFO* out, BYTE* buffer);
