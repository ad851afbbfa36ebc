// Client of the program's own volume filter driver: where a file lies on a
// volume, the driver's own metadata files, and the bitmap of blocks changed
// since the last backup. Each call sends its control on an open volume handle
// and checks the reply before any of it is used.
#pragma once

#include "platform/types.h"
#include "storage/product_settings_ptr_array.h"

// One run of a file, in bytes from the volume's first byte.
struct HbfltExtent {
  ULONGLONG offset;
  ULONGLONG length;
};
static_assert(sizeof(HbfltExtent) == 16);

// Reply buffers grow by doubling while the driver answers 122, up to this size.
constexpr DWORD kHbfltMaxReplyBytes = 16u * 1024 * 1024;
// A path in the file-extents request: 259 UTF-16 units and the terminator.
constexpr DWORD kHbfltPathUnits = 259;
constexpr DWORD kHbfltPathRequestBytes = 520;
// The change-bitmap reply: five 32-bit fields, then the piece's bytes.
constexpr DWORD kHbfltBitmapHeaderBytes = 20;
constexpr DWORD kHbfltBitmapPieceBytes = 16384;
constexpr DWORD kHbfltBitmapReplyBytes = kHbfltBitmapHeaderBytes + kHbfltBitmapPieceBytes;

// 0 with extents a new[] array of count runs (null with count 0 when the
// file has none), 8 without memory, 13 for a reply that does not hold what it
// counts, or the control's error.
DWORD HbfltGetFileExtents(HANDLE volumeHandle, const WCHAR* path, HbfltExtent** extents, DWORD* count);

// Appends one new string per listed path to the array (nothing when the
// driver lists none). 0, 8, 13 for a list that runs past the reply or holds
// fewer paths than it counts (nothing is appended then), or the control's error.
DWORD HbfltGetMetaFiles(HANDLE volumeHandle, PtrArray* pointerArray);

// Gathers the whole change bitmap piece by piece. On success bits is a new[]
// buffer of (totalBits + 7) / 8 bytes that the caller deletes; with noBitmap
// set, or on any error, bits is null and both counts 0. A piece that does not
// continue where the last ended, lies beyond the total, holds no bits or
// disagrees with the first piece's total or unit gives 13.
DWORD HbfltGetVolumeBitmap(HANDLE volumeHandle, BYTE** bits, DWORD* totalBits, DWORD* bytesPerBit, DWORD* noBitmap);
