// Whether a file path is one of the machine's disks: the same file, told by
// its identity (volume serial number and file index), whatever the path's
// folders lead through. A link at the path itself is a file of its own: a
// new file put at the path replaces the link, not what it leads to.
#pragma once

#include <vector>

#include "platform/types.h"

// The number of the first of the disks that the file at path is; -1 when
// none is, or nothing is at the path.
int FindDiskAtPath(const WCHAR* path, const std::vector<DWORD>& diskNumbers);
