// Replays planned partition changes (moves and resizes from the resize
// workshop) on a copy of a drive layout: the workshop previews the result
// and the disk restore writes it.
#pragma once

#include <cstddef>
#include <vector>

#include "engine/operation_params.h"
#include "platform/devices.h"
#include "platform/types.h"

constexpr DWORD PLAY_MOVES = 0x1;
constexpr DWORD PLAY_RESIZES = 0x2;

// Applies every change in list order to the layout in place (flags: bit 0
// moves, bit 1 resizes). A record shorter than its count, or null, is left
// as it is. Always true.
bool PlayPartitionChanges(DRIVE_LAYOUT_INFORMATION_EX* layout, size_t layoutSize,
                          const std::vector<ResizeOperation>& changes, DWORD flags);

// One change on the `count` entries at entries (for MBR the current group of
// four and the groups after it). True when the change's partition was found.
// Only the first container entry of a group leads on to the next group, so a
// crafted chain cannot multiply the work.
bool PlayPartitionChange(bool isGpt, PARTITION_INFORMATION_EX* entries, DWORD count,
                         PARTITION_INFORMATION_EX* extendedEntry, PARTITION_INFORMATION_EX* linkEntry,
                         const ResizeOperation& change, DWORD flags);

// Lays the extended boot record groups (count entries at groups) out again
// inside a moved or resized extended partition: each logical partition one
// track after its extended boot record when moved, each link right after its
// logical partition up to the container's end.
void ApplyExtendedResize(PARTITION_INFORMATION_EX* groups, DWORD count, PARTITION_INFORMATION_EX* extendedEntry,
                         DWORD trackSize, bool moved);
