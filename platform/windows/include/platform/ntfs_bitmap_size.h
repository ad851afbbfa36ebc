// Portable: the same declarations as on every other build.
#pragma once

#include "../../../include/platform/ntfs_bitmap_size.h"
