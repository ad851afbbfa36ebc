// The 64 KiB head region of an image file (header and meta table): its
// checks, and reading it from the head of a file or, where the head is
// damaged, from the copy at the file's end.
#pragma once

#include "image/image_format.h"
#include "platform/types.h"

// Magic, version, CRC, in that order: 0, 0x70000002, 0x70000003 or 23.
DWORD CheckImageHeader(const HBX_IMAGE_HEADER* header);
// CRC of the table: 0 or 23.
DWORD CheckMetaTable(const HBX_META_TABLE* table);
// CRC-32C of a structure with its CRC field taken as zero.
DWORD HeaderCrc(const HBX_IMAGE_HEADER* header);
DWORD MetaTableCrc(const HBX_META_TABLE* table);

// Reads the head region (a page-aligned 64 KiB buffer) of an open file, taking
// a damaged part from the tail copy.
DWORD ReadHeaderSection(HANDLE file, int async, BYTE* region);
// Opens path for reading and reads its first 4096 bytes into header (aligned).
DWORD ReadImageHead(const WCHAR* path, BYTE* header);
DWORD ReadImageHeaderSection(const WCHAR* path, BYTE* region);
// Which copies of the head region of the file at path are whole (header and
// meta table both valid): the one at its start, and the one in its last
// 64 KiB that stands in for it. A tail of zeros is no copy at all (a new
// differential image gets its first at its first close): tailWritten false.
// 0, or the error of opening or reading either copy.
DWORD CheckHeadRegionCopies(const WCHAR* path, bool* headWhole, bool* tailWhole, bool* tailWritten);
// 0 when path starts with a valid full-image header.
DWORD IsValidBaseImage(const WCHAR* path);
