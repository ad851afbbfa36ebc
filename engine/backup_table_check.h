// The checks a disk's partition table passes before a full image of it is
// made: the image must be able to record the layout, and the restore must be
// able to take it back (the checks it runs on a stored layout), or the image
// could never be restored.
#pragma once

#include <string>

#include "platform/types.h"
#include "storage/disk_storage.h"

enum class BackupTableVerdict {
  kSound,
  // The table is one a restore refuses and the set takes the whole disk:
  // the disk is backed up as one without a table, every sector, which
  // restores it as it was.
  kCopyWhole,
  kRefused,
};

// The verdict on the disk's table for a backup of `partitionSet`; for
// kCopyWhole and kRefused `why` says, naming the entries, what was found and
// what is done. For kCopyWhole `note` (when given) is what the message of the
// backup that then succeeds says of it, as a note, not a fault.
BackupTableVerdict CheckTableForBackup(CDiskStorage* disk, DWORD partitionSet, std::wstring* why,
                                       std::wstring* note = nullptr);
