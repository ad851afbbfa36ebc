// What the windows share about image files: which paths name images, the
// full image a differential one builds on, the program's message box, and
// the disk and partition records for a disk that exists only inside an
// image or as a planned layout.
#pragma once

#include <string>
#include <vector>

#include <wx/string.h>

#include "image/image_version_info.h"
#include "platform/devices.h"
#include "platform/types.h"
#include "storage/drive_layout_holder.h"
#include "ui/controls/storage_snapshot.h"

// The style of the one-entry layout of a disk described from a volume image.
constexpr DWORD TRX_VOLUME_LAYOUT_STYLE = 0xFFFFFFFFu;

// ".hpi" or ".hdi", in any case; false for a null path.
bool HbxIsImagePath(const WCHAR* path);
// Replaces a ".hdi" path by the path of its full image, the one the engine
// opens for it (named inside the file and checked by its image id). False,
// the path unchanged, when the path is no ".hdi" or its base is not found.
bool TrxDiffPathToParent(std::wstring& DiffPath);
// The toolkit's message box with the caption "trovex" and no parent: wxYES,
// wxNO, wxOK or wxCANCEL.
int TrxMessageBox(const wxString& text, long style);

// The first extended record of the list; null when none.
PartitionDesc* FindExtendedPartition(std::vector<PartitionDesc>& list);
// Appends one record per non-empty entry of `count` layout entries: for MBR
// the first table of four, whose extended entry opens one extended record
// and continues into the tables of four that follow it (one link a table);
// for any other style every entry. Records inside `extended` are logical
// drives, others primary. `index` numbers every record built, in order.
void TrxLayoutToPartitionList(std::vector<PartitionDesc>& list, int style, const PARTITION_INFORMATION_EX* entries,
                              DWORD count, PartitionDesc* extended, DWORD& index);
// The disk a disk image describes (Number -1). 0, 8 when no memory, 13 when
// the information holds no layout (then without partitions).
DWORD TrxBackupStorageToDisk(DiskDesc& out, const ImageBackupInfo& Storage);
// Gives the disk's partitions (`FileSystem`) the file systems the image
// version at the path holds, read from the image's own data as the disk
// restore would open it; a partition that cannot be read (a wrong key, not
// backed up) keeps none. 0 or the read's error.
DWORD TrxReadImageFileSystems(DiskDesc& disk, const WCHAR* path, int versionIndex, const char* key);
// The disk a volume image describes: one partition over the whole source.
// 0 or 8.
DWORD TrxBackupStorageVolumeToDisk(DiskDesc& out, const ImageBackupInfo& Storage);
// Gives the disk a copy of the layout and the partitions it lists; the other
// members stay. 0, 8 when no memory, 13 for an empty layout (the disk is
// then left without layout and partitions).
DWORD TrxSetDiskLayout(DiskDesc& disk, const DriveLayoutHolder& layout);
// A top-level record by its partition number (an extended record, number 0,
// by its index), else a logical drive by its number; null when none.
const PartitionDesc* TrxFindPartition(const DiskDesc& disk, int number, int index);
PartitionDesc* TrxFindPartition(DiskDesc& disk, int number, int index);
// The partition set of the list's partitions: bit (n - 1) mod 32 for each
// partition number n, logical drives included; extended records add none.
DWORD TrxPartitionNumberMask(const std::vector<PartitionDesc>& list);
