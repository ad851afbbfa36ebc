// The file systems a disk image's partitions hold, named as the storage
// layer's probe names them from each partition's first bytes in the image:
// what a disk restore will find on the partitions it writes, known before it
// writes anything.
#pragma once

#include <string>
#include <vector>

#include "platform/types.h"

class CBasicImage;

struct ImagePartitionFileSystem {
  DWORD partitionNumber = 0;  // the number in the image's layout
  std::wstring name;          // "NTFS", "FAT32", "EXT3", "LINUXSWAP", "Unknown", ...
};

// Every backed-up partition of the opened image. `key` is the image's padded
// key field (ignored when the image is not encrypted); the calling thread
// holds the image's read context for the time of the call. 0, or the error
// of the layout or of a read.
DWORD ReadImageFileSystems(CBasicImage* image, const char* key, std::vector<ImagePartitionFileSystem>& out);

// The same for the image version at the path, opened as the disk restore
// opens it, with the key as typed (NUL-terminated, padded here). 0x70000013
// for a key the image refuses.
DWORD ReadImageFileSystems(const WCHAR* path, int versionIndex, const char* key,
                           std::vector<ImagePartitionFileSystem>& out);

// The name found for partition `number`; empty when the list has none.
std::wstring FileSystemOfPartition(const std::vector<ImagePartitionFileSystem>& list, DWORD number);
