// Diff meta blocks: reading one from the store with every field checked, and
// the largest extent the store takes.
#pragma once

#include "image/diff_store_format.h"

struct DaStore;

// An extent is at most one frame buffer of plain bytes.
constexpr DWORD DA_MAX_EXTENT = 0x101000;

// Reads the meta block at location into buffer (DA_META_SIZE bytes, page
// aligned) and checks its CRC, own location, capacity and entry count.
DWORD DaReadMetaBlock(DaStore* store, UINT64 location, BYTE* buffer);
// The entries in use: the count, cut at the first entry without a location
// or length (space taken but never filled).
DWORD DaMetaEntriesInUse(const BYTE* block);
// Checks one decoded entry against the store's block size and limits.
bool DaMetaEntrySound(const DaMetaEntry& entry, DWORD blockSize);
