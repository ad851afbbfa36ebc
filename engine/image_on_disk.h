// Where an image may not be: on the disk a job writes or backs up. Both the
// restore and the backup refuse such an image before anything is written.
#pragma once

#include "platform/types.h"

class CDiskStorage;

// True when the image at path lies on the disk: it is the disk itself (its
// image file or device, told by the file's identity), or it lies on a volume
// of one of the partitions that the set names (bit 31: every partition of
// the disk; 0: none, only the disk itself).
bool ImageLiesOnDisk(const WCHAR* path, CDiskStorage* disk, DWORD partitionSet);
