#include "engine/disk_source.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "platform/errors.h"
#include "storage/error_text.h"
#include "storage/partition_storage.h"
#include "storage/trace_log.h"

namespace {
constexpr const WCHAR* kTag = L"ImageLib";
constexpr DWORD kEndOfStream = 0x70000008;
constexpr UINT64 kBlockMask = ~static_cast<UINT64>(DISK_SOURCE_BLOCK_SIZE - 1);

UINT64 AlignDown(UINT64 value) { return value & ~static_cast<UINT64>(DISK_SOURCE_ALIGNMENT - 1); }
UINT64 AlignUp(UINT64 value) { return AlignDown(value + DISK_SOURCE_ALIGNMENT - 1); }

// The first run of used units at or after the region-relative byte `from`,
// cut at `limit`; false when there is none before the limit.
bool NextUsedRun(const StorageRegion& region, UINT64 from, UINT64 limit, UINT64* runStart, UINT64* runEnd) {
  if (region.bytesPerBit == 0 || from >= limit) return false;
  const int shift = region.bytesPerBitShift;
  const UINT64 units = std::min<UINT64>(region.bitmap.bitCount, (limit + region.bytesPerBit - 1) >> shift);
  UINT64 unit = from >> shift;
  while (unit < units && !region.bitmap.TestBit(static_cast<uint32_t>(unit))) {
    // Whole free bytes go by eight units at a time.
    if ((unit & 7) == 0 && unit + 8 <= units && region.bitmap.bits[unit >> 3] == 0)
      unit += 8;
    else
      ++unit;
  }
  if (unit >= units) return false;
  UINT64 end = unit + 1;
  while (end < units && region.bitmap.TestBit(static_cast<uint32_t>(end))) ++end;
  *runStart = std::max(from, unit << shift);
  *runEnd = std::min(limit, end << shift);
  return *runStart < *runEnd;
}
// Makes room for one more extent in a full frame: the two neighbouring
// extents of one region with the smallest gap become one, the gap's bytes
// read with them. False when no two neighbours share a region.
bool JoinClosestExtents(BASIC_FRAME_HEADER* frame, size_t* regionOf, DWORD* dataSum) {
  DWORD& count = frame->ExtentCount;
  DWORD best = count;
  DWORD bestGap = ~0u;
  for (DWORD i = 0; i + 1 < count; ++i) {
    if (regionOf[i] != regionOf[i + 1]) continue;
    const BASIC_FRAME_EXTENT& a = frame->Extents[i];
    const DWORD gap = frame->Extents[i + 1].Offset - (a.Offset + a.SourceLength);
    if (gap < bestGap) {
      bestGap = gap;
      best = i;
    }
  }
  if (best == count) return false;
  BASIC_FRAME_EXTENT& joined = frame->Extents[best];
  const BASIC_FRAME_EXTENT& next = frame->Extents[best + 1];
  joined.SourceLength = next.Offset + next.SourceLength - joined.Offset;
  joined.StoredLength = joined.SourceLength;
  for (DWORD j = best + 1; j + 1 < count; ++j) {
    frame->Extents[j] = frame->Extents[j + 1];
    frame->Extents[j].Position += bestGap;
    regionOf[j] = regionOf[j + 1];
  }
  --count;
  *dataSum += bestGap;
  return true;
}
}  // namespace

CDiskStorageSource::CDiskStorageSource(CDiskStorage* diskStorage, DWORD partitionSet, DWORD dataSetMask,
                                       int snapshots, int differentialFlag, int notifyFlag)
    : CStorageSource(diskStorage, 2, 0),
      disk(diskStorage),
      PartitionSet(partitionSet),
      dataSet(dataSetMask),
      createSnapshots(snapshots),
      differential(differentialFlag),
      notify(notifyFlag) {}

CDiskStorageSource::~CDiskStorageSource() {
  // The read pool goes first: none of its threads may still read the disk.
  CStorageSource::Stop();
  DestroySnapshots();
  if (opened && disk) disk->Close(1);
  FreeRegions();
}

void CDiskStorageSource::FreeRegions() {
  for (StorageRegion* region : regions) delete region;
  regions.clear();
}

DWORD CDiskStorageSource::Init() {
  Trace(kTag, TRACE_INFO, L"Disk storage source, initialize, differential: %u, async IO: %u\n",
        static_cast<DWORD>(differential), static_cast<DWORD>(IsAsynchronous() ? 1 : 0));
  if (!disk) return ERROR_INVALID_PARAMETER;
  DWORD rc = disk->Open(1, IsAsynchronous() ? 1 : 0);
  if (rc != 0) {
    SetErrorText(errorText, true, L"Could not open %s(%u)", disk->GetName(), rc);
    return rc;
  }
  opened = true;
  if (createSnapshots) {
    rc = CreateSnapshots();
    if (rc != 0) return rc;
  }
  FreeRegions();
  rc = disk->DigestUsedData(regions, PartitionSet, differential, dataSet);
  if (rc == TRX_ERROR_UNSUPPORTED && disk->partitionStyle == PARTITION_STYLE_RAW) {
    SetErrorText(errorText, true, L"%s has no partition table and is too large to be copied whole(%u)",
                 disk->GetName(), rc);
    FreeRegions();
    return rc;
  }
  if (rc != 0) {
    SetErrorText(errorText, true, L"Could not digest data for %s(%u)", disk->GetName(), rc);
    FreeRegions();
    return rc;
  }
  return SumTotals();
}

DWORD CDiskStorageSource::SumTotals() {
  totalBytes = 0;
  for (const StorageRegion* region : regions) {
    totalBytes += region->usedBytes;
    if (region->partitionNumber > 0)
      Trace(kTag, TRACE_NOTICE, L"Digest data for disk %u, partition %u is %I64d\n", disk->diskNumber,
            static_cast<DWORD>(region->partitionNumber), static_cast<INT64>(region->usedBytes));
  }
  Trace(kTag, TRACE_NOTICE, L"Digest data for disk %u is %I64d\n", disk->diskNumber, static_cast<INT64>(totalBytes));
  // Frames carry whole units, a little more than the used bytes: the total
  // is what they will carry, so the progress figures meet at the end.
  BASIC_FRAME_HEADER* scratch = new (std::nothrow) BASIC_FRAME_HEADER;
  if (!scratch) return ERROR_NOT_ENOUGH_MEMORY;
  UINT64 framed = 0;
  DWORD rc = 0;
  while ((rc = PrepareFrame(scratch)) == 0)
    for (DWORD i = 0; i < scratch->ExtentCount; ++i) framed += scratch->Extents[i].SourceLength;
  delete scratch;
  if (rc != kEndOfStream) {
    SetErrorText(errorText, true, L"The areas to copy of %s are not in disk order, so not all could be read(%u)",
                 disk->GetName(), rc);
    return rc;
  }
  totalBytes = framed;
  position = 0;
  cursor = 0;
  lastPreparedOffset = ~0ull;
  preparingEnded = 0;
  queue.SetLastInserted(false);
  return 0;
}

DWORD CDiskStorageSource::ThreadCtxInit() {
  Trace(kTag, TRACE_INFO, L"CDiskStorageSource::ThreadCtxInit succeeded\n");
  return 0;
}

void CDiskStorageSource::ThreadCtxUninit() { Trace(kTag, TRACE_INFO, L"CDiskStorageSource::ThreadCtxUninit\n"); }

DWORD CDiskStorageSource::ResetStream() {
  EnterCriticalSection(&lock);
  position = 0;
  lastPreparedOffset = ~0ull;
  lastDeliveredOffset = ~0ull;
  preparingEnded = 0;
  queue.SetLastInserted(false);
  allDelivered = 0;
  refusedStarts.store(0);
  cursor = 0;
  lastError.store(0);
  LeaveCriticalSection(&lock);
  // Without a buffer pool the frames are read on the caller's thread.
  if (!IsAsynchronous() || !bufferPool) return 0;
  DWORD first = 0;
  bool started = false;
  for (DWORD i = 0; i < GetMaxOutstandingIos(); ++i) {
    DWORD rc = StartRequest(0);
    if (rc == 0)
      started = true;
    else if (first == 0)
      first = rc;
  }
  return started ? 0 : first;
}

DWORD CDiskStorageSource::PrepareFrame(BASIC_FRAME_HEADER* frame) {
  for (;;) {
    if (cursor >= regions.size()) {
      if (lastPreparedOffset == ~0ull)
        Trace(kTag, TRACE_WARNING, L"Disk %u, get frame at %I64u, end of image\n", disk->diskNumber, position);
      else
        Trace(kTag, TRACE_WARNING, L"Disk %u, get frame at %I64u, end of image, max block offset: %I64u(%u)\n",
              disk->diskNumber, position, lastPreparedOffset,
              static_cast<DWORD>(lastPreparedOffset >> DISK_SOURCE_BLOCK_SHIFT));
      preparingEnded = 1;
      queue.SetLastInserted(true);
      return kEndOfStream;
    }
    UINT64 blockStart = position & kBlockMask;
    const StorageRegion* first = regions[cursor];
    if (first->start >= blockStart + DISK_SOURCE_BLOCK_SIZE) {
      position = first->start;
      blockStart = position & kBlockMask;
    }
    const UINT64 blockEnd = blockStart + DISK_SOURCE_BLOCK_SIZE;
    frame->ExtentCount = 0;
    UINT64 scanned = position;
    DWORD dataSum = 0;
    CPartitionStorage* lastOwner = nullptr;
    size_t regionOf[BASIC_FRAME_MAX_EXTENTS];
    size_t c = cursor;
    while (scanned < blockEnd && c < regions.size()) {
      const StorageRegion& region = *regions[c];
      const UINT64 regionEnd = region.start + region.length;
      if (scanned >= regionEnd) {
        Trace(kTag, TRACE_INFO, L"End of partition %u, all extents of it probed\n",
              static_cast<DWORD>(region.partitionNumber));
        ++c;
        // The scan only moves forward: a region that starts before the end
        // of the one before it would lose its bytes there. The image must
        // hold every byte its regions list, so the backup stops instead.
        if (c < regions.size() && regions[c]->start < regionEnd) {
          const StorageRegion& behind = *regions[c];
          Trace(kTag, TRACE_ERROR,
                L"Disk %u, the region of partition %d at %I64u - %I64u starts before the end of the one of "
                L"partition %d at %I64u - %I64u and cannot be read\n",
                disk->diskNumber, behind.partitionNumber, behind.start, behind.start + behind.length,
                region.partitionNumber, region.start, regionEnd);
          cursor = c;
          position = scanned;
          return DISK_SOURCE_REGION_BEHIND;
        }
        continue;
      }
      if (scanned < region.start) {
        scanned = std::min(region.start, blockEnd);
        continue;
      }
      const UINT64 limit = std::min(regionEnd, blockEnd);
      UINT64 runStart = 0, runEnd = 0;
      if (!NextUsedRun(region, scanned - region.start, limit - region.start, &runStart, &runEnd)) {
        scanned = limit;
        continue;
      }
      // Rounded out to whole units: the free bytes sharing a unit with used
      // ones are read too, which keeps reads aligned and extents few.
      const UINT64 from = std::max(scanned, AlignDown(region.start + runStart));
      const UINT64 to = std::min(AlignUp(region.start + runEnd), limit);
      const DWORD offsetInBlock = static_cast<DWORD>(from - blockStart);
      const DWORD length = static_cast<DWORD>(to - from);
      DWORD& count = frame->ExtentCount;
      BASIC_FRAME_EXTENT* last = count ? &frame->Extents[count - 1] : nullptr;
      // An extent is read from one device: a partition's frozen copy is not
      // the disk, so extents of different devices never merge.
      CPartitionStorage* owner = SnapshotOwnerOf(region);
      if (last && lastOwner != owner) {
        // The other device needs an extent of its own. A block split over
        // two frames would hold more extents than an image keeps for it, so
        // at the limit two extents of one region are joined instead.
        if (count == BASIC_FRAME_MAX_EXTENTS && !JoinClosestExtents(frame, regionOf, &dataSum)) break;
        last = nullptr;
      }
      lastOwner = owner;
      if (last && last->Offset + last->SourceLength == offsetInBlock) {
        last->SourceLength += length;
        last->StoredLength = last->SourceLength;
      } else if (last && count == BASIC_FRAME_MAX_EXTENTS) {
        // Only unaligned areas outside the chosen partitions get here: the
        // last extent takes the gap, so the block stays one frame.
        const DWORD grown = offsetInBlock + length - last->Offset;
        dataSum += grown - last->SourceLength - length;
        last->SourceLength = grown;
        last->StoredLength = grown;
      } else {
        if (count == BASIC_FRAME_MAX_EXTENTS) break;
        regionOf[count] = c;
        BASIC_FRAME_EXTENT& e = frame->Extents[count++];
        e.Flags = 0;
        e.Offset = offsetInBlock;
        e.Position = dataSum;
        e.SourceLength = length;
        e.StoredLength = length;
        e.Crc = 0;
      }
      dataSum += length;
      scanned = to;
    }
    if (frame->ExtentCount != 0) {
      frame->Key = blockStart;
      frame->Offset = position;
      frame->Length = static_cast<DWORD>(scanned - position);
      Trace(kTag, TRACE_DEBUG, L"Block %I64u(%I64u - %u) ready\n", blockStart, position, frame->Length);
      lastPreparedOffset = position;
      position = scanned;
      cursor = c;
      return 0;
    }
    // An empty block gives no frame: the scan goes on at the next block.
    cursor = c;
    position = blockEnd;
  }
}

void CDiskStorageSource::PlanFrameReads(const BASIC_FRAME_HEADER& frame, DiskFrameReads* plan) const {
  plan->count = 0;
  plan->compact = false;
  const DWORD extents = std::min<DWORD>(frame.ExtentCount, BASIC_FRAME_MAX_EXTENTS);
  for (DWORD i = 0; i < extents; ++i) {
    const BASIC_FRAME_EXTENT& e = frame.Extents[i];
    const UINT64 at = frame.Key + e.Offset;
    CPartitionStorage* owner = SnapshotOwnerAt(at);
    DiskFrameReads::Read* last = plan->count ? &plan->reads[plan->count - 1] : nullptr;
    if (last && last->owner == owner && at >= last->at + last->length &&
        at - (last->at + last->length) <= DISK_SOURCE_READ_GAP) {
      last->length = static_cast<DWORD>(at + e.SourceLength - last->at);
      plan->compact = true;
      continue;
    }
    plan->reads[plan->count++] = {at, e.Position, e.SourceLength, owner};
  }
  // Grouped reads keep the block's own layout in the buffer (a block fits
  // in it), so no read lands on bytes another one brings.
  if (plan->compact)
    for (DWORD i = 0; i < plan->count; ++i) plan->reads[i].position = static_cast<DWORD>(plan->reads[i].at - frame.Key);
}

void CDiskStorageSource::CompactFrameReads(BASIC_FRAME_HEADER* frame, const DiskFrameReads& plan) {
  if (!plan.compact) return;
  // Positions only grow and never pass their offsets, so moving in extent
  // order never overwrites bytes still to be moved.
  const DWORD extents = std::min<DWORD>(frame->ExtentCount, BASIC_FRAME_MAX_EXTENTS);
  for (DWORD i = 0; i < extents; ++i) {
    const BASIC_FRAME_EXTENT& e = frame->Extents[i];
    if (e.Position != e.Offset) memmove(frame->Buffer + e.Position, frame->Buffer + e.Offset, e.SourceLength);
  }
}

DWORD CDiskStorageSource::ReadFrameSync(BASIC_FRAME_HEADER* frame) {
  DiskFrameReads plan;
  PlanFrameReads(*frame, &plan);
  for (DWORD i = 0; i < plan.count; ++i) {
    const DiskFrameReads::Read& r = plan.reads[i];
    CPartitionStorage* owner = r.owner;
    DWORD rc = owner ? owner->Read(owner->snapshotHandle, r.at - owner->Start(), frame->Buffer + r.position, r.length)
                     : disk->Read(r.at, frame->Buffer + r.position, r.length);
    if (rc != 0) {
      Trace(kTag, TRACE_ERROR, L"Frame %I64u(%u), extent %u, %I64u - %u could not be read(%u)\n", frame->Key,
            static_cast<DWORD>(frame->Key >> DISK_SOURCE_BLOCK_SHIFT), i, r.at, r.length, rc);
      return rc;
    }
    Trace(kTag, TRACE_DEBUG, L"Frame %I64u(%u), extent %u, partition %u, extent %I64u - %u read successfully\n",
          frame->Key, static_cast<DWORD>(frame->Key >> DISK_SOURCE_BLOCK_SHIFT), i,
          owner ? owner->PartitionNumber() : 0u, r.at, r.length);
  }
  CompactFrameReads(frame, plan);
  return 0;
}

DWORD CDiskStorageSource::ReadNextFrame(BASIC_FRAME_HEADER* frame, DWORD* byteCount, UINT64* key) {
  DWORD rc = PrepareFrame(frame);
  if (rc != 0) return rc;
  rc = ReadFrameSync(frame);
  if (rc != 0) return rc;
  DWORD sum = 0;
  for (DWORD i = 0; i < frame->ExtentCount; ++i) sum += frame->Extents[i].SourceLength;
  if (byteCount) *byteCount = sum;
  if (key) *key = frame->Key;
  return 0;
}

DWORD CDiskStorageSource::ProcessRequest(BASIC_FRAME_HEADER* frame, FrameRequest* request) {
  if (!request) return ReadFrameSync(frame);
  return ReadFrameOverlapped(frame, request);
}
