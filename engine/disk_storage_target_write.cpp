// The disk target's writing of frames: each decoded extent is placed (first
// sector kept back, moved with its partition, or checked into a destination
// partition) and then written at once by the poll thread or submitted as an
// overlapped write by a write-pool thread.
#include <algorithm>
#include <array>
#include <cstring>
#include <new>

#include "engine/disk_storage_target.h"
#include "engine/disk_target_map.h"
#include "engine/overlapped_frame_write.h"
#include "engine/target_decode.h"
#include "platform/errors.h"
#include "storage/partition_storage.h"
#include "storage/trace_log.h"

namespace {
constexpr const WCHAR* kTag = L"ImageLib";
}  // namespace

DWORD CDiskStorageTarget::SaveFirstSector(const BYTE* data, DWORD length) {
  const DWORD sector = disk->geometry.BytesPerSector;
  if (sector == 0 || sector > DISK_PAGE_BYTES || length < sector) return ERROR_INVALID_PARAMETER;
  if (savedFirstSector == nullptr) savedFirstSector = AllocateDiskPage(DISK_PAGE_BYTES);
  if (savedFirstSector == nullptr) {
    Trace(kTag, TRACE_FATAL, L"Could not save MBR, exit write disk\n");
    return ERROR_NOT_ENOUGH_MEMORY;
  }
  std::memcpy(savedFirstSector, data, sector);
  savedFirstSectorLength = sector;
  Trace(kTag, TRACE_INFO, L"Skip write MBR but save it for later use\n");
  return 0;
}

// The image keeps extents in whole 4 KiB units: the zeros that pad one out
// may run past its partition's end, into the next partition's first bytes
// (a unit the writer joined from both) or past the disk's end. An extent is
// therefore placed piece by piece, each piece inside one image partition or
// between two, so each lands where its own partition went.
UINT64 CDiskStorageTarget::ImagePieceEnd(UINT64 offset, const PARTITION_INFORMATION_EX** within) const {
  *within = nullptr;
  UINT64 end = ~0ull;
  const DRIVE_LAYOUT_INFORMATION_EX& layout = *imageLayout.layout;
  for (DWORD i = 0; i < layout.PartitionCount; ++i) {
    const PARTITION_INFORMATION_EX& e = layout.PartitionEntry[i];
    if (e.PartitionNumber == 0 || e.StartingOffset.QuadPart < 0 || e.PartitionLength.QuadPart <= 0) continue;
    if (layout.PartitionStyle == PARTITION_STYLE_MBR && IsMbrContainerType(e.Mbr.PartitionType)) continue;
    const UINT64 start = static_cast<UINT64>(e.StartingOffset.QuadPart);
    const UINT64 length = static_cast<UINT64>(e.PartitionLength.QuadPart);
    const UINT64 stop = length > ~0ull - start ? ~0ull : start + length;
    if (offset >= start && offset < stop) {
      *within = &e;
      return stop;
    }
    if (start > offset && start < end) end = start;
  }
  return end;
}

DWORD CDiskStorageTarget::PlaceExtent(UINT64 key, DWORD index, UINT64 offset, const BYTE* data, DWORD length,
                                      bool remainder, Placement* out, DWORD* consumed) {
  *out = Placement{};
  *consumed = length;
  if (length == 0) return 0;
  if (IsWholeDisk() && imageLayout.layout->PartitionStyle == PARTITION_STYLE_GPT) {
    // The GPT's own sectors (protective record, both headers and entry
    // arrays) are written by the layout update once everything else is;
    // the head they lie in is held until then, the tail made anew.
    if (offset < heldHeadLength || offset >= gptTailStart) {
      const UINT64 held = offset < heldHeadLength ? std::min<UINT64>(length, heldHeadLength - offset) : length;
      if (offset < heldHeadLength) KeepGptHead(offset, data, static_cast<DWORD>(held));
      heldBackBytes.fetch_add(held);
      *consumed = static_cast<DWORD>(held);
      return 0;
    }
    length = static_cast<DWORD>(std::min<UINT64>(length, gptTailStart - offset));
  } else if (IsWholeDisk() && offset == 0) {
    const DWORD rc = SaveFirstSector(data, length);
    if (rc != 0) return rc;
    *consumed = savedFirstSectorLength;
    return 0;
  }
  const PARTITION_INFORMATION_EX* entry = nullptr;
  const UINT64 pieceEnd = ImagePieceEnd(offset, &entry);
  if (pieceEnd - offset < length) length = static_cast<DWORD>(pieceEnd - offset);
  *consumed = length;
  if (IsWholeDisk()) {
    // An extended boot record lies between partitions: it is written with
    // the rest and kept for after the table write, which makes its own.
    if (entry == nullptr) KeepImageRecords(offset, data, length);
    UINT64 mapped = 0;
    DWORD rc = MapImageOffset(imageLayout, hasNewLayout ? &newLayout : nullptr, offset, length, &mapped);
    // Between partitions, what lies past the end of the destination's data
    // area is the padding of the last partition's unit: no data to write.
    if (rc == 0 && entry == nullptr && mapped + length > destinationDataEnd) {
      const DWORD inside = mapped < destinationDataEnd ? static_cast<DWORD>(destinationDataEnd - mapped) : 0;
      AddProcessedBytes(length - inside);
      length = inside;
      if (length == 0) return 0;
    }
    const UINT64 diskLength = disk->length > 0 ? static_cast<UINT64>(disk->length) : 0;
    if (rc == 0 && (mapped > diskLength || length > diskLength - mapped)) rc = ERROR_INVALID_PARAMETER;
    if (rc != 0) {
      Trace(kTag, TRACE_ERROR, L"Block %I64u, extent %u(%I64u - %u) has no place on disk %u(%u)\n", key, index,
            offset, length, disk->diskNumber, rc);
      return rc;
    }
    *out = Placement{nullptr, mapped, data, length};
    return 0;
  }
  // An extent of a partition restore starts in an image partition. What its
  // unit's padding adds after that partition's end, between partitions or
  // in one not chosen, stays where it is.
  if (entry == nullptr && !remainder) {
    Trace(kTag, TRACE_ERROR, L"Block %I64u, extent %u(%I64u - %u), could not get its partition info\n", key, index,
          offset, length);
    return DISK_TARGET_NO_PARTITION;
  }
  if (remainder && (entry == nullptr || (readSet != 0 && !PartitionInSet(entry->PartitionNumber, readSet)))) {
    AddProcessedBytes(length);
    return 0;
  }
  const UINT64 relative = offset - static_cast<UINT64>(entry->StartingOffset.QuadPart);
  CPartitionStorage* destination = nullptr;
  if (destinationPartition != 0) {
    // One destination takes one image partition: a second would land on it.
    const PARTITION_INFORMATION_EX* expected = nullptr;
    if (sourceEntry.compare_exchange_strong(expected, entry) || expected == entry)
      destination = disk->FindPartition(destinationPartition);
  } else {
    destination = disk->FindPartitionByRange(offset, length);
  }
  const DWORD rc = destination == nullptr ? ERROR_INVALID_PARAMETER
                                          : CheckPartitionWrite(destination->PartitionNumber(), destinationSet,
                                                                destination->Length(), relative, length);
  if (rc != 0) {
    Trace(kTag, TRACE_ERROR, L"Block %I64u, extent %u(%I64u - %u) lies outside the destination partitions of disk %u\n",
          key, index, offset, length, disk->diskNumber);
    return rc;
  }
  CIdentitySectors* identity = nullptr;
  const DWORD made = IdentityOf(destination, *entry, &identity);
  if (made != 0) return made;
  *out = Placement{destination, relative, data, length, identity};
  return 0;
}

DWORD CDiskStorageTarget::IdentityOf(CPartitionStorage* destination, const PARTITION_INFORMATION_EX& imageEntry,
                                     CIdentitySectors** identity) {
  *identity = nullptr;
  const DWORD number = destination->PartitionNumber();
  if (number == 0 || number >= kIdentitySlots) return ERROR_INVALID_PARAMETER;
  std::lock_guard<std::mutex> guard(identityLock);
  std::unique_ptr<CIdentitySectors>& slot = identities[number];
  if (!slot) {
    // The image's file system ends where its partition does, whatever the
    // destination's length.
    const UINT64 length = imageEntry.PartitionLength.QuadPart > 0
                              ? std::min<UINT64>(static_cast<UINT64>(imageEntry.PartitionLength.QuadPart),
                                                 destination->Length())
                              : 0;
    slot.reset(new (std::nothrow) CIdentitySectors(length, disk->geometry.BytesPerSector));
    if (slot && !slot->Ready()) slot.reset();
    if (!slot) return ERROR_NOT_ENOUGH_MEMORY;
    // The file system the partition held stops being one before the first
    // byte of the image lands there; the writes after wait for this one.
    const DWORD rc = slot->ClearOwn(PartitionReader(destination), PartitionWriter(destination), destination->Length());
    if (rc != 0) {
      Trace(kTag, TRACE_ERROR, L"Disk %u partition %u, its old boot sector could not be cleared(%u)\n",
            disk->diskNumber, number, rc);
    } else {
      FlushPartition(destination);
      Trace(kTag, TRACE_NOTICE, L"Disk %u partition %u, its old boot sector is cleared\n", disk->diskNumber, number);
    }
  }
  // A wipe that failed fails every write of the partition.
  const DWORD rc = slot->ClearOwnResult();
  if (rc == 0) *identity = slot.get();
  return rc;
}

template <class Write>
DWORD CDiskStorageTarget::ForEachPlacement(BASIC_FRAME_HEADER* frame, Write&& write) {
  BASIC_FRAME_HEADER output;
  BASIC_FRAME_HEADER* decoded = nullptr;
  DWORD rc = DecodeIntoWorkBuffer(*this, frame, &output, &decoded);
  for (DWORD i = 0; rc == 0 && i < decoded->ExtentCount; ++i) {
    const BASIC_FRAME_EXTENT& e = decoded->Extents[i];
    if (e.Offset > ~0ull - decoded->Key || e.SourceLength > ~0ull - (decoded->Key + e.Offset)) {
      rc = ERROR_INVALID_PARAMETER;
      break;
    }
    UINT64 offset = decoded->Key + e.Offset;
    const BYTE* data = decoded->Buffer + e.Position;
    DWORD left = e.SourceLength;
    while (rc == 0 && left > 0) {
      Placement place;
      DWORD consumed = 0;
      rc = PlaceExtent(decoded->Key, i, offset, data, left, left != e.SourceLength, &place, &consumed);
      if (rc == 0 && place.length != 0 && place.identity != nullptr) {
        // A destination partition's identifying sectors wait for Finalize.
        CIdentitySectors::Pieces pieces;
        DWORD count = 0, held = 0;
        place.identity->Take(place.offset, place.data, place.length, &pieces, &count, &held);
        heldBackBytes.fetch_add(held);
        for (DWORD p = 0; rc == 0 && p < count; ++p)
          rc = write(Placement{place.partition, pieces[p].offset, pieces[p].data, pieces[p].length, place.identity});
      } else if (rc == 0 && place.length != 0) {
        rc = write(place);
      }
      if (rc == 0 && consumed == 0) rc = ERROR_INVALID_PARAMETER;
      consumed = std::min(consumed, left);
      offset += consumed;
      data += consumed;
      left -= consumed;
    }
  }
  return rc;
}

DWORD CDiskStorageTarget::WriteFrame(BASIC_FRAME_HEADER* frame, DWORD byteCount, UINT64) {
  UINT64 written = 0;
  const UINT64 key = frame != nullptr ? frame->Key : 0;
  const DWORD rc = ForEachPlacement(frame, [&](const Placement& place) -> DWORD {
    if (place.partition == nullptr) {
      const DWORD result = disk->Write(place.offset, place.data, place.length);
      if (result != 0) return result;
      Trace(kTag, TRACE_DEBUG, L"Block %I64u, write %I64u - %u to disk %u successfully\n", key, place.offset,
            place.length, disk->diskNumber);
    } else {
      const DWORD result = place.partition->Write(place.offset, place.data, place.length);
      if (result != 0) {
        Trace(kTag, TRACE_ERROR, L"Could not write block %I64u, %I64u - %u to disk %u partition %u(%u)\n", key,
              place.offset, place.length, disk->diskNumber, place.partition->PartitionNumber(), result);
        return result;
      }
      Trace(kTag, TRACE_DEBUG, L"Block %I64u, write %I64u - %u to disk %u partition %u successfully\n", key,
            place.offset, place.length, disk->diskNumber, place.partition->PartitionNumber());
    }
    written += place.length;
    return 0;
  });
  // What reached the disk counts, even in a frame that then failed.
  AddProcessedBytes(written);
  if (rc != 0) {
    RecordFailure(rc);
    return rc;
  }
  if (written != byteCount)
    Trace(kTag, TRACE_INFO, L"Data to process: %I64u, actually processed: %I64u\n", static_cast<UINT64>(byteCount),
          written);
  return 0;
}

DWORD CDiskStorageTarget::SubmitExtent(COverlappedFrameWrite& batch, UINT64 key, const Placement& place) {
  void* data = const_cast<BYTE*>(place.data);
  if (place.partition == nullptr) {
    const DWORD rc = batch.Write(place.length, disk->handle, [&](AsyncIoCallback callback, void* user) {
      return disk->SubmitAsyncIo(place.offset, data, place.length, 1, callback, user);
    });
    if (rc != 0)
      Trace(kTag, TRACE_ERROR, L"Block %I64u, could not submit write %I64u - %u to disk %u(%u)\n", key, place.offset,
            place.length, disk->diskNumber, rc);
    else
      Trace(kTag, TRACE_DEBUG, L"Block %I64u, write %I64u - %u to disk %u submitted successfully\n", key,
            place.offset, place.length, disk->diskNumber);
    return rc;
  }
  CPartitionStorage* partition = place.partition;
  HANDLE handle = partition->useVolumeHandle && partition->volumeHandle != INVALID_HANDLE_VALUE
                      ? partition->volumeHandle
                      : disk->handle;
  const DWORD rc = batch.Write(place.length, handle, [&](AsyncIoCallback callback, void* user) {
    return partition->SubmitAsyncIo(place.offset, data, place.length, 1, callback, user);
  });
  if (rc != 0)
    Trace(kTag, TRACE_ERROR, L"Block %I64u, could not submit write %I64u - %u to disk %u partition %u, (%u)\n", key,
          place.offset, place.length, disk->diskNumber, partition->PartitionNumber(), rc);
  else
    Trace(kTag, TRACE_DEBUG, L"Block %I64u, write %I64u - %u to disk %u partition %u submitted successfully\n", key,
          place.offset, place.length, disk->diskNumber, partition->PartitionNumber());
  return rc;
}

DWORD CDiskStorageTarget::ProcessRequest(BASIC_FRAME_HEADER* frame, FrameRequest* request) {
  if (request == nullptr || frame == nullptr) return WriteFrame(frame, 0, 0);
  const UINT64 key = frame->Key;
  COverlappedFrameWrite batch(request);
  UINT64 toWrite = 0;
  const DWORD rc = ForEachPlacement(frame, [&](const Placement& place) -> DWORD {
    const DWORD result = SubmitExtent(batch, key, place);
    if (result == 0) toWrite += place.length;
    return result;
  });
  return batch.Finish(rc, *frame, toWrite, *this,
                      L"**** Block %I64u, frame data to write is %u bytes, but %u bytes written\n");
}
