// CHbxImage writing: creation under a temporary name, the pre-write that
// gathers, compresses, encrypts and places a frame's extents, the flush that
// writes them, and the finalization that renames the file into place.
#include <algorithm>
#include <cstring>
#include <cwchar>

#include "image/codec_table.h"
#include "image/hbx_image.h"
#include "image/image_paths.h"
#include "image/property_list.h"
#include "image/head_region.h"
#include "platform/files.h"
#include "platform/memory.h"
#include "platform/strings.h"
#include "platform/threads.h"
#include "platform/time.h"
#include "platform/uuid.h"
#include "storage/crc32c.h"
#include "storage/sha1.h"
#include "storage/trace_log.h"

namespace {

constexpr const WCHAR* kTag = L"ImageBase";
// Stands for "no position" in the 64-bit offset fields: no chunk open yet, nothing gathered, no
// source extent in the frame. Zero could not serve, because offset 0 is a real place on the
// source.
constexpr UINT64 kNone = ~0ull;
// Fresh names tried before giving up: a clash needs 64 random bits to repeat.
constexpr int kWritingNameTries = 8;

// VirtualAlloc gives page-aligned, zero-filled memory. The alignment is what unbuffered file I/O
// needs, and the zeros are relied on too: BAT entries of chunks that receive no frame and the
// first chunk's meta block are not cleared anywhere else.
BYTE* PageAlloc(SIZE_T size) {
  return static_cast<BYTE*>(VirtualAlloc(nullptr, size, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
}
void PageFree(void* p) {
  // MEM_RELEASE requires a size of zero and the exact address that VirtualAlloc returned, so a
  // pointer into the middle of a block must not be passed here.
  if (p != nullptr) VirtualFree(p, 0, MEM_RELEASE);
}

// The gather buffer of the encoding thread: kept between frames (a fresh
// block a frame cost page faults and unmapping on every megabyte).
class ThreadGatherBuffer {
 public:
  ~ThreadGatherBuffer() { PageFree(buffer); }
  // Grows but does not shrink, and does not carry the old contents over. A pointer from an earlier
  // call is dead once a larger size is asked for. After a failed allocation the capacity is 0, so
  // the next call tries again instead of handing out null as a valid buffer.
  BYTE* Get(DWORD size) {
    if (size > capacity) {
      PageFree(buffer);
      buffer = static_cast<BYTE*>(PageAlloc(size));
      capacity = buffer != nullptr ? size : 0;
    }
    return buffer;
  }
 private:
  BYTE* buffer = nullptr;
  DWORD capacity = 0;
};

// One buffer per thread lets EncodeFrame run on several threads without a lock. A prepared block's
// gather pointer refers to this buffer, so it means something only while that frame is being
// encoded; later steps use the block's output.
thread_local ThreadGatherBuffer t_gather;

// UTC in the FILETIME scale, 100-nanosecond steps since 1601, with the two 32-bit halves joined
// into one number. GetSystemTime limits the resolution to milliseconds.
UINT64 NowFileTime() {
  SYSTEMTIME now;
  GetSystemTime(&now);
  FILETIME ft{};
  SystemTimeToFileTime(&now, &ft);
  return (static_cast<UINT64>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}

}  // namespace

DWORD CHbxImage::Initialize(const HBX_IMAGE_CREATE_PARAMS* params) {
  // Create stores headRegion as its first step and does not reset it on a later error, so an
  // object whose creation failed beyond that point cannot be initialized again; a new object is
  // needed.
  if (headRegion != nullptr) return ERROR_INVALID_FUNCTION;  // once per object
  const DWORD rc = params != nullptr ? Create(*params) : Open();
  if (rc == 0) initialized = 1;
  return rc;
}

// The steps run from harmless to lasting: memory and the name check first, then the directory,
// then header validation, and the file itself last. Bad parameters therefore leave no image file
// behind.
DWORD CHbxImage::Create(const HBX_IMAGE_CREATE_PARAMS& params) {
  headRegion = PageAlloc(HBX_HEAD_REGION_SIZE);
  if (headRegion == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
  // Header and meta table are views into one allocation. Whatever is changed through these
  // pointers up to WriteHeaders goes out with the head region in a single write, once at the head
  // and once at the tail.
  header = reinterpret_cast<HBX_IMAGE_HEADER*>(headRegion);
  metaTable = reinterpret_cast<HBX_META_TABLE*>(headRegion + HBX_META_TABLE_OFFSET);
  fileFlags = async ? FILE_FLAG_OVERLAPPED : 0;

  // Refused before anything is made: a name cut to fit would be another file.
  std::wstring candidate;
  if (!MakeWritingPath(path.c_str(), &candidate)) {
    Trace(kTag, TRACE_ERROR, L"The file name of image %s is too long for its temporary name beside it\n", path);
    return ERROR_FILENAME_EXCED_RANGE;
  }

  DWORD rc = CreateFileDirectory(path.c_str());
  if (rc != 0) {
    Trace(kTag, TRACE_ERROR, L"Could not create file directory for %s(%u)\n", path, rc);
    return rc;
  }
  // With this flag Windows wants file offsets, lengths and buffer addresses in whole sectors. That
  // is why the buffers written here come from PageAlloc and stored extents are padded to
  // allocation units.
  fileFlags |= FILE_FLAG_NO_BUFFERING;
  rc = InitHeader(params);
  if (rc != 0) return rc;
  diskSize = params.sourceSize;
  // Taken from the header rather than from params, because InitHeader has replaced a geometry that
  // contains a zero; the divisions below depend on that.
  geometry.TracksPerCylinder = header->TracksPerCylinder;
  geometry.SectorsPerTrack = header->SectorsPerTrack;
  geometry.BytesPerSector = header->BytesPerSector;
  geometry.MediaType = static_cast<MEDIA_TYPE>(12);
  // A partial last cylinder is dropped. With 255 tracks, 63 sectors and 512 bytes a cylinder holds
  // 8225280 bytes, so a source of 1 GiB (1073741824 bytes) gives 130 cylinders.
  geometry.Cylinders.QuadPart = static_cast<LONGLONG>(diskSize / geometry.BytesPerSector /
                                                      geometry.SectorsPerTrack / geometry.TracksPerCylinder);

  chunkMeta = PageAlloc(metaBlockSize);
  if (chunkMeta == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
  Trace(kTag, TRACE_INFO, L"Image create flags: 0x%08X\n", fileFlags);
  // Done before our own temporary file exists, so the cleanup cannot take that one for a leftover.
  RemoveWritingLeftovers(path.c_str());
  // A new file of our own only: never one that another writer (or the user)
  // has at that name.
  for (int tries = 1;; ++tries) {
    // CREATE_NEW fails if the name is taken, and the share mode of 0 keeps other openers out until
    // the handle is closed.
    file = CreateFileW(LongPathW(candidate.c_str()).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                       fileFlags, nullptr);
    if (file != INVALID_HANDLE_VALUE) {
      writingPath = candidate;  // from now on ours to delete
      return 0;
    }
    const DWORD error = GetLastError();
    // Only a taken name is worth another try. Any other error, such as a missing right or a full
    // disk, would repeat with a new name and is returned at once.
    if (error != ERROR_FILE_EXISTS || tries == kWritingNameTries) {
      Trace(kTag, TRACE_WARNING, L"Could not create file %s, return: %u\n", candidate, error);
      return error;
    }
    MakeWritingPath(path.c_str(), &candidate);
  }
}

// Fills header, BAT and meta table in memory and writes nothing to disk. Values known only at the
// end, such as the data length, the checksums and the finalized flag, are set by FlushBat and
// WriteHeaders.
DWORD CHbxImage::InitHeader(const HBX_IMAGE_CREATE_PARAMS& params) {
  const DWORD kind = params.kind;
  if (kind != HBX_IMAGE_KIND_DISK && kind != HBX_IMAGE_KIND_VOLUME) {
    Trace(kTag, TRACE_ERROR, L"Invalid image type specified 0x%08X\n", kind | HBX_IMAGE_TYPE_FULL);
    return ERROR_INVALID_PARAMETER;
  }
  // An id of 0 means no compression or no encryption and is accepted. An id without an entry in
  // the codec or cipher table is refused here, before any frame is encoded with it.
  if ((params.compressionId != 0 && FindCodecOps(params.compressionId) == nullptr) ||
      (params.encryptAlgorithm != 0 && FindCipherOps(params.encryptAlgorithm) == nullptr))
    return ERROR_INVALID_PARAMETER;
  HBX_IMAGE_HEADER& h = *header;
  std::memset(&h, 0, sizeof(h));
  h.Magic = HBX_IMAGE_MAGIC;
  h.Version = HBX_IMAGE_VERSION;
  h.HeaderSize = HBX_HEADER_SIZE;
  h.ImageType = kind | HBX_IMAGE_TYPE_FULL;
  UuidCreate(&h.ImageId);
  h.EncryptAlgorithm = params.encryptAlgorithm;
  if (h.EncryptAlgorithm != 0) {
    // The key field may be filled to its last byte without a terminator, so it is copied into a
    // buffer one byte longer that ends in zero. The header receives the digest of the key, not the
    // key, and SecureZeroMemory clears the copy in a way the optimizer may not drop.
    char key[CIPHER_KEY_FIELD + 1] = {};
    std::memcpy(key, params.key, CIPHER_KEY_FIELD);
    Sha1OfString(key, h.KeyDigest);
    SecureZeroMemory(key, sizeof(key));
  }
  h.CompressionId = params.compressionId;
  h.CreationTime = h.ModificationTime = NowFileTime();
  h.BackupTime = params.backupTime != 0 ? params.backupTime : h.CreationTime;
  h.SourceSize = params.sourceSize;
  // A geometry with a zero field would divide by zero: use what readers assume.
  const bool zero = params.tracksPerCylinder == 0 || params.sectorsPerTrack == 0 || params.bytesPerSector == 0;
  // One zero field discards all three given values, so the header holds either the caller's full
  // geometry or the full default.
  h.TracksPerCylinder = zero ? 255 : params.tracksPerCylinder;
  h.SectorsPerTrack = zero ? 63 : params.sectorsPerTrack;
  h.BytesPerSector = zero ? 512 : params.bytesPerSector;
  h.AllocUnit = allocUnit;
  h.MetaTableOffset = HBX_META_TABLE_OFFSET;
  h.MetaTableSize = HBX_META_TABLE_SIZE;
  h.BlockSize = blockSize;

  DWORD entries = 0;
  if (!ComputeBatGeometry(params.sourceSize, allocUnit, &entries, &batSize)) {
    Trace(kTag, TRACE_ERROR, L"Hbx image, Could not initalize BAT with entry count: %u\n", 0xFFFFFFFFu);
    return ERROR_INVALID_PARAMETER;
  }
  batEntryCount = entries;
  // A BAT of size 0 still gets a block of one unit, so that a null pointer here means a failed
  // allocation and nothing else.
  bat = reinterpret_cast<HBX_BAT_ENTRY*>(PageAlloc(batSize > 0 ? batSize : allocUnit));
  if (bat == nullptr) {
    Trace(kTag, TRACE_ERROR, L"Hbx image, Could not initalize BAT with entry count: %u\n", entries);
    return ERROR_NOT_ENOUGH_MEMORY;
  }
  Trace(kTag, TRACE_INFO, L"Hbx image, BAT initalized with entry count: %u, size: %u\n", entries, batSize);
  h.BatOffset = HBX_BAT_OFFSET;
  h.BatSize = batSize;
  h.ChunkMetaSize = metaBlockSize;
  // Data begins directly behind the BAT. dataPosition and the positions derived from it are
  // relative to this offset, so it has to be added to get a file offset.
  h.DataAreaOffset = HBX_BAT_OFFSET + batSize;
  h.DataLength = 0;
  dataPosition = 0;

  std::memset(metaTable, 0, sizeof(*metaTable));
  metaTable->Magic = HBX_META_MAGIC;
  BYTE* item = AddMetaItem(metaTable, kItemSystemInfo, HBX_SYSTEM_INFO_SIZE);
  // Packs two values in 16 bits: the partition number in the low 15, the flag in the top one.
  // Partition 3 with the flag set becomes 0x8003.
  const WORD systemWord = static_cast<WORD>((params.systemPartition & 0x7FFF) | ((params.systemFlag & 1) << 15));
  std::memcpy(item, &params.osVersionCode, 4);
  std::memcpy(item + 4, &params.bootManagerPartition, 2);
  std::memcpy(item + 6, &systemWord, 2);
  std::memcpy(systemInfo, item, HBX_SYSTEM_INFO_SIZE);

  if (kind == HBX_IMAGE_KIND_DISK) {
    DWORD layoutSize = 0;
    const UINT64 room = HBX_META_TABLE_SIZE;  // DriveLayoutSize checks the count against it
    if (!DriveLayoutSize(params.driveLayout, static_cast<DWORD>(room), &layoutSize)) return ERROR_INVALID_PARAMETER;
    item = AddMetaItem(metaTable, kItemDiskType, HBX_DISK_TYPE_SIZE);
    std::memcpy(item, &params.busType, 4);
    item = AddMetaItem(metaTable, kItemDiskId, HBX_DISK_ID_SIZE);
    WideToUtf16Le(params.diskId != nullptr ? params.diskId : L"", item, HBX_DISK_ID_CHARS);
    item = AddMetaItem(metaTable, kItemBackupPartInfo, HBX_BACKUP_PART_INFO_SIZE);
    // Points into the meta table itself. AccountExtent raises the counters in place, and they
    // reach the file with the table, so the table's checksum has to be taken after the last frame.
    backupPartInfo = reinterpret_cast<HBX_BACKUP_PART_INFO*>(item);
    backupPartInfo->PartitionSet = params.partitionSet;
    // The layout must fit what is left of the table.
    item = AddMetaItem(metaTable, kItemDiskDriveLayout, layoutSize);
    if (item == nullptr) return ERROR_INVALID_PARAMETER;
    std::memcpy(item, params.driveLayout, layoutSize);
    driveLayout = item;
  } else {
    // The list is built directly in the free space behind the last item, because its size is known
    // only once the properties are in it. It is then registered as an item of exactly that size.
    const HBX_META_ITEM& last = metaTable->Items[metaTable->Count - 1];
    const DWORD room = HBX_META_TABLE_SIZE - (last.Offset + last.Size);
    BYTE* list = metaTable->Data + (last.Offset + last.Size - HBX_META_DATA_OFFSET);
    if (!PropertyListInit(list, room, 3)) return ERROR_INVALID_PARAMETER;
    PropertyListAdd(list, room, L"VolumeName", params.volumeName);
    PropertyListAdd(list, room, L"Label", params.label != nullptr ? params.label : L"");
    PropertyListAdd(list, room, L"MountPoint", params.mountPoint != nullptr ? params.mountPoint : L"");
    const DWORD used = PropertyListUsedSize(list);
    BYTE* copy = new BYTE[used];
    std::memcpy(copy, list, used);
    item = AddMetaItem(metaTable, kItemVolumeProperty, used);  // zero-fills, so copy back
    std::memcpy(item, copy, used);
    delete[] copy;
  }
  return 0;
}

// The source bytes of a volume image go into one total in the header. Those of a disk image go to
// the partition that holds the range's first byte, with the full length even if the range runs
// past the partition's end. WriteHeaders later adds the partition counters to the total.
void CHbxImage::AccountExtent(UINT64 offset, UINT64 length) {
  if (!IsDiskImage()) {
    header->StoredSourceBytes += length;
    return;
  }
  if (driveLayout != nullptr) {
    const DWORD count = DriveLayoutCount(driveLayout);
    for (DWORD i = 0; i < count; ++i) {
      DWORD number = 0;
      UINT64 start = 0, size = 0;
      DriveLayoutEntry(driveLayout, i, &number, &start, &size);
      // Testing offset < start first keeps the unsigned subtraction from wrapping, and comparing
      // the difference with size avoids an overflow of start + size.
      if (number == 0 || offset < start || offset - start >= size) continue;
      // Only partitions 1 to 31 have a counter of their own.
      if (number < HBX_BACKUP_PART_COUNTERS) {
        backupPartInfo->Counters[number] += length;
        return;
      }
      break;
    }
  }
  Trace(kTag, TRACE_INFO, L"Accumulate non - partition extent: %I64u - %u\n", offset, static_cast<DWORD>(length));
  // Counter 0 collects what has no counter of its own: ranges outside the listed partitions, and
  // partitions whose number is too high for the table.
  backupPartInfo->Counters[0] += length;
}

// Makes the chunk that holds offset the current one. Inside the current chunk nothing happens; a
// later chunk first writes out the meta block of the one before, and an earlier chunk is an error.
// Chunks that are jumped over keep a zero BAT entry.
DWORD CHbxImage::SwitchChunk(UINT64 offset) {
  EnterCriticalSection(&chunkLock);
  DWORD rc = 0;
  if (chunkStart != kNone && offset >= chunkStart && offset - chunkStart < chunkSpan) {
    LeaveCriticalSection(&chunkLock);
    return 0;
  }
  if (chunkStart != kNone && offset < chunkStart) {
    rc = ERROR_INVALID_PARAMETER;  // chunks are written in ascending order only
  } else if (chunkStart != kNone) {
    // The old chunk must be on disk before its state is replaced below: FlushChunkMeta reads the
    // start, position, bitmap and entry count, and clears the meta buffer for the next chunk. If
    // it fails, that state stays as it was.
    rc = FlushChunkMeta();
  }
  // Meta block positions are 32-bit counts of allocation units.
  if (rc == 0 && (dataPosition + metaBlockSize) / allocUnit > 0xFFFFFFFFull) {
    Trace(kTag, TRACE_ERROR, L"Image data area full at %I64u\n", dataPosition);
    rc = ERROR_DISK_FULL;
  }
  if (rc == 0) {
    pendingPreWrites = 0;
    // With a chunk span of 64 MiB, an offset at 130 MiB opens the chunk at 128 MiB, whose BAT
    // index is 2.
    chunkStart = AlignDown(offset, chunkSpan);
    chunkMetaPosition = dataPosition;
    // Room for the meta block is set aside ahead of the chunk's data, although the block is
    // written only when the chunk is closed. Entries store their offsets from chunkDataStart, just
    // behind it.
    dataPosition += AlignDown(metaBlockSize, allocUnit);
    chunkDataStart = dataPosition;
    chunkBlockBitmap = 0;
    chunkEntryCount = 0;
    Trace(kTag, TRACE_DEBUG, L"Allocate extent meta block at %I64u - %u\n", chunkMetaPosition, metaBlockSize);
    Trace(kTag, TRACE_DEBUG, L"Shift to chunk %I64u(%I64u, %I64u)\n", chunkStart, chunkMetaPosition, chunkDataStart);
  }
  LeaveCriticalSection(&chunkLock);
  return rc;
}

// Reuses a spare only on an exact size match. A new buffer is allocated outside the lock, so a
// slow allocation does not hold up other threads. The contents of a spare are leftovers from an
// earlier frame; the encoder must overwrite or zero each byte that will be written. Returns null
// if memory runs out.
BYTE* CHbxImage::TakeOutputBuffer(DWORD size) {
  EnterCriticalSection(&spareLock);
  BYTE* buffer = nullptr;
  if (size == spareOutputSize && !spareOutputs.empty()) {
    buffer = spareOutputs.back();
    spareOutputs.pop_back();
  }
  LeaveCriticalSection(&spareLock);
  return buffer != nullptr ? buffer : PageAlloc(size);
}

void CHbxImage::KeepOutputBuffer(BYTE* output, DWORD size) {
  EnterCriticalSection(&spareLock);
  // Only buffers of one size are kept: every encoding thread has the same
  // work buffer size, so another size is a leftover.
  if (size != spareOutputSize) {
    // Spares of the former size would no longer be handed out, because TakeOutputBuffer compares
    // sizes, so they are released when the size changes.
    for (BYTE* spare : spareOutputs) PageFree(spare);
    spareOutputs.clear();
    spareOutputSize = size;
  }
  spareOutputs.push_back(output);
  LeaveCriticalSection(&spareLock);
}

void CHbxImage::FreePreparedBlock(HBX_PREPARED_BLOCK* block) {
  if (block == nullptr) return;
  // A borrowed output is memory of the frame, not of the image. Putting it among the spares would
  // let another frame write into it, and it would later be freed as if PageAlloc had made it.
  if (block->output != nullptr && !block->borrowed) KeepOutputBuffer(block->output, block->outputSize);
  delete block;
}

void CHbxImage::DiscardPreparedBlock(HBX_PREPARED_BLOCK* block) { FreePreparedBlock(block); }

// Moves the encoded bytes from the block's own buffer into the frame's buffer, overwriting the
// source data there. From then on the frame buffer must stay untouched until FlushFrame has
// written it. If a condition is not met, the block keeps its own buffer and can be flushed as it
// is.
void CHbxImage::SettleInFrameBuffer(BASIC_FRAME_HEADER& frame, HBX_PREPARED_BLOCK* block) {
  // Unbuffered writes need the bytes on a page boundary.
  if (block == nullptr || block->borrowed || block->output == nullptr || frame.Buffer == nullptr ||
      block->outputUsed > HBX_FRAME_BUFFER_SIZE || reinterpret_cast<UINT_PTR>(frame.Buffer) % HBX_ALLOC_UNIT != 0)
    return;
  std::memcpy(frame.Buffer, block->output, block->outputUsed);
  // The emptied buffer goes back to the spares for the thread's next frame.
  KeepOutputBuffer(block->output, block->outputSize);
  block->output = frame.Buffer;
  // Must go together with the new output pointer, otherwise FreePreparedBlock would keep the
  // frame's memory as a spare.
  block->borrowed = true;
}

// Encoding and placing in one call, for a caller that does not spread the encoding over threads.
// On success the caller owns the block and hands it to FlushFrame or DiscardPreparedBlock; on
// failure the block is already freed and out is null.
DWORD CHbxImage::PreWriteFrame(BASIC_FRAME_HEADER& frame, HBX_PREPARED_BLOCK** out) {
  HBX_PREPARED_BLOCK* block = nullptr;
  const DWORD rc = EncodeFrame(frame, &block);
  if (rc != 0) {
    *out = nullptr;
    return rc;
  }
  *out = block;
  return PlaceFrame(frame, out);
}

// Touches nothing of the image but what is fixed once it is created, so
// several threads encode frames at once; each through its own contexts.
DWORD CHbxImage::EncodeFrame(BASIC_FRAME_HEADER& frame, HBX_PREPARED_BLOCK** out) {
  *out = nullptr;
  // A rejected frame leaves out null and changes nothing in the image, so the checks here can fail
  // at no cost.
  if (file == INVALID_HANDLE_VALUE || readOnly) return ERROR_INVALID_HANDLE;
  const UINT64 key = frame.Key;
  Trace(kTag, TRACE_DEBUG, L"Pre-write HBX frame %I64u(%I64u - %u)\n", key, frame.Offset, frame.Length);
  // The frame comes from our own engine, but a wrong one would corrupt the
  // image silently: check what the placement below relies on.
  if (frame.ExtentCount > BASIC_FRAME_MAX_EXTENTS || key % blockSize != 0 || key >= diskSize ||
      (frame.ExtentCount > 0 && frame.Buffer == nullptr))
    return ERROR_INVALID_PARAMETER;
  UINT64 previousEnd = key;
  for (DWORD i = 0; i < frame.ExtentCount; ++i) {
    const BASIC_FRAME_EXTENT& e = frame.Extents[i];
    const UINT64 start = key + e.Offset;
    // The extents must lie inside the block, ascend without overlap, start inside the source, and
    // have their bytes within the frame buffer. Limits are tested by subtracting after the first
    // comparison, so large values cannot wrap around. Empty extents pass, and an extent may end
    // beyond diskSize, since only its start is compared with it.
    if (e.Offset > blockSize || e.SourceLength > blockSize - e.Offset || start < previousEnd ||
        (e.SourceLength > 0 && start >= diskSize) || e.Position > HBX_FRAME_BUFFER_SIZE ||
        e.SourceLength > HBX_FRAME_BUFFER_SIZE - e.Position)
      return ERROR_INVALID_PARAMETER;
    previousEnd = start + e.SourceLength;
  }
  // The output is as large as the thread's work buffer, whose room decides
  // whether an extent is tried compressed.
  DWORD outputSize = 0;
  TlsGetWorkBuffer(1, &outputSize);
  if (outputSize == 0) outputSize = HBX_FRAME_BUFFER_SIZE;
  HBX_PREPARED_BLOCK* block = new HBX_PREPARED_BLOCK{};
  block->key = key;
  block->firstSource = frame.ExtentCount > 0 ? key + frame.Extents[0].Offset : kNone;
  block->gatheredStart = kNone;
  // Tried before a buffer is taken, since a frame that can be written from where it lies needs
  // none.
  if (EncodeInPlace(frame, block)) {
    *out = block;
    return 0;
  }
  block->outputSize = outputSize;
  // A work buffer smaller than a block could not hold an incompressible frame. It gives no output
  // here and so ends in the memory error below.
  block->output = outputSize >= blockSize ? TakeOutputBuffer(outputSize) : nullptr;
  // Plain extents are gathered where they are stored: one copy, not two.
  const bool plain = header->CompressionId == 0 && !Encrypted();
  // Compressing and encrypting need a source apart from the destination, so the bytes are first
  // gathered in the thread's buffer. Without either, gather stays null and the bytes go straight
  // to their final place in the output.
  block->gather = plain ? nullptr : t_gather.Get(blockSize);
  if ((!plain && block->gather == nullptr) || block->output == nullptr) {
    FreePreparedBlock(block);
    return ERROR_NOT_ENOUGH_MEMORY;
  }
  block->extents.reserve(frame.ExtentCount);
  block->counted.reserve(frame.ExtentCount + 2);
  DWORD rc = 0;
  const UINT64 blockEnd = key + blockSize;
  for (DWORD i = 0; i < frame.ExtentCount && rc == 0; ++i) {
    const BASIC_FRAME_EXTENT& e = frame.Extents[i];
    UINT64 s = key + e.Offset;
    DWORD r = e.SourceLength;
    const BYTE* data = frame.Buffer + e.Position;
    Trace(kTag, TRACE_DEBUG, L"HBX image, write extent %I64u - %u\n", s, r);
    // Each pass either appends bytes to the current gathered run or closes that run with
    // EncodeExtent. Closing resets gatheredStart, so the next pass opens a new run with the same s
    // and r.
    while (r > 0 && rc == 0) {
      BYTE* gather = block->gather != nullptr ? block->gather : block->output + block->outputUsed;
      if (block->gatheredStart == kNone) {
        // A stored extent starts on a unit boundary. With 4096-byte units, an extent at block
        // offset 5000 opens a run at 4096 whose first 904 bytes are zeros.
        block->gatheredStart = AlignDown(s, allocUnit);
        block->gatheredLength = static_cast<DWORD>(s - block->gatheredStart);
        if (block->gatheredLength != 0) {
          Trace(kTag, TRACE_INFO, L"Pre-align extent with %I64u - %u\n", block->gatheredStart, block->gatheredLength);
          block->counted.push_back({block->gatheredStart, block->gatheredLength, true});
          std::memset(gather, 0, block->gatheredLength);
        }
      } else {
        // Extents finer than a unit whose units touch or overlap are joined
        // into one stored extent; the bytes between them are zeros.
        const UINT64 end = block->gatheredStart + block->gatheredLength;
        // With 4096-byte units, a run ending at 6000 and an extent at 7000 share a unit: the 1000
        // bytes between become zeros and the run goes on. Closing the run instead would give two
        // stored extents that both cover that unit. An extent at 12288 lies beyond the rounded end
        // 8192 and starts a run of its own.
        if (s > end && AlignDown(s, allocUnit) <= AlignUp(end, allocUnit)) {
          Trace(kTag, TRACE_INFO, L"Pre-align extent with %I64u - %u\n", end, static_cast<DWORD>(s - end));
          block->counted.push_back({end, s - end, true});
          std::memset(gather + block->gatheredLength, 0, static_cast<size_t>(s - end));
          block->gatheredLength = static_cast<DWORD>(s - block->gatheredStart);
        }
      }
      if (s == block->gatheredStart + block->gatheredLength && s < blockEnd) {
        const DWORD n = static_cast<DWORD>(r < blockEnd - s ? r : blockEnd - s);
        // Needed only when gathering straight into the output, where earlier stored extents have
        // already used part of the room. The separate gather buffer holds a full block.
        if (block->gather == nullptr && block->gatheredLength + n > block->outputSize - block->outputUsed) {
          rc = ERROR_INSUFFICIENT_BUFFER;
          break;
        }
        std::memcpy(gather + block->gatheredLength, data, n);
        Trace(kTag, TRACE_DEBUG, L"Append extent %I64u - %u to existed %I64u - %u\n", s, n,
              block->gatheredStart, block->gatheredLength);
        s += n;
        data += n;
        block->gatheredLength += n;
        r -= n;
      } else {
        rc = EncodeExtent(block);
      }
    }
    // The ranges are noted here and added to the counters in PlaceFrame, because the counters are
    // shared while several threads may be encoding.
    if (rc == 0) block->counted.push_back({key + e.Offset, e.SourceLength, false});
  }
  // The last run is still open after the loop. For a frame without any bytes this does nothing and
  // leaves a block with no extents.
  if (rc == 0) rc = EncodeExtent(block);
  if (rc != 0) {
    FreePreparedBlock(block);
    return rc;
  }
  *out = block;
  return 0;
}

// A plain frame whose extents are whole units, packed one after the other
// from a page boundary of its buffer, is stored exactly as it lies there:
// its bytes are written from the frame buffer, not copied. Extents that
// touch in the source are one stored extent, as gathering makes them.
bool CHbxImage::EncodeInPlace(const BASIC_FRAME_HEADER& frame, HBX_PREPARED_BLOCK* block) {
  // Unbuffered writes need the bytes on a page boundary.
  const UINT_PTR first = reinterpret_cast<UINT_PTR>(frame.Buffer) + frame.Extents[0].Position;
  if (header->CompressionId != 0 || Encrypted() || frame.ExtentCount == 0 || first % HBX_ALLOC_UNIT != 0)
    return false;
  DWORD total = 0;
  for (DWORD i = 0; i < frame.ExtentCount; ++i) {
    const BASIC_FRAME_EXTENT& e = frame.Extents[i];
    // The bytes must be in whole units and without gaps in the buffer, so that one write can cover
    // them. Any exception sends the frame to the gathering path, which pads and packs.
    if (e.SourceLength == 0 || e.Offset % allocUnit != 0 || e.SourceLength % allocUnit != 0 ||
        e.Position != frame.Extents[0].Position + total)
      return false;
    total += e.SourceLength;
  }
  // Output now points into the frame, so the frame's buffer has to stay unchanged until FlushFrame
  // is done; the checksums below are taken from these bytes.
  block->output = frame.Buffer + frame.Extents[0].Position;
  block->borrowed = true;
  block->outputSize = total;
  block->extents.reserve(frame.ExtentCount);
  block->counted.reserve(frame.ExtentCount);
  for (DWORD i = 0; i < frame.ExtentCount; ++i) {
    const BASIC_FRAME_EXTENT& e = frame.Extents[i];
    const UINT64 start = frame.Key + e.Offset;
    // With 4096-byte units, extents at 0 (8192 bytes) and 8192 (4096 bytes) become one stored
    // extent of 12288 bytes. A gap in the source starts another, even though the bytes are
    // adjacent in the buffer.
    if (block->extents.empty() || block->extents.back().start + block->extents.back().aligned != start)
      block->extents.push_back({start, 0, 0, 0, 0});
    block->extents.back().aligned += e.SourceLength;
    block->counted.push_back({start, e.SourceLength, false});
  }
  // A second pass, because a checksum covers a merged extent as a whole and its length is known
  // only after the merging.
  for (HBX_ENCODED_EXTENT& stored : block->extents) {
    stored.stored = stored.space = stored.aligned;
    stored.crc = Crc32c(block->output + block->outputUsed, stored.aligned);
    block->outputUsed += stored.aligned;
  }
  return true;
}

// Closes the gathered run: pads it to whole units, compresses it if that pays, encrypts it if
// asked, and appends the result to the output with a checksum. A run has three lengths: aligned
// counts source bytes, stored the meaningful bytes, and space the whole units used in the file.
DWORD CHbxImage::EncodeExtent(HBX_PREPARED_BLOCK* block) {
  if (block->gatheredStart == kNone || block->gatheredLength == 0) {
    block->gatheredStart = kNone;
    return 0;
  }
  const UINT64 start = block->gatheredStart;
  const DWORD length = block->gatheredLength;
  const DWORD aligned = static_cast<DWORD>(AlignUp(length, allocUnit));
  BYTE* const place = block->output + block->outputUsed;
  const DWORD room = block->outputSize - block->outputUsed;
  BYTE* const gathered = block->gather != nullptr ? block->gather : place;
  // When gathering in the output, the padding itself has to fit. With a separate gather buffer the
  // compressed form may still fit where the plain one does not, so the final test waits until
  // space is known.
  if (aligned > room && block->gather == nullptr) return ERROR_INSUFFICIENT_BUFFER;
  if (aligned > length) {
    Trace(kTag, TRACE_INFO, L"Post-align extent with %I64u - %u\n", start + length, aligned - length);
    block->counted.push_back({start + length, aligned - length, true});
    std::memset(gathered + length, 0, aligned - length);
  }
  const bool encrypted = Encrypted();
  DWORD stored = aligned;
  DWORD space = aligned;
  BYTE* cipherSource = gathered;
  bool compressed = false;
  if (header->CompressionId != 0) {
    DWORD capacity = room;
    BYTE* destination = place;
    // When encryption follows, the compressed bytes go to a second work buffer, so that the cipher
    // can write its result to place from a separate source.
    if (encrypted) destination = static_cast<BYTE*>(TlsGetWorkBuffer(2, &capacity));
    const CODEC_OPS* ops = FindCodecOps(header->CompressionId);
    // A codec may write up to its bound before it knows the result is small.
    if (destination != nullptr && ops != nullptr && capacity >= ops->Bound(aligned)) {
      DWORD size = capacity;
      if (TlsCompress(gathered, aligned, destination, &size) != 0 || size > capacity) {
        Trace(kTag, TRACE_ERROR, L"Could not compress extent %I64u - %u(%u/%u)\n", start, length, size, aligned);
        return HBX_ERROR_COMPRESSION;
      }
      // If 8192 aligned bytes compress to 3000 and are kept, with 4096-byte units stored becomes
      // 3000 and space 4096. If the gain is refused, stored and space stay at aligned and the
      // bytes are taken from the gather buffer.
      if (KeepCompressed(aligned, size, allocUnit)) {
        Trace(kTag, TRACE_DEBUG, L"Flush compressed extent %I64u - %u(%u) to block %I64u at %u\n", start, length,
              size, block->key, block->outputUsed);
        compressed = true;
        stored = size;
        space = static_cast<DWORD>(AlignUp(size, allocUnit));
        cipherSource = destination;
      } else {
        Trace(kTag, TRACE_DEBUG, L"Compress extent %I64u - %u not effective(%u)\n", start, length, size);
      }
    }
  }
  if (space > room) return ERROR_INSUFFICIENT_BUFFER;
  DWORD crcLength = stored;
  if (encrypted) {
    const DWORD n = TlsCipherBound(stored);
    // The encrypted length must fit the units already chosen, because space is not enlarged for
    // it.
    if (n == 0 || n > space) return HBX_ERROR_COMPRESSION;
    // The cipher's padding is zeros, whatever the source buffer held there.
    std::memset(cipherSource + stored, 0, n - stored);
    if (TlsEncrypt(cipherSource, n, place) != 0) {
      Trace(kTag, TRACE_ERROR, L"Could not encrypt extent %I64u - %u\n", start, length);
      return HBX_ERROR_COMPRESSION;
    }
    crcLength = n;
  } else if (!compressed) {
    // Also overwrites what a compression attempt without enough gain has left at place. When
    // gathering went straight to the output, the bytes are already there.
    if (gathered != place) std::memcpy(place, gathered, aligned);
    Trace(kTag, TRACE_DEBUG, L"Flush extent %I64u - %u to block %I64u at %u\n", start, length, block->key,
          block->outputUsed);
  }
  // The output buffer is reused, so without this the rest of the last unit would carry bytes of an
  // earlier frame into the file. The checksum leaves this filler out; for an encrypted extent it
  // covers the ciphertext with the cipher's own padding.
  std::memset(place + crcLength, 0, space - crcLength);
  const DWORD crc = Crc32c(place, crcLength);
  block->outputUsed += space;
  block->extents.push_back({start, aligned, stored, space, crc});
  Trace(kTag, TRACE_DEBUG, L"Extent %I64u - %u(%u) checksum: 0x%08X\n", start, length, stored, crc);
  block->gatheredStart = kNone;
  block->gatheredLength = 0;
  return 0;
}

// Frames are placed one at a time and in ascending order: the stored bytes
// of a block follow those of the block before it in the data area.
DWORD CHbxImage::PlaceFrame(BASIC_FRAME_HEADER& frame, HBX_PREPARED_BLOCK** io) {
  HBX_PREPARED_BLOCK* block = *io;
  if (block == nullptr) return ERROR_INVALID_PARAMETER;
  *io = nullptr;
  const UINT64 key = block->key;
  // A frame whose first extent begins before the end of the last stored one would break the
  // ascending order, so it is refused before it takes any space. A frame without extents has no
  // such start and passes.
  DWORD rc = block->firstSource != kNone && block->firstSource < storedSourceEnd ? ERROR_INVALID_PARAMETER : 0;
  if (rc == 0) rc = SwitchChunk(key);
  if (rc != 0) {
    FreePreparedBlock(block);
    return rc;
  }
  // Must follow SwitchChunk, which sets the count to 0 for a new chunk. While it is above zero,
  // FlushChunkMeta waits and does not write a half-filled meta block.
  InterlockedIncrement(&pendingPreWrites);
  // One bit for each block of the chunk: the fourth block, index 3, sets 0x8. It is set even for a
  // frame without extents, which records that the block was processed.
  chunkBlockBitmap |= 1u << ((key - chunkStart) / blockSize);
  // Read after SwitchChunk, which may have moved the position past a new meta block. The extents
  // are then placed back to back from here, in the order they have in the output, so FlushFrame
  // can write them all at once.
  block->dataPosition = dataPosition;
  for (const HBX_COUNTED_RANGE& range : block->counted) {
    if (range.align) totalAlignBytes += range.length;
    AccountExtent(range.offset, range.length);
  }
  for (size_t i = 0; i < block->extents.size() && rc == 0; ++i) rc = PlaceExtent(block->extents[i]);
  if (rc == 0) ReserveThrough(header->DataAreaOffset + dataPosition);
  InterlockedDecrement(&pendingPreWrites);
  if (rc != 0) {
    FreePreparedBlock(block);
    return rc;
  }
  Trace(kTag, TRACE_DEBUG, L"Pre-write HBX frame %I64u(%I64u - %u) completed\n", key, frame.Offset, frame.Length);
  *io = block;
  return 0;
}

// Assigns the extent its place in the data area and records it in the current chunk's meta block.
// The extent must belong to that chunk, since its offsets are stored relative to the chunk.
DWORD CHbxImage::PlaceExtent(const HBX_ENCODED_EXTENT& extent) {
  const UINT64 start = extent.start;
  // Hard limits of the meta entry: 4096 entries, 16-bit unit offsets.
  if (chunkEntryCount >= HBX_CHUNK_META_ENTRIES || (dataPosition - chunkDataStart) / allocUnit > 0xFFFF)
    return ERROR_INVALID_PARAMETER;
  // Frames of one block share its 128 extents: a reader refuses the whole
  // chunk of a block that holds more.
  const UINT64 startBlock = AlignDown(start, blockSize);
  if (startBlock == storedBlock && storedInBlock >= BASIC_FRAME_MAX_EXTENTS) {
    Trace(kTag, TRACE_ERROR, L"Block %I64u already holds %u extents, extent %I64u - %u refused\n", startBlock,
          storedInBlock, start, extent.aligned);
    return ERROR_INVALID_PARAMETER;
  }
  const UINT64 position = dataPosition;
  dataPosition += extent.space;
  Trace(kTag, TRACE_DEBUG, L"Allocate extent at %I64u - %u\n", position, extent.space);
  HBX_CHUNK_META_ENTRY& entry = reinterpret_cast<HBX_CHUNK_META_ENTRY*>(chunkMeta)[chunkEntryCount];
  // With 4096-byte units, data 40960 bytes behind chunkDataStart is stored as 10. The limit check
  // above keeps this value within 16 bits.
  entry.StoredOffset = static_cast<WORD>((position - chunkDataStart) / allocUnit);
  entry.SourceOffset = static_cast<WORD>((start - chunkStart) / allocUnit);
  // The low 10 bits hold the source length in units, the upper 22 the stored length in bytes. With
  // 4096-byte units, 8192 source bytes stored in 3000 give 2 | (3000 << 10) = 3072002.
  entry.Lengths = (extent.aligned / allocUnit) | (extent.stored << 10);
  entry.Crc = extent.crc;
  entry.Reserved = 0;
  chunkEntryCount += 1;
  // Counted across frames: when a second frame continues the same block, the count goes on and
  // does not start again.
  storedInBlock = startBlock == storedBlock ? storedInBlock + 1 : 1;
  storedBlock = startBlock;
  storedSourceEnd = start + extent.aligned;
  return 0;
}

// The file is grown ahead of the data in steps: a write into space the file
// already has neither allocates nor moves the end, so the write pool's
// direct writes run side by side instead of one at a time. Seal cuts the
// file back to its real end.
void CHbxImage::ReserveThrough(UINT64 end) {
  if (reserveFailed || end <= reservedEnd) return;
  constexpr UINT64 kMinStep = 4ull << 20, kMaxStep = 64ull << 20;
  // A quarter of the data so far, between 4 and 64 MiB. At 100 MiB of data the step is 25 MiB;
  // with the needed end at 101 MiB, rounded up to 104, the file grows to 129 MiB.
  const UINT64 step = std::clamp<UINT64>(dataPosition / 4, kMinStep, kMaxStep);
  LARGE_INTEGER at;
  at.QuadPart = static_cast<LONGLONG>(AlignUp(end, kMinStep) + step);
  if (!SetFilePointerEx(file, at, nullptr, FILE_BEGIN) || !SetEndOfFile(file)) {
    // Not fatal: without room made ahead the writes grow the file.
    Trace(kTag, TRACE_INFO, L"Could not grow image file to %I64u(%u)\n", static_cast<UINT64>(at.QuadPart),
          GetLastError());
    // Stops further attempts, which would otherwise be repeated for each frame. It also tells
    // TrimReserve that the length of the file is uncertain.
    reserveFailed = true;
    return;
  }
  reservedEnd = static_cast<UINT64>(at.QuadPart);
}

// Cuts the file directly behind the tail copy of the head region. It relies on DataLength, so it
// must run after WriteHeaders.
DWORD CHbxImage::TrimReserve() {
  // A growth that failed part way may still hold space past the end.
  if (reservedEnd == 0 && !reserveFailed) return 0;
  LARGE_INTEGER at;
  at.QuadPart = static_cast<LONGLONG>(header->DataAreaOffset + header->DataLength + HBX_HEAD_REGION_SIZE);
  if (!SetFilePointerEx(file, at, nullptr, FILE_BEGIN) || !SetEndOfFile(file)) {
    const DWORD rc = GetLastError() != 0 ? GetLastError() : ERROR_WRITE_FAULT;
    Trace(kTag, TRACE_ERROR, L"Could not cut image file to %I64u(%u)\n", static_cast<UINT64>(at.QuadPart), rc);
    return rc;
  }
  reservedEnd = 0;
  return 0;
}

// Writes the block's extents with one request at the place PlaceFrame gave it. The block is used
// up whether or not the write succeeds, so the caller must not touch it again. A block without
// output bytes is just freed.
DWORD CHbxImage::FlushFrame(BASIC_FRAME_HEADER& frame, HBX_PREPARED_BLOCK* block) {
  if (block == nullptr) return ERROR_INVALID_PARAMETER;
  DWORD rc = 0;
  if (block->outputUsed > 0) {
    const UINT64 at = header->DataAreaOffset + block->dataPosition;
    rc = FileIo(at, block->output, block->outputUsed, true);
    if (rc != 0)
      Trace(kTag, TRACE_ERROR, L"Could not flush block %I64u - %u to %I64u(%u)\n", block->key, block->outputUsed, at, rc);
    else
      Trace(kTag, TRACE_DEBUG, L"Flush block %I64u - %u to %I64u successfully\n", block->key, block->outputUsed, at);
  }
  FreePreparedBlock(block);
  return rc;
}

DWORD CHbxImage::WriteFrame(BASIC_FRAME_HEADER& frame) {
  HBX_PREPARED_BLOCK* block = nullptr;
  const DWORD rc = PreWriteFrame(frame, &block);
  if (rc != 0) return rc;
  return FlushFrame(frame, block);
}

DWORD CHbxImage::FlushChunkMeta() {
  Trace(kTag, TRACE_DEBUG, L"To Flush chunk meta %I64u, %I64u, %I64u, 0x%08X, %u\n", chunkStart, chunkMetaPosition,
        chunkDataStart, chunkBlockBitmap, chunkEntryCount);
  DWORD waits = 0;
  // Frames still being placed add entries to this meta block. The checksum and the write must come
  // after the last of them, so the thread yields until the count is zero.
  while (__atomic_load_n(&pendingPreWrites, __ATOMIC_ACQUIRE) != 0) {
    Sleep(0);
    ++waits;
  }
  if (waits != 0) Trace(kTag, TRACE_INFO, L"Sleep %u times for chunk meta %I64u released \n", waits, chunkStart);
  const DWORD crc = Crc32c(chunkMeta, metaBlockSize);
  const UINT64 at = header->DataAreaOffset + chunkMetaPosition;
  const DWORD rc = FileIo(at, chunkMeta, metaBlockSize, true);
  if (rc != 0) {
    Trace(kTag, TRACE_ERROR, L"Could not flush chunk meta to %I64u(%u)\n", at, rc);
    return rc;
  }
  Trace(kTag, TRACE_DEBUG, L"Flush chunk meta %I64u to %I64u successfully\n", chunkStart, at);
  HBX_BAT_ENTRY& entry = bat[chunkStart / chunkSpan];
  // The BAT entry is filled in only once the meta block is written, so it does not point to a
  // block that failed. The position is in allocation units; SwitchChunk has checked that it fits
  // 32 bits.
  entry.Position = static_cast<DWORD>(chunkMetaPosition / allocUnit);
  entry.Count = chunkEntryCount;
  entry.BlockBitmap = chunkBlockBitmap;
  entry.Crc = crc;
  // The next chunk may use fewer entries, and the whole block is written each time, so old entries
  // must not remain behind its own.
  std::memset(chunkMeta, 0, metaBlockSize);
  return 0;
}

DWORD CHbxImage::FlushBat() {
  // Set even for an empty BAT. The value is part of the header, so this has to run before
  // WriteHeaders.
  header->BatCrc = Crc32c(bat, batSize);
  if (batSize == 0) return 0;
  const DWORD rc = FileIo(HBX_BAT_OFFSET, bat, batSize, true);
  if (rc != 0)
    Trace(kTag, TRACE_ERROR, L"Could not flush BAT to %I64u(%u)\n", HBX_BAT_OFFSET, rc);
  else
    Trace(kTag, TRACE_INFO, L"Flush BAT to %I64u successfully\n", HBX_BAT_OFFSET);
  return rc;
}

// Completes the header and writes the head region twice, at the start of the file and behind the
// data. It must run once only: the partition counters are added to the total, and a second call
// would count them again.
DWORD CHbxImage::WriteHeaders() {
  header->DataLength = dataPosition;
  Trace(kTag, TRACE_INFO, L"Total align bytes: %u\n", static_cast<DWORD>(totalAlignBytes));
  if (IsDiskImage()) {
    for (DWORD i = 0; i < HBX_BACKUP_PART_COUNTERS; ++i) {
      const UINT64 bytes = backupPartInfo->Counters[i];
      header->StoredSourceBytes += bytes;
      if (bytes != 0) Trace(kTag, TRACE_INFO, L"Partition %u, data bytes: %I64u\n", i, bytes);
    }
  }
  Trace(kTag, TRACE_INFO, L"On disk total data: %I64u bytes for %s\n", header->StoredSourceBytes, path);
  header->Flags |= HBX_FLAG_FINALIZED;
  // Checksums come after the last change to the header and the table; a field changed later would
  // no longer match them.
  header->Crc = HeaderCrc(header);
  metaTable->Crc = MetaTableCrc(metaTable);
  DWORD rc = FileIo(0, headRegion, HBX_HEAD_REGION_SIZE, true);
  if (rc != 0) {
    Trace(kTag, TRACE_ERROR, L"Could not write head image header(%u)\n", rc);
    return rc;
  }
  Trace(kTag, TRACE_INFO, L"Write head image header successfully\n");
  const UINT64 tail = header->DataAreaOffset + header->DataLength;
  rc = FileIo(tail, headRegion, HBX_HEAD_REGION_SIZE, true);
  if (rc != 0)
    Trace(kTag, TRACE_ERROR, L"Could not write tail image header at %I64u(%u)\n", tail, rc);
  else
    Trace(kTag, TRACE_INFO, L"Write tail image header at %I64u successfully\n", tail);
  return rc;
}

DWORD CHbxImage::Flush() {
  const DWORD rc = Seal();
  return rc != 0 ? rc : Publish();
}

// Finishes the temporary file without touching the target path. The order is fixed: closing the
// last chunk fills its BAT entry, the BAT's checksum goes into the header, and the header's data
// length tells where to cut the file. The first error ends the sequence, and Publish then refuses
// to run.
DWORD CHbxImage::Seal() {
  if (readOnly || file == INVALID_HANDLE_VALUE || header == nullptr) return ERROR_INVALID_FUNCTION;
  DWORD rc = 0;
  // An image without any frame is a valid empty image: no chunk to close.
  if (chunkStart != kNone) rc = FlushChunkMeta();
  if (rc == 0) rc = FlushBat();
  if (rc == 0) rc = WriteHeaders();
  if (rc == 0) rc = TrimReserve();
  if (rc != 0) return rc;
  // Only a finalized file replaces what was at the path before.
  if (!FlushFileBuffers(file)) return GetLastError();
  // The handle was opened without sharing, and Windows would refuse to rename the file while it is
  // open.
  rc = Close();
  if (rc == 0) sealed = true;
  return rc;
}

// Gives the sealed file its final name and replaces a file already there. MOVEFILE_WRITE_THROUGH
// makes the call return only after the move has reached the disk. If the rename fails, renamed
// stays false and the call can be repeated; after a success, a second call is an error.
DWORD CHbxImage::Publish() {
  if (readOnly || !sealed || renamed) return ERROR_INVALID_FUNCTION;
  DWORD rc = 0;
  if (!MoveFileExW(LongPathW(writingPath.c_str()).c_str(), LongPathW(path.c_str()).c_str(),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    rc = GetLastError();
    Trace(kTag, TRACE_ERROR, L"Could not rename %s to %s(%u)\n", writingPath, path, rc);
    return rc;
  }
  renamed = true;
  return 0;
}
