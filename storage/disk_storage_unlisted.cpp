// Entries of a disk's table that its layout cannot list, read from the disk
// itself: a backup that relied on the layout alone would lose what they hold
// without a word.
#include <algorithm>
#include <cstring>

#include "platform/errors.h"
#include "storage/disk_storage.h"
#include "storage/fs_probe.h"
#include "storage/mbr_slots.h"

namespace {

constexpr BYTE kGptProtectiveType = 0xEE;
constexpr DWORD kGptEntryMinBytes = 128;

}  // namespace

DWORD CDiskStorage::FindGptEntriesPastEnd(std::vector<UnlistedTableEntry>* out) {
  const DWORD ss = geometry.BytesPerSector;
  if (partitionStyle != PARTITION_STYLE_GPT || ss == 0 || length < static_cast<INT64>(3 * ss)) return ERROR_SUCCESS;
  const UINT64 sectors = static_cast<UINT64>(length) / ss;
  bool opened = false;
  if (handle == INVALID_HANDLE_VALUE) {
    DWORD result = OpenHandle(1);
    if (result != ERROR_SUCCESS) return result;
    opened = true;
  }
  // The copy the layout was read from: the primary one where it holds.
  std::vector<BYTE> header, array;
  const bool sound = ReadSoundGptCopy(1, &header, &array) || ReadSoundGptCopy(sectors - 1, &header, &array);
  if (opened) Close(0);
  if (!sound) return ERROR_SUCCESS;
  const DWORD count = FsU32(header.data(), 80), size = FsU32(header.data(), 84);
  if (size < kGptEntryMinBytes || static_cast<UINT64>(count) * size > array.size()) return ERROR_SUCCESS;
  for (DWORD i = 0; i < count; ++i) {
    const BYTE* e = array.data() + static_cast<size_t>(i) * size;
    if (std::all_of(e, e + 16, [](BYTE b) { return b == 0; })) continue;
    const UINT64 first = FsU64(e, 32), last = FsU64(e, 40);
    if (first <= last && last >= sectors) out->push_back({i + 1, first, last});
  }
  return ERROR_SUCCESS;
}

DWORD CDiskStorage::FindLoneProtectiveEntry(std::vector<UnlistedTableEntry>* out) {
  // The platform lists a protective MBR whose GPT neither copy vouches for
  // as a disk of no style.
  if (partitionStyle != PARTITION_STYLE_RAW || firstSector == nullptr || firstSector[510] != 0x55 ||
      firstSector[511] != 0xAA)
    return ERROR_SUCCESS;
  for (DWORD i = 0; i < kMbrSlots; ++i) {
    const BYTE* slot = firstSector + kMbrTableOffset + kMbrSlotBytes * i;
    const UINT64 first = FsU32(slot, 8), count = FsU32(slot, 12);
    if (slot[4] != kGptProtectiveType || count == 0) continue;
    out->push_back({i + 1, first, first + count - 1});
  }
  return ERROR_SUCCESS;
}
