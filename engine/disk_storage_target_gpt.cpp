// The disk target's GPT head area: the image's bytes before the first
// usable sector (boot code in the first sector, hybrid entries beside the
// protective one, a loader between the entry array and the first
// partition) come back around the table the destination gets made for its
// own size. They are held while the frames come, and written only in the
// end, the gap and boot code before the table, the first sector's entries
// after it. A primary entry array the image's header put elsewhere than
// sector 2 goes back to its place after the table is written.
#include <algorithm>
#include <cstring>

#include "engine/disk_storage_target.h"
#include "platform/errors.h"
#include "platform/ntapi.h"
#include "storage/fs_probe.h"
#include "storage/mbr_slots.h"
#include "storage/trace_log.h"

namespace {
constexpr const WCHAR* kTag = L"ImageLib";
constexpr BYTE kProtectiveType = 0xEE;
// The head held in memory; what a record says lies beyond is written as
// it comes, like a partition's data.
constexpr UINT64 kMaxHeldHead = 16ull << 20;
constexpr DWORD kHeadWrite = 1u << 20;
constexpr DWORD kHeaderBytes = 92;
constexpr DWORD kEntriesLbaField = 72;
constexpr DWORD kHeaderCrcField = 16;
// The largest entry array a header may name (the layer reads no larger).
constexpr UINT64 kMaxArrayBytes = 1u << 20;

// A GPT header's fields that place its entry array, when the sector holds
// a sound header of itself at `lba`: signature, size, CRC, own position,
// an array of sane size between the header and the first usable sector.
struct GptHeaderPlace {
  DWORD size = 0;
  UINT64 firstUsable = 0, entriesLba = 0, arraySectors = 0;
};

bool ReadHeaderPlace(const BYTE* header, DWORD sector, UINT64 lba, GptHeaderPlace* place) {
  if (std::memcmp(header, "EFI PART", 8) != 0) return false;
  const DWORD size = FsU32(header, 12);
  if (size < kHeaderBytes || size > sector || FsU64(header, 24) != lba) return false;
  BYTE copy[DISK_PAGE_BYTES];
  std::memcpy(copy, header, size);
  std::memset(copy + kHeaderCrcField, 0, 4);
  if (RtlComputeCrc32(0, copy, static_cast<INT>(size)) != FsU32(header, kHeaderCrcField)) return false;
  const UINT64 arrayBytes = static_cast<UINT64>(FsU32(header, 80)) * FsU32(header, 84);
  if (FsU32(header, 84) < 128 || arrayBytes == 0 || arrayBytes > kMaxArrayBytes) return false;
  place->size = size;
  place->firstUsable = FsU64(header, 40);
  place->entriesLba = FsU64(header, kEntriesLbaField);
  place->arraySectors = (arrayBytes + sector - 1) / sector;
  return place->entriesLba >= 2 && place->firstUsable <= FsU64(header, 48) &&
         place->entriesLba <= place->firstUsable && place->arraySectors <= place->firstUsable - place->entriesLba;
}

}  // namespace

DWORD CDiskStorageTarget::AllocateGptHead() {
  heldHeadLength = std::min(gptHeadEnd, kMaxHeldHead);
  const UINT64 sector = disk->geometry.BytesPerSector;
  if (sector == 0 || heldHeadLength < 2 * sector) return ERROR_INVALID_PARAMETER;
  heldHead = AllocateDiskPage(static_cast<size_t>(heldHeadLength));
  return heldHead != nullptr ? 0 : ERROR_NOT_ENOUGH_MEMORY;
}

void CDiskStorageTarget::KeepGptHead(UINT64 offset, const BYTE* data, DWORD length) {
  // Frames hold distinct ranges: the copies need no lock.
  std::memcpy(heldHead + offset, data, length);
}

DWORD CDiskStorageTarget::WriteGptHead() {
  const DWORD sector = disk->geometry.BytesPerSector;
  const DRIVE_LAYOUT_INFORMATION_EX& written = hasNewLayout ? *newLayout.layout : *imageLayout.layout;
  const UINT64 entries = std::max<UINT64>(written.Gpt.MaxPartitionCount, 128);
  // What lies after the header and the entry array the table gets.
  const UINT64 gapStart = (2 + (entries * 128 + sector - 1) / sector) * sector;
  for (UINT64 at = gapStart; at < heldHeadLength; at += kHeadWrite) {
    const DWORD length = static_cast<DWORD>(std::min<UINT64>(kHeadWrite, heldHeadLength - at));
    const DWORD rc = disk->Write(at, heldHead + at, length);
    if (rc != 0) {
      Trace(kTag, TRACE_ERROR, L"Disk %u, could not write the head area at %I64u - %u(%u)\n", disk->diskNumber, at,
            length, rc);
      return rc;
    }
  }
  // The boot code without a table: the table's own write keeps it.
  BYTE* page = AllocateDiskPage(DISK_PAGE_BYTES);
  if (page == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
  std::memcpy(page, heldHead, sector);
  std::memset(page + kMbrTableOffset, 0, 66);
  const DWORD rc = disk->WriteMbr(page);
  FreeDiskPage(page);
  if (rc == 0) Trace(kTag, TRACE_NOTICE, L"Disk %u, the head area of the image is written\n", disk->diskNumber);
  return rc;
}

DWORD CDiskStorageTarget::WriteGptFirstSector() {
  const DWORD sector = disk->geometry.BytesPerSector;
  const BYTE* image = heldHead;
  if (image[510] != 0x55 || image[511] != 0xAA) return 0;
  BYTE* page = AllocateDiskPage(DISK_PAGE_BYTES);
  if (page == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
  DWORD rc = disk->Read(0, page, sector);
  const BYTE* made = nullptr;  // the protective entry made for this disk
  for (DWORD i = 0; rc == 0 && i < kMbrSlots && made == nullptr; ++i) {
    const BYTE* slot = page + kMbrTableOffset + kMbrSlotBytes * i;
    if (slot[4] == kProtectiveType) made = slot;
  }
  if (rc != 0 || made == nullptr) {
    FreeDiskPage(page);
    return rc;
  }
  BYTE wanted[kMbrSlots][kMbrSlotBytes] = {};
  bool protective = false;
  // The other entries of a hybrid record point at partitions: one in the way
  // of a partition that moved or changed size says nothing true any more.
  MbrSlotsToKeep others;
  for (DWORD i = 0; i < kMbrSlots; ++i) {
    const BYTE* slot = image + kMbrTableOffset + kMbrSlotBytes * i;
    if (slot[4] != kProtectiveType) {
      std::memcpy(others.slot[i], slot, kMbrSlotBytes);
      others.keep[i] = true;
      continue;
    }
    protective = true;
    // An entry over the rest of the image's disk is made anew for this one;
    // a hybrid's entry over the sectors before its partitions stays.
    const DRIVE_LAYOUT_INFORMATION_GPT& gpt = imageLayout.layout->Gpt;
    const UINT64 usableEnd = static_cast<UINT64>(std::max<LONGLONG>(gpt.StartingUsableOffset.QuadPart, 0) +
                                                 std::max<LONGLONG>(gpt.UsableLength.QuadPart, 0)) / sector;
    const UINT64 reach = static_cast<UINT64>(FsU32(slot, 8)) + FsU32(slot, 12);
    const bool overDisk = FsU32(slot, 8) == 1 && reach >= std::min<UINT64>(usableEnd, 0xFFFFFFFFull);
    std::memcpy(wanted[i], overDisk ? made : slot, kMbrSlotBytes);
  }
  if (!protective) {
    // Not a record a GPT disk is read by: the one made for the disk stays.
    FreeDiskPage(page);
    return 0;
  }
  DropMbrSlotsTaken(others, *imageLayout.layout, hasNewLayout ? *newLayout.layout : *imageLayout.layout, sector,
                    disk->diskNumber);
  for (DWORD i = 0; i < kMbrSlots; ++i)
    if (others.keep[i]) std::memcpy(wanted[i], others.slot[i], kMbrSlotBytes);
  if (std::memcmp(page + kMbrTableOffset, wanted, sizeof wanted) != 0) {
    std::memcpy(page + kMbrTableOffset, wanted, sizeof wanted);
    rc = disk->WriteMbr(page);
    if (rc == 0) disk->UpdateProperties();
    if (rc == 0) Trace(kTag, TRACE_NOTICE, L"Disk %u, the first sector's entries of the image are written\n",
                       disk->diskNumber);
  }
  FreeDiskPage(page);
  return rc;
}

DWORD CDiskStorageTarget::MoveGptEntryArray() {
  const DWORD sector = disk->geometry.BytesPerSector;
  if (sector == 0 || sector > DISK_PAGE_BYTES || heldHeadLength < 2ull * sector) return 0;
  // Where the image's own header has its array; a header that does not
  // vouch for itself says nothing, and the array stays where it was made.
  GptHeaderPlace image;
  if (!ReadHeaderPlace(heldHead + sector, sector, 1, &image) || image.entriesLba == 2) return 0;
  BYTE* page = AllocateDiskPage(DISK_PAGE_BYTES);
  if (page == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
  DWORD rc = disk->Read(sector, page, sector);
  GptHeaderPlace made;
  const UINT64 to = image.entriesLba;
  if (rc == 0 && ReadHeaderPlace(page, sector, 1, &made) && made.entriesLba == to) {
    FreeDiskPage(page);
    return 0;
  }
  // The place must lie in the head area of the table made for this disk,
  // and what the array leaves at sector 2 must be in the held bytes.
  if (rc != 0 || !ReadHeaderPlace(page, sector, 1, &made) || made.entriesLba != 2 || to > made.firstUsable ||
      made.arraySectors > made.firstUsable - to || (2 + made.arraySectors) * sector > heldHeadLength) {
    if (rc == 0)
      Trace(kTag, TRACE_WARNING, L"Disk %u, the image's entry array at sector %I64u does not fit the table written, "
            L"it stays at sector 2\n", disk->diskNumber, to);
    FreeDiskPage(page);
    return rc;
  }
  const DWORD arrayBytes = static_cast<DWORD>(made.arraySectors * sector);
  BYTE* array = AllocateDiskPage(arrayBytes);
  if (array == nullptr) {
    FreeDiskPage(page);
    return ERROR_NOT_ENOUGH_MEMORY;
  }
  // The copy first, the header that points at it next: until then the
  // header names the array at sector 2, whole. Last the image's own bytes
  // where that array was.
  rc = disk->Read(2ull * sector, array, arrayBytes);
  if (rc == 0) rc = disk->Write(to * sector, array, arrayBytes);
  if (rc == 0) {
    FsPut64(page, kEntriesLbaField, to);
    std::memset(page + kHeaderCrcField, 0, 4);
    const DWORD crc = RtlComputeCrc32(0, page, static_cast<INT>(made.size));
    FsPut32(page, kHeaderCrcField, crc);
    rc = disk->Write(sector, page, sector);
  }
  const UINT64 freedEnd = std::min<UINT64>(to, 2 + made.arraySectors);
  if (rc == 0 && freedEnd > 2)
    rc = disk->Write(2ull * sector, heldHead + 2ull * sector, static_cast<DWORD>((freedEnd - 2) * sector));
  FreeDiskPage(array);
  FreeDiskPage(page);
  if (rc != 0) {
    Trace(kTag, TRACE_ERROR, L"Disk %u, could not move the entry array to sector %I64u(%u)\n", disk->diskNumber, to,
          rc);
    return rc;
  }
  disk->UpdateProperties();
  Trace(kTag, TRACE_NOTICE, L"Disk %u, the entry array is at sector %I64u as in the image\n", disk->diskNumber, to);
  return 0;
}
