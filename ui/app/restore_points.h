// The restore points of an image chain as rows of a report list, as the
// check-image dialog and the restore wizard both list them: one row per
// version (the full image first), its time, kind and data bytes.
#pragma once

#include "image/image_version_info.h"
#include "platform/types.h"

class wxListCtrl;

// The FILETIME of a version entry's creation time.
FILETIME VersionFileTime(UINT64 time);
// Empties the list, then fills columns 0 to 2 ("Timestamp", "Type", "Data")
// with one row per version, sizes those columns to their texts and selects
// (and focuses) the last row.
void FillRestorePointRows(wxListCtrl& list, const ImageBackupInfo& info);
// Each column from `first` to `last` as wide as its widest text, caption
// included, so that neither a caption nor a row is cut: restore points made
// minutes apart differ only in their last digits.
void FitListColumns(wxListCtrl& list, int first, int last);
// The data bytes of the chain up to and including the version: a version
// holds only what changed since the one before it.
UINT64 RestorePointDataBytes(const ImageBackupInfo& info, DWORD versionIndex);
