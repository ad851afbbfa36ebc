// Disk storage: raw transfers at byte offsets and the list of regions that
// a backup of the disk copies, each with the bitmap of its used units.
#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>
#include <new>

#include "platform/errors.h"
#include "platform/files.h"
#include "storage/async_wait.h"
#include "storage/disk_storage.h"
#include "storage/mbr_slots.h"
#include "storage/partition_storage.h"
#include "storage/scan_stop.h"
#include "storage/trace_log.h"

namespace {

template <class... A>
void Log(int level, const WCHAR* format, const A&... args) {
  Trace(L"ImageLib", level, format, args...);
}

// The MBR type of a GPT's protective entry, which covers the disk's end on purpose.
constexpr BYTE kGptProtectiveType = 0xEE;

// A whole-disk area: one bit per sectorSize bytes (a sector, or whole sectors
// for a disk copied whole), the first `setBits` of them set.
DWORD MakeAreaRegion(int number, UINT64 start, UINT64 bytes, DWORD sectorSize, UINT64 setBits,
                     std::unique_ptr<StorageRegion>* out) {
  UINT64 bits = bytes / sectorSize;
  if (bits > 0xFFFFFFFFull) return ERROR_INVALID_DATA;
  auto region = std::unique_ptr<StorageRegion>(new (std::nothrow) StorageRegion);
  if (!region || !region->bitmap.Allocate(static_cast<uint32_t>(bits))) return ERROR_NOT_ENOUGH_MEMORY;
  region->partitionNumber = number;
  region->start = start;
  region->length = bytes;
  region->bytesPerBit = sectorSize;
  region->bytesPerBitShift = std::countr_zero(sectorSize);
  if (setBits >= bits) {
    if (region->bitmap.byteSize > 0) std::memset(region->bitmap.bits, 0xFF, region->bitmap.byteSize);
    if (bits % 8 != 0) region->bitmap.bits[region->bitmap.byteSize - 1] = static_cast<uint8_t>((1u << (bits % 8)) - 1);
  } else {
    for (UINT64 i = 0; i < setBits; ++i) region->bitmap.SetBit(static_cast<uint32_t>(i));
  }
  region->usedBytes = static_cast<UINT64>(region->bitmap.CountSetBits()) * sectorSize;
  *out = std::move(region);
  return ERROR_SUCCESS;
}

}  // namespace

// Every sector of [start, end) that no region of `regions` from `from` on
// covers, as REGION_UNLISTED_PARTITION areas appended to the list.
DWORD AddUncoveredAreas(std::vector<StorageRegion*>& regions, size_t from, UINT64 start, UINT64 end,
                        DWORD sectorSize) {
  std::vector<std::pair<UINT64, UINT64>> covered;
  for (size_t i = from; i < regions.size(); ++i)
    covered.emplace_back(regions[i]->start, regions[i]->start + regions[i]->length);
  std::sort(covered.begin(), covered.end());
  std::vector<std::pair<UINT64, UINT64>> gaps;
  UINT64 at = start;
  for (const auto& [a, b] : covered) {
    if (b <= at) continue;
    if (a >= end) break;
    if (a > at) gaps.emplace_back(at, a);
    at = std::max(at, b);
  }
  if (at < end) gaps.emplace_back(at, end);
  for (const auto& [a, b] : gaps) {
    std::unique_ptr<StorageRegion> region;
    DWORD result = MakeAreaRegion(REGION_UNLISTED_PARTITION, a, b - a, sectorSize, ~0ull, &region);
    if (result != ERROR_SUCCESS) return result;
    regions.push_back(region.release());
  }
  return ERROR_SUCCESS;
}

namespace {

// Puts the regions from `from` on in disk order, the one order the source can
// read them in: the table lists logical drives in chain order, which need
// not be the disk's. An area that lies inside an area before it (an extended
// boot record inside the first track) becomes bits of that area. Any other
// two regions sharing bytes cannot both be copied whole: refused.
DWORD PutInDiskOrder(std::vector<StorageRegion*>& regions, size_t from, DWORD diskNumber) {
  std::stable_sort(regions.begin() + static_cast<std::ptrdiff_t>(from), regions.end(),
                   [](const StorageRegion* a, const StorageRegion* b) { return a->start < b->start; });
  size_t kept = from;
  for (size_t i = from; i < regions.size(); ++i) {
    StorageRegion* next = regions[i];
    StorageRegion* last = kept > from ? regions[kept - 1] : nullptr;
    if (last == nullptr || next->start >= last->start + last->length) {
      regions[kept++] = next;
      continue;
    }
    const bool merges = last->storage == nullptr && next->storage == nullptr && last->bytesPerBit == next->bytesPerBit &&
                        next->start + next->length <= last->start + last->length &&
                        (next->start - last->start) % last->bytesPerBit == 0;
    if (!merges) {
      Log(TRACE_ERROR,
          L"Disk %u, the region of partition %d (bytes %I64u - %I64u) overlaps the one of partition %d (bytes %I64u - "
          L"%I64u): neither could be copied whole\n",
          diskNumber, next->partitionNumber, next->start, next->start + next->length, last->partitionNumber,
          last->start, last->start + last->length);
      for (size_t j = i; j < regions.size(); ++j) delete regions[j];
      regions.resize(kept);
      return ERROR_INVALID_DATA;
    }
    const uint32_t at = static_cast<uint32_t>((next->start - last->start) >> last->bytesPerBitShift);
    for (uint32_t bit = 0; bit < next->bitmap.bitCount; ++bit)
      if (next->bitmap.TestBit(bit)) last->bitmap.SetBit(at + bit);
    last->usedBytes = static_cast<UINT64>(last->bitmap.CountSetBits()) * last->bytesPerBit;
    delete next;
  }
  regions.resize(kept);
  return ERROR_SUCCESS;
}

}  // namespace

// A primary MBR entry that ends past the disk's end is not listed (Windows
// does not list it), yet Linux keeps it cut at the disk's end and it may hold
// data: a whole-disk backup copies what of it lies on the disk, every sector,
// so that a whole-disk restore brings it back.
DWORD CDiskStorage::AddUnlistedMbrEntries(std::vector<StorageRegion*>& regions, size_t from) {
  const DWORD sector = geometry.BytesPerSector;
  const UINT64 sectors = static_cast<UINT64>(length) / sector;
  if (firstSector == nullptr || firstSector[510] != 0x55 || firstSector[511] != 0xAA) return ERROR_SUCCESS;
  for (int i = 0; i < static_cast<int>(kMbrSlots); ++i) {
    const BYTE* slot = firstSector + kMbrTableOffset + kMbrSlotBytes * i;
    UINT64 start = 0, count = 0;
    std::memcpy(&start, slot + 8, 4);
    std::memcpy(&count, slot + 12, 4);
    if (slot[4] == 0 || slot[4] == kGptProtectiveType || count == 0 || start == 0) continue;
    if (start < sectors && count <= sectors - start) continue;  // on the disk: the layout lists it
    Log(TRACE_WARNING,
        L"Disk %u, MBR entry %u (type 0x%02X, sectors %I64u - %I64u) is not listed: it ends past the disk's end "
        L"(%I64u sectors); %s\n",
        diskNumber, static_cast<DWORD>(i + 1), static_cast<DWORD>(slot[4]), start, start + count - 1, sectors,
        start < sectors ? L"its sectors on the disk are copied as an area outside partitions" : L"none of it is on the disk");
    if (start >= sectors) continue;
    DWORD result = AddUncoveredAreas(regions, from, start * sector, sectors * sector, sector);
    if (result != ERROR_SUCCESS) return result;
  }
  return ERROR_SUCCESS;
}

DWORD CDiskStorage::Read(UINT64 offset, void* buffer, DWORD bytes) {
  if (overlapped) {
    AsyncIoOwner owner;
    owner.kind = AsyncIoOwnerKind::Disk;
    owner.diskNumber = diskNumber;
    DWORD done = 0;
    DWORD result = TransferAndWait(owner, handle, offset, buffer, bytes, 0, &done);
    // A transfer that stopped early did not read what was asked.
    if (result == ERROR_SUCCESS && done != bytes) result = ERROR_HANDLE_EOF;
    return result;
  }
  LARGE_INTEGER position;
  position.QuadPart = static_cast<LONGLONG>(offset);
  if (!SetFilePointerEx(handle, position, nullptr, FILE_BEGIN)) {
    DWORD error = GetLastError();
    Log(TRACE_ERROR, L"Could not set READ file pointer to %I64d for Disk %u, rc: %u\n", static_cast<INT64>(offset),
        diskNumber, error);
    return error;
  }
  DWORD done = 0;
  BOOL ok = ReadFile(handle, buffer, bytes, &done, nullptr);
  if (!ok || done != bytes) {
    DWORD error = ok ? static_cast<DWORD>(ERROR_HANDLE_EOF) : GetLastError();
    if (error == ERROR_SUCCESS) error = ERROR_HANDLE_EOF;
    Log(TRACE_ERROR, L"Could not read %u bytes at %I64d for Disk %u, buffer: %p, rc: %u\n", bytes,
        static_cast<INT64>(offset), diskNumber, buffer, error);
    return error;
  }
  return ERROR_SUCCESS;
}

DWORD CDiskStorage::Write(UINT64 offset, const void* buffer, DWORD bytes) {
  if (overlapped) {
    AsyncIoOwner owner;
    owner.kind = AsyncIoOwnerKind::Disk;
    owner.diskNumber = diskNumber;
    DWORD done = 0;
    DWORD result = TransferAndWait(owner, handle, offset, const_cast<void*>(buffer), bytes, 1, &done);
    if (result == ERROR_SUCCESS && done != bytes) result = ERROR_WRITE_FAULT;
    return result;
  }
  LARGE_INTEGER position;
  position.QuadPart = static_cast<LONGLONG>(offset);
  if (!SetFilePointerEx(handle, position, nullptr, FILE_BEGIN)) {
    DWORD error = GetLastError();
    Log(TRACE_ERROR, L"Could not set WRITE file pointer to %I64d for Disk %u, rc: %u\n", static_cast<INT64>(offset),
        diskNumber, error);
    return error;
  }
  DWORD done = 0;
  BOOL ok = WriteFile(handle, buffer, bytes, &done, nullptr);
  if (!ok || done != bytes) {
    DWORD error = ok ? static_cast<DWORD>(ERROR_WRITE_FAULT) : GetLastError();
    Log(TRACE_ERROR, L"Could not write %u bytes at %I64d for Disk %u, return: %u\n", bytes, static_cast<INT64>(offset),
        diskNumber, error);
    return error;
  }
  return ERROR_SUCCESS;
}

DWORD CDiskStorage::SubmitAsyncIo(UINT64 offset, void* buffer, DWORD bytes, int isWrite, AsyncIoCallback callback,
                                  void* user) {
  AsyncIoOwner owner;
  owner.kind = AsyncIoOwnerKind::Disk;
  owner.diskNumber = diskNumber;
  return SubmitStorageAsyncIo(owner, handle, offset, buffer, bytes, isWrite, callback, user);
}


// A logical drive that its extended boot record lists past the end of the
// extended partition (or in front of the record) is not listed, as Windows
// does not list it, yet Linux keeps it and it may hold data: a whole-disk
// backup copies what of it lies on the disk, as for a primary entry past the
// disk's end. Only the records of the chain the table was read from count.
DWORD CDiskStorage::FindUnlistedLogicalDrives(std::vector<UnlistedArea>* out) {
  const DWORD sector = geometry.BytesPerSector;
  const UINT64 sectors = static_cast<UINT64>(length) / sector;
  UINT64 extStart = 0, extEnd = 0;
  std::vector<UINT64> records;
  for (DWORD i = 0; i < LayoutCount(); ++i) {
    const PARTITION_INFORMATION_EX& e = layout->PartitionEntry[i];
    if (e.PartitionStyle != PARTITION_STYLE_MBR || !IsMbrContainerType(e.Mbr.PartitionType) ||
        e.StartingOffset.QuadPart <= 0 || e.PartitionLength.QuadPart <= 0)
      continue;
    const UINT64 lba = static_cast<UINT64>(e.StartingOffset.QuadPart) / sector;
    if (i < 4 && extEnd == 0) {
      extStart = lba;
      extEnd = lba + static_cast<UINT64>(e.PartitionLength.QuadPart) / sector;
      records.push_back(lba);
    } else if (i >= 4) {
      records.push_back(lba);
    }
  }
  if (extEnd == 0) return ERROR_SUCCESS;
  BYTE* page = AllocateDiskPage(DISK_PAGE_BYTES);
  if (page == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
  DWORD result = ERROR_SUCCESS;
  for (UINT64 record : records) {
    if (record >= sectors) continue;
    result = Read(record * sector, page, sector);
    if (result != ERROR_SUCCESS) break;
    if (page[510] != 0x55 || page[511] != 0xAA) continue;
    for (int i = 0; i < static_cast<int>(kMbrSlots); ++i) {
      const BYTE* slot = page + kMbrTableOffset + kMbrSlotBytes * i;
      UINT64 relative = 0, count = 0;
      std::memcpy(&relative, slot + 8, 4);
      std::memcpy(&count, slot + 12, 4);
      if (slot[4] == 0 || count == 0 || IsMbrContainerType(slot[4])) continue;
      const UINT64 start = record + relative;
      if (relative != 0 && start >= extStart && start <= extEnd && count <= extEnd - start) continue;  // listed
      const bool onDisk = start < sectors;
      Log(TRACE_WARNING,
          L"Disk %u, the logical drive of the extended boot record at sector %I64u (type 0x%02X, sectors %I64u - "
          L"%I64u) is not listed: it does not lie behind its record inside its extended partition (sectors %I64u - "
          L"%I64u); %s\n",
          diskNumber, record, static_cast<DWORD>(slot[4]), start, start + count - 1, extStart, extEnd - 1,
          onDisk ? L"its sectors on the disk are copied as an area outside partitions" : L"none of it is on the disk");
      if (onDisk) out->push_back({record * sector, start * sector, std::min(start + count, sectors) * sector});
    }
  }
  FreeDiskPage(page);
  return result;
}

DWORD CDiskStorage::DigestUsedData(std::vector<StorageRegion*>& regions, PartitionMask mask, int differential,
                                   PartitionMask diffMask) {
  if (!initialized) {
    Log(TRACE_INFO, L"Disk %u, digest data, but not initialized\n", diskNumber);
    return ERROR_NOT_READY;
  }
  // The probes' reads below give up once the job is stopped.
  CUsedDataScanScope scanning;
  usedDataNotes.clear();
  const DWORD sector = geometry.BytesPerSector;
  const bool wholeDisk = (mask & PARTITION_MASK_OUTSIDE) != 0;
  const bool areas = wholeDisk && !differential;
  UINT64 gptFirst = 0, gptLast = 0;
  std::unique_ptr<StorageRegion> region;
  DWORD result = ERROR_SUCCESS;
  const size_t firstRegion = regions.size();

  if (areas && partitionStyle == PARTITION_STYLE_MBR) {
    // Boot loaders live between the master boot record and the first
    // partition: the whole gap is copied, not only sector 0.
    UINT64 first = GetFirstPartitionOffset();
    if (first != 0) {
      result = MakeAreaRegion(REGION_TRACK0_OR_GPT_HEAD, 0, first, sector, first / sector, &region);
      if (result != ERROR_SUCCESS) return result;
      regions.push_back(region.release());
    }
  } else if (areas && partitionStyle == PARTITION_STYLE_RAW) {
    // Without a table nothing tells used sectors from free ones, and the
    // data may sit anywhere (an encrypted or LVM disk): every sector is
    // copied, as the area outside partitions.
    // Units as large as the length allows (up to 1 MiB) keep the bitmap of
    // a large disk small.
    const UINT64 whole = static_cast<UINT64>(length) - static_cast<UINT64>(length) % sector;
    DWORD unit = sector;
    while (unit < (1u << 20) && whole % (2ull * unit) == 0) unit *= 2;
    if (whole / unit > 0xFFFFFFFFull) {
      Log(TRACE_ERROR, L"Disk %u has no partition table and more units than an image area holds: %I64u\n",
          diskNumber, whole / unit);
      return TRX_ERROR_UNSUPPORTED;
    }
    result = MakeAreaRegion(REGION_TRACK0_OR_GPT_HEAD, 0, whole, unit, ~0ull, &region);
    if (result != ERROR_SUCCESS) return result;
    regions.push_back(region.release());
  } else if (areas && partitionStyle == PARTITION_STYLE_GPT) {
    if (!GetGptUsableLba(&gptFirst, &gptLast)) {
      Log(TRACE_ERROR, L"Could not get disk %u's GPT usable LBA\n", diskNumber);
      return ERROR_INVALID_DATA;
    }
    Log(TRACE_NOTICE, L"Disk %u, GPT usable LBA(first/last): %I64u/%I64u\n", diskNumber, gptFirst, gptLast);
    result = MakeAreaRegion(REGION_TRACK0_OR_GPT_HEAD, 0, gptFirst * sector, sector, ~0ull, &region);
    if (result != ERROR_SUCCESS) return result;
    regions.push_back(region.release());
  }

  // Extended boot records wait here until it is known which chosen
  // partitions lie behind them.
  std::vector<std::unique_ptr<StorageRegion>> records;
  for (auto& [index, partition] : partitions) {
    if (partition->isContainer) {
      if (!areas) continue;
      for (DWORD i = 0; i < LayoutCount(); ++i) {
        const PARTITION_INFORMATION_EX& e = layout->PartitionEntry[i];
        if (e.PartitionStyle != PARTITION_STYLE_MBR || !IsMbrContainerType(e.Mbr.PartitionType)) continue;
        if (e.StartingOffset.QuadPart < 0 || e.StartingOffset.QuadPart >= length) continue;
        result = MakeAreaRegion(REGION_EXTENDED_BOOT_RECORD, static_cast<UINT64>(e.StartingOffset.QuadPart), sector,
                                sector, 1, &region);
        if (result != ERROR_SUCCESS) return result;
        records.push_back(std::move(region));
      }
      continue;
    }
    DWORD number = partition->PartitionNumber();
    if (number == 0 || (mask & PartitionMaskBit(static_cast<int>(number))) == 0) continue;
    if (ScanStopRequested()) return ERROR_OPERATION_ABORTED;
    bool applyDiff = differential && (diffMask & PartitionMaskBit(static_cast<int>(number))) != 0;
    if (differential && !applyDiff) Log(TRACE_INFO, L"Skip difference for partition %u\n", number);
    region.reset(new (std::nothrow) StorageRegion);
    if (!region) return ERROR_NOT_ENOUGH_MEMORY;
    int sectorsPerBit = 0;
    result = partition->GetUsedBitmap(&region->bitmap, &sectorsPerBit, applyDiff ? 1 : 0);
    if (result == ERROR_SUCCESS && (sectorsPerBit <= 0 || !std::has_single_bit(static_cast<unsigned>(sectorsPerBit)) ||
                                    sectorsPerBit > (1 << 22))) {
      result = ERROR_INVALID_DATA;
    }
    if (result != ERROR_SUCCESS) {
      Log(TRACE_ERROR, L"Could not bitmap for partition %u, rc: %u\n", index, result);
      return result;
    }
    region->storage = partition;
    region->partitionNumber = static_cast<int>(number);
    region->start = partition->Start();
    region->length = partition->Length();
    region->bytesPerBit = 512u * static_cast<uint32_t>(sectorsPerBit);
    region->bytesPerBitShift = std::countr_zero(region->bytesPerBit);
    region->usedBytes = static_cast<UINT64>(region->bitmap.CountSetBits()) * region->bytesPerBit;
    regions.push_back(region.release());
  }

  std::vector<UnlistedArea> unlisted;
  if (areas && partitionStyle == PARTITION_STYLE_MBR) {
    result = FindUnlistedLogicalDrives(&unlisted);
    if (result != ERROR_SUCCESS) return result;
  }
  // A record is copied when a chosen partition lies behind it on the disk
  // (the chain's order need not be the disk's), or the sectors of a logical
  // drive it lists that the table does not.
  for (std::unique_ptr<StorageRegion>& record : records) {
    int behind = 0;
    UINT64 nearest = ~0ull;
    for (size_t i = firstRegion; i < regions.size(); ++i) {
      const StorageRegion* r = regions[i];
      if (r->partitionNumber > 0 && r->start > record->start && r->start < nearest) {
        nearest = r->start;
        behind = r->partitionNumber;
      }
    }
    const bool listsUnlisted = std::any_of(unlisted.begin(), unlisted.end(),
                                           [&](const UnlistedArea& u) { return u.record == record->start; });
    if (behind == 0 && !listsUnlisted) continue;
    if (behind != 0)
      Log(TRACE_INFO, L"Digest disk %u, add bitmap for extended partition %I64u before partition %u\n", diskNumber,
          record->start, static_cast<DWORD>(behind));
    regions.push_back(record.release());
  }
  for (const UnlistedArea& u : unlisted) {
    result = AddUncoveredAreas(regions, firstRegion, u.start, u.end, sector);
    if (result != ERROR_SUCCESS) return result;
  }

  if (areas && partitionStyle == PARTITION_STYLE_MBR) {
    result = AddUnlistedMbrEntries(regions, firstRegion);
    if (result != ERROR_SUCCESS) return result;
  }
  if (areas && partitionStyle == PARTITION_STYLE_GPT) {
    UINT64 start = (gptLast + 1) * sector;
    UINT64 end = static_cast<UINT64>(length);
    if (start < end) {
      result = MakeAreaRegion(REGION_GPT_TAIL, start, end - start, sector, ~0ull, &region);
      if (result != ERROR_SUCCESS) return result;
      regions.push_back(region.release());
    }
  }
  result = AddFileSystemTails(regions, firstRegion, areas);
  if (result != ERROR_SUCCESS) return result;
  return PutInDiskOrder(regions, firstRegion, diskNumber);
}
