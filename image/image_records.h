// Plain records that cross the image interface: what a creator hands to a new
// full image, the decoded "SystemInfo" item, and the backup facts an image
// answers for a restore.
#pragma once

#include "platform/types.h"

// Kinds of image (bits 0-15 of the header's image type).
constexpr DWORD HBX_IMAGE_KIND_DISK = 1;
constexpr DWORD HBX_IMAGE_KIND_VOLUME = 4;

// Input of CHbxImage::Initialize when a new image is created.
struct HBX_IMAGE_CREATE_PARAMS {
  DWORD kind;              // HBX_IMAGE_KIND_DISK or HBX_IMAGE_KIND_VOLUME
  DWORD compressionId;     // 0 none, 1..5 (codec table)
  DWORD encryptAlgorithm;  // 0 none, 1 AES-128
  char key[64];            // 8-bit key text, zero-filled
  UINT64 backupTime;       // FILETIME (UTC); 0 means "now"
  UINT64 sourceSize;
  DWORD tracksPerCylinder;
  DWORD sectorsPerTrack;
  DWORD bytesPerSector;
  DWORD osVersionCode;
  WORD bootManagerPartition;  // bits 0-14 number, bit 15 system disk
  WORD systemPartition;       // 15 bits used
  WORD systemFlag;            // bit 0 becomes bit 15 of the stored word
  // Disk image.
  DWORD busType;
  const WCHAR* diskId;       // at most 64 characters are kept
  DWORD partitionSet;        // PartitionMask
  const void* driveLayout;   // extended drive-layout record, 48 + 144 x n bytes
  // Volume image.
  const WCHAR* volumeName;
  const WCHAR* label;        // null is stored as an empty text
  const WCHAR* mountPoint;   // null is stored as an empty text
};

// Answer of GetSystemInfo: the "SystemInfo" item decoded.
struct HBX_SYSTEM_INFO {
  DWORD osVersionCode;
  DWORD bootManagerPartition;
  DWORD bootManagerFlag;
  DWORD systemPartition;
  DWORD systemFlag;
};

// What an image tells a restore about its backup. Layout is a heap copy
// (new[] of BYTE) that the caller frees with delete[].
struct HBX_BACKUP_INFO {
  WCHAR DiskId[64];
  UINT64 SourceSize;
  DWORD TracksPerCylinder;
  DWORD SectorsPerTrack;
  DWORD BytesPerSector;
  DWORD PartitionSet;
  BYTE* Layout;
  WCHAR VolumeName[64];
};
