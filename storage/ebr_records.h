// The records of an MBR disk's chain of extended boot records as a layout
// places them, and whether an image's own record may go back over the one a
// table write made from that layout: only where it says what the layout
// says and claims no sector the layout or the disk does not leave it.
#pragma once

#include <string>
#include <vector>

#include "platform/devices.h"
#include "platform/types.h"

// The sector of each record of the layout's chain, in chain order (record i
// holds entries 4(i+1) to 4(i+1)+3): the extended partition's start, then
// each record's link while the layout has the entries of the record it
// links to; none without an extended partition or on another style.
std::vector<UINT64> ChainRecordSectors(const DRIVE_LAYOUT_INFORMATION_EX& layout, UINT64 sectorBytes);

// Why the record `sector` (of `sectorBytes`, as an image holds it) may not
// be written as record `index` of `records`, the chain of the layout
// `written`, on a disk of `diskSectors`: "" when it holds every entry the
// layout lists there, as listed, and each other slot that claims sectors
// links nowhere and claims them inside the disk, clear of every record and
// of every partition the layout lists.
std::wstring RecordDisagreement(const BYTE* sector, UINT64 sectorBytes, const DRIVE_LAYOUT_INFORMATION_EX& written,
                                const std::vector<UINT64>& records, size_t index, UINT64 diskSectors);
