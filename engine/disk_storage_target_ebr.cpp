// The disk target's extended boot records on a whole MBR disk: the table
// write makes the chain from the layout, which lists neither a logical
// drive a record places outside its extended partition nor a slot without
// a partition, nor keeps a record's other bytes. The image's own records are
// kept as their extents pass and written back over that chain, record by
// record, where each says what the layout written says.
#include <algorithm>
#include <cstring>

#include "engine/disk_storage_target.h"
#include "platform/errors.h"
#include "storage/ebr_records.h"
#include "storage/trace_log.h"

namespace {
constexpr const WCHAR* kTag = L"ImageLib";
}  // namespace

void CDiskStorageTarget::FindImageRecords() {
  imageRecords.clear();
  const UINT64 sector = disk->geometry.BytesPerSector;
  if (!IsWholeDisk() || sector == 0 || sector > DISK_PAGE_BYTES) return;
  for (UINT64 lba : ChainRecordSectors(*imageLayout.layout, sector)) {
    ImageRecord record;
    record.offset = lba * sector;
    record.bytes.assign(sector, 0);
    record.arrived.assign(sector, false);
    imageRecords.push_back(std::move(record));
  }
}

void CDiskStorageTarget::KeepImageRecords(UINT64 offset, const BYTE* data, DWORD length) {
  if (imageRecords.empty() || length == 0) return;
  std::lock_guard<std::mutex> guard(recordLock);
  for (ImageRecord& record : imageRecords) {
    const UINT64 size = record.bytes.size();
    const UINT64 from = std::max(offset, record.offset), to = std::min(offset + length, record.offset + size);
    for (UINT64 at = from; at < to; ++at) {
      const size_t i = static_cast<size_t>(at - record.offset);
      record.bytes[i] = data[at - offset];
      if (!record.arrived[i]) ++record.held;
      record.arrived[i] = true;
    }
  }
}

DWORD CDiskStorageTarget::WriteImageRecords() {
  if (imageRecords.empty()) return 0;
  const DRIVE_LAYOUT_INFORMATION_EX& written = hasNewLayout ? *newLayout.layout : *imageLayout.layout;
  const UINT64 sector = disk->geometry.BytesPerSector;
  const UINT64 diskSectors = disk->length > 0 ? static_cast<UINT64>(disk->length) / sector : 0;
  const std::vector<UINT64> chain = ChainRecordSectors(written, sector);
  BYTE* page = AllocateDiskPage(DISK_PAGE_BYTES);
  if (page == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
  DWORD rc = 0, count = 0;
  // From the chain's end, as the table write goes.
  for (size_t index = chain.size(); rc == 0 && index-- > 0;) {
    const UINT64 at = chain[index] * sector;
    const auto record = std::find_if(imageRecords.begin(), imageRecords.end(),
                                     [&](const ImageRecord& r) { return r.offset == at; });
    // A record the image does not hold whole stays as the layout made it.
    if (record == imageRecords.end() || record->held != record->bytes.size()) continue;
    const std::wstring why = RecordDisagreement(record->bytes.data(), sector, written, chain, index, diskSectors);
    if (!why.empty()) {
      Trace(kTag, TRACE_WARNING,
            L"Disk %u, the image's extended boot record at sector %I64u is not written back, the layout's stays: %s\n",
            disk->diskNumber, chain[index], why.c_str());
      continue;
    }
    rc = disk->Read(at, page, static_cast<DWORD>(sector));
    if (rc != 0 || std::memcmp(page, record->bytes.data(), sector) == 0) continue;
    std::memcpy(page, record->bytes.data(), sector);
    rc = disk->Write(at, page, static_cast<DWORD>(sector));
    if (rc == 0) ++count;
  }
  FreeDiskPage(page);
  if (rc != 0) {
    Trace(kTag, TRACE_ERROR, L"Disk %u, could not write the image's extended boot records back(%u)\n",
          disk->diskNumber, rc);
    return rc;
  }
  if (count != 0) {
    disk->UpdateProperties();
    Trace(kTag, TRACE_NOTICE, L"Disk %u, %u extended boot records of the image are written back\n", disk->diskNumber,
          count);
  }
  return 0;
}
