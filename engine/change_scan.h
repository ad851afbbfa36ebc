// The change scan of a differential backup: a volume's change file (".lae",
// written by the filter driver into the meta directory) names the 4 MiB
// extents that were active since the last backup; inside those only, units
// that equal the newest version of the image chain lose their bit in the
// partition's used-block bitmap and are not copied again.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "image/basic_image.h"
#include "platform/types.h"
#include "storage/impersonation.h"
#include "storage/storage_bitmap.h"

constexpr DWORD LAE_RECORD_BYTES = 4096;
constexpr DWORD LAE_UPDATE_SLOTS = 64;
constexpr DWORD LAE_CONTEXT_SLOTS = 919;
constexpr DWORD LAE_EMPTY_SLOT = 0xFFFFFFFF;
constexpr UINT64 LAE_EXTENT_BYTES = 0x400000;
constexpr DWORD SCAN_BUFFER_BYTES = 0x100000;

// The change file of a volume path "\\?\Volume{GUID}" (with or without the
// trailing backslash): "<meta directory>\{GUID}.lae". False for a path of
// any other form, or when the result would pass 259 characters.
bool ChangeFilePath(const WCHAR* volumePath, std::wstring* path);

// Adds the extents a 4096-byte record names (update slots 63..0, then the
// context slots 918..0) unless already listed.
void FindActiveExtents(const BYTE* record, std::set<UINT64>* extents);

// 0 with the sorted active extents (empty without a change file: the volume
// is then copied whole), or the error of opening the file.
DWORD LoadLaeFile(const WCHAR* volumePath, std::vector<UINT64>* extents, UINT64* extentSize);

// ".hpi" opens the full image, ".hdi" the differential image at its newest
// version; 87 for any other name. The image is the caller's to delete.
DWORD OpenParentImage(CBasicImage** image, const WCHAR* path);

DWORD ScanDiffCtxInit(DWORD compressionId, DWORD encryptAlgorithm, const char* key);

// Clears the bit of every bytesPerBit unit of the length bytes at offset
// (bitmap units from bit offset / bytesPerBit) that is equal in both buffers;
// returns how many bits it cleared.
DWORD ClearExtentBits(const BYTE* snapshotData, const BYTE* imageData, UINT64 offset, DWORD length,
                      CStorageBitmap* bitmap, DWORD bytesPerBit);

DWORD ClearUnchangedClusters(HANDLE device, int overlapped, CBasicImage* image, DWORD partitionNumber,
                             CStorageBitmap* bitmap, DWORD bytesPerBit, const std::vector<UINT64>& extents,
                             UINT64 extentSize, DWORD* cleared);

// The device is read with PositionedFileIo (overlapped as it was opened).
// The whole scan of one volume: 0 when there is nothing to scan. cleared
// counts the bits gone from the bitmap, also when the scan failed midway.
DWORD ScanDiff(const WCHAR* volumePath, HANDLE device, int overlapped, CStorageBitmap* bitmap, DWORD bytesPerBit,
               const WCHAR* imagePath, DWORD partitionNumber, const char* key, CImpersonation* impersonation,
               DWORD* cleared);
