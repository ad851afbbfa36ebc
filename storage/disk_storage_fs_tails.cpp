// A file system whose own figures reach past its partition entry's end (an
// entry cut short): its partition is copied whole, and the space behind the
// entry that no other partition holds is copied as an area outside
// partitions, so a whole-disk restore brings the file system back whole.
// What of it lies in another partition, or past the disk's end, is not kept,
// and the backup's message says so.
#include <algorithm>

#include "platform/errors.h"
#include "platform/format.h"
#include "storage/disk_storage.h"
#include "storage/partition_storage.h"
#include "storage/trace_log.h"

namespace {

template <class... A>
void Log(int level, const WCHAR* format, const A&... args) {
  Trace(L"ImageLib", level, format, args...);
}

void AddNote(std::wstring* notes, const std::wstring& line) {
  if (!notes->empty()) *notes += L"\n";
  *notes += line;
}

}  // namespace

DWORD CDiskStorage::AddFileSystemTails(std::vector<StorageRegion*>& regions, size_t from, bool areas) {
  const DWORD sector = geometry.BytesPerSector;
  const UINT64 diskEnd = static_cast<UINT64>(length) / sector * sector;
  const size_t listed = regions.size();
  for (size_t i = from; i < listed; ++i) {
    const CPartitionStorage* p = regions[i]->storage;
    if (p == nullptr || p->fileSystemBytes <= p->Length()) continue;
    const DWORD number = p->PartitionNumber();
    const UINT64 entryEnd = p->Start() + p->Length();
    const UINT64 past = p->fileSystemBytes - p->Length();
    if (!areas) {
      AddNote(&usedDataNotes,
              FormatString(L"Partition %u's file system runs %I64u bytes past its entry; a backup of partitions does "
                           L"not keep them",
                           number, past));
      continue;
    }
    // The space behind the entry up to the first other partition in it.
    UINT64 limit = std::min(entryEnd + past, std::max(diskEnd, entryEnd));
    limit = std::min((limit + sector - 1) / sector * sector, std::max(diskEnd, entryEnd));
    DWORD blocker = 0;
    for (DWORD k = 0; k < LayoutCount(); ++k) {
      const PARTITION_INFORMATION_EX& e = layout->PartitionEntry[k];
      if (e.PartitionLength.QuadPart <= 0 || e.StartingOffset.QuadPart < 0) continue;
      if (e.PartitionStyle == PARTITION_STYLE_MBR && IsMbrContainerType(e.Mbr.PartitionType)) continue;
      const UINT64 start = static_cast<UINT64>(e.StartingOffset.QuadPart);
      const UINT64 end = start + static_cast<UINT64>(e.PartitionLength.QuadPart);
      if (start == p->Start() || end <= entryEnd || start >= limit) continue;
      limit = std::max(start, entryEnd);
      blocker = e.PartitionNumber;
    }
    if (limit > entryEnd) {
      Log(TRACE_WARNING,
          L"Disk %u partition %u, its file system runs %I64u bytes past its entry: bytes %I64u - %I64u of the disk are "
          L"copied as an area outside partitions\n",
          diskNumber, number, past, entryEnd, limit);
      const DWORD result = AddUncoveredAreas(regions, from, entryEnd, limit, sector);
      if (result != ERROR_SUCCESS) return result;
    }
    const UINT64 lost = entryEnd + past > limit ? entryEnd + past - limit : 0;
    if (lost == 0) continue;
    const std::wstring note =
        blocker != 0 ? FormatString(L"Partition %u's file system runs %I64u bytes past its entry; the %I64u bytes of it "
                                    L"from partition %u on are not kept",
                                    number, past, lost, blocker)
                     : FormatString(L"Partition %u's file system runs %I64u bytes past its entry; the %I64u bytes of it "
                                    L"past the disk's end are not kept",
                                    number, past, lost);
    Log(TRACE_WARNING, L"Disk %u, %s\n", diskNumber, note.c_str());
    AddNote(&usedDataNotes, note);
  }
  return ERROR_SUCCESS;
}
