// Where a file system keeps what makes a destination look like one: its
// first 4 KiB, and the copies a checker falls back on when those are gone
// (FAT32's backup boot sector, NTFS's boot sector at its end, ext's backup
// superblocks). A restore clears the ones of the file system a destination
// holds before it writes any of its data, as a partitioning tool's wipe
// does, and holds back the places the image's own file system may use.
#pragma once

#include <functional>
#include <vector>

#include "platform/types.h"

struct IdentityPlace {
  UINT64 offset = 0;
  DWORD length = 0;
};

// A transfer of a destination at a byte offset; 0 or its error.
using IdentityRead = std::function<DWORD(UINT64 offset, BYTE* data, DWORD length)>;
using IdentityWrite = std::function<DWORD(UINT64 offset, const BYTE* data, DWORD length)>;

// The sector size taken: the destination's, or 512 for one out of reason.
DWORD IdentitySector(DWORD sector);
// The bytes at the start of a destination that identify its file system.
DWORD IdentityHeadBytes(DWORD sector);

// The copies, beyond the head, of the file system whose first bytes are
// `head` (IdentityHeadBytes long) on a destination of `length` bytes: its
// last sector, and what the boot sector or superblock names. Whole sectors,
// each inside the destination and past the head.
std::vector<IdentityPlace> FileSystemCopies(const BYTE* head, UINT64 length, DWORD sector);

// Where ext's checker looks for a backup superblock of its own accord (the
// second group's, at each block size), inside the first `length` bytes.
std::vector<IdentityPlace> ExtBackupProbes(UINT64 length, DWORD sector);

// Zeros over the head of a destination of `length` bytes and over the
// copies of the file system it holds; the head first, so a wipe cut off
// leaves at most a copy that only a repair finds. 0 or the first error.
DWORD WipeFileSystemIdentity(const IdentityRead& read, const IdentityWrite& write, UINT64 length, DWORD sector);
