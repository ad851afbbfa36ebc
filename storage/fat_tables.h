// Reading a FAT volume's allocation tables for its used clusters, with the
// checks that decide whether the boot sector and the tables agree. Every
// copy of the table is read and a cluster any copy marks is in use; where
// the boot sector and the tables contradict each other the caller copies
// the volume whole.
#pragma once

#include <functional>

#include "storage/fs_probe.h"

// Reads `sectors` sectors of 512 bytes from sector `sector` of the volume.
using FatSectorReader = std::function<DWORD(UINT64 sector, BYTE* buffer, DWORD sectors)>;

// Why the boot sector's geometry cannot be walked, or null: sectors per
// cluster not a power of two, a table too small for the volume's clusters.
const WCHAR* FatGeometryProblem(const FatGeometry& g);

// Sets the boot area, tables and root directory and every cluster in use in
// any table copy. A read failure is the result; *problem (null when the
// tables agree) names a contradiction, after which the bitmap is incomplete
// and the volume is to be copied whole. FAT12 volumes are set whole.
DWORD MarkFatTables(const BYTE* bootSector, const FatGeometry& g, const FatSectorReader& read,
                    CStorageBitmap* bitmap, const WCHAR** problem);
