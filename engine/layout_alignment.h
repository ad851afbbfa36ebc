// Tells whether a disk's partitions follow the old track/cylinder alignment
// or the 1 MiB one, so the snapshot and the resize workshop can align steps
// the way the disk already does.
#pragma once

#include <cstddef>

#include "platform/devices.h"
#include "platform/types.h"

struct LayoutGeometry {
  DWORD tracksPerCylinder = 0;
  DWORD sectorsPerTrack = 0;
  DWORD bytesPerSector = 0;
};

constexpr int LAYOUT_ALIGN_CYLINDER = 0;
constexpr int LAYOUT_ALIGN_MIB = 1;
constexpr int LAYOUT_ALIGN_UNDECIDED = 2;

// 0 track/cylinder style, 1 1 MiB style, 2 undecided. The record is the
// layoutSize bytes at layout; one that is empty, null or shorter than its
// count says is undecided. A geometry of zeros never decides for the
// track/cylinder style.
int GetLayoutAlignment(const DRIVE_LAYOUT_INFORMATION_EX* layout, size_t layoutSize, const LayoutGeometry& geometry);
