// Volumes and drive letters: the system's calls, and the program's own
// file-system growth for partitions Windows gives no volume.
#pragma once

#include "platform/types.h"

#include <lm.h>

DWORD ExtendPartitionFileSystem(DWORD disk, DWORD partition, ULONGLONG bytes);
