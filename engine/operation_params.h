// The parameter records the windows fill for each image operation, the
// planned partition change, and the rules that complete a record's partition
// sets before an operation uses them.
#pragma once

#include <string>
#include <vector>

#include "platform/types.h"
#include "storage/partition_mask.h"

constexpr size_t OPERATION_KEY_BYTES = 64;
constexpr size_t VOLUME_NAME_CHARS = 64;

// One chosen partition: as the user numbered it and, filled in by the
// operation, its number in the drive layout (0 for the areas outside).
struct PartitionEntry {
  DWORD number;
  DWORD layoutNumber;
};

struct CreateImageParams {
  DWORD diskNumber = 0;
  std::vector<PartitionEntry> partitions;
  DWORD PartitionSet = 0;
  DWORD dataSet = 0;
  DWORD differential = 0;
  DWORD compressionId = 0;
  DWORD encryptAlgorithm = 0;
  char key[OPERATION_KEY_BYTES] = {};
  std::wstring imagePath;
};

struct ResizeOperation {
  DWORD partitionNumber = 0;
  DWORD partitionOrdinal = 0;
  DWORD startAlignment = 0;
  DWORD endAlignment = 0;
  INT64 lengthBefore = 0;
  INT64 moveOffset = 0;
  INT64 sizeChange = 0;
};

struct DiskRestoreParams {
  std::wstring imagePath;
  int versionIndex = 0;
  DWORD destinationDisk = 0;
  std::vector<PartitionEntry> sourcePartitions;
  std::vector<PartitionEntry> destinationPartitions;
  DWORD sourcePartitionSet = 0;
  DWORD destinationPartitionSet = 0;
  DWORD force = 0;
  char key[OPERATION_KEY_BYTES] = {};
  std::vector<ResizeOperation> plannedChanges;
};

struct VolumeRestoreParams {
  std::wstring imagePath;
  int versionIndex = 0;
  char key[OPERATION_KEY_BYTES] = {};
  DWORD reserved = 0;
  WCHAR volumeName[VOLUME_NAME_CHARS] = {};
  WCHAR volumeDisplayPath[VOLUME_NAME_CHARS] = {};
};

struct VerifyImageParams {
  std::wstring imagePath;
  int versionIndex = 0;
  BYTE reserved = 0;
  char key[OPERATION_KEY_BYTES] = {};
};

// The set the filled-in layout numbers select: 0 gives the areas outside
// partitions, n gives partition n.
PartitionMask PartitionSetFromEntries(const std::vector<PartitionEntry>& entries);

// Empty list: a set of 0 becomes 0xFFFFFFFF (everything). Otherwise the set
// is rebuilt from the list. A data set of 0 then becomes the set's partitions.
void NormalizeCreateImageParams(CreateImageParams& params);

// Each side: empty list and set 0 give 0x8000FFFF, a list rebuilds the set.
// A restore that takes the areas outside partitions writes the whole disk,
// so the destination set becomes the source set.
void NormalizeDiskRestoreParams(DiskRestoreParams& params);

// Copies both texts, each cut at 63 characters and terminated.
void SetVolumeRestoreNames(VolumeRestoreParams& params, const WCHAR* volumeName,
                           const WCHAR* displayPath);

// Copies an 8-bit key text into a 64-byte field, zero-filled, cut at 63.
void CopyKeyText(char (&field)[OPERATION_KEY_BYTES], const char* text);
