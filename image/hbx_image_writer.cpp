// CHbxImage writing: creation under a temporary name, the pre-write that
// gathers, compresses, encrypts and places a frame's extents, the flush that
// writes them, and the finalization that renames the file into place.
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
constexpr UINT64 kNone = ~0ull;
// Fresh names tried before giving up: a clash needs 64 random bits to repeat.
constexpr int kWritingNameTries = 8;

BYTE* PageAlloc(SIZE_T size) {
  return static_cast<BYTE*>(VirtualAlloc(nullptr, size, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
}
void PageFree(void* p) {
  if (p != nullptr) VirtualFree(p, 0, MEM_RELEASE);
}

// The gather buffer of the writing thread: kept between frames (a fresh
// block a frame cost page faults and unmapping on every megabyte) and zero
// whenever no frame is being gathered in it.
class ThreadGatherBuffer {
 public:
  ~ThreadGatherBuffer() { PageFree(buffer); }
  BYTE* Get(DWORD size) {
    if (size > capacity) {
      PageFree(buffer);
      buffer = static_cast<BYTE*>(PageAlloc(size));
      capacity = buffer != nullptr ? size : 0;
    }
    return buffer;
  }
  // After a frame that stopped half-way, whatever it gathered is cleared.
  void Clear() {
    if (buffer != nullptr) std::memset(buffer, 0, capacity);
  }

 private:
  BYTE* buffer = nullptr;
  DWORD capacity = 0;
};

thread_local ThreadGatherBuffer t_gather;

UINT64 NowFileTime() {
  SYSTEMTIME now;
  GetSystemTime(&now);
  FILETIME ft{};
  SystemTimeToFileTime(&now, &ft);
  return (static_cast<UINT64>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}

}  // namespace

DWORD CHbxImage::Initialize(const HBX_IMAGE_CREATE_PARAMS* params) {
  if (headRegion != nullptr) return ERROR_INVALID_FUNCTION;  // once per object
  const DWORD rc = params != nullptr ? Create(*params) : Open();
  if (rc == 0) initialized = 1;
  return rc;
}

DWORD CHbxImage::Create(const HBX_IMAGE_CREATE_PARAMS& params) {
  headRegion = PageAlloc(HBX_HEAD_REGION_SIZE);
  if (headRegion == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
  header = reinterpret_cast<HBX_IMAGE_HEADER*>(headRegion);
  metaTable = reinterpret_cast<HBX_META_TABLE*>(headRegion + HBX_META_TABLE_OFFSET);
  fileFlags = async ? FILE_FLAG_OVERLAPPED : 0;

  WCHAR candidate[MAX_PATH];
  if (!MakeWritingPath(path, candidate)) return ERROR_FILENAME_EXCED_RANGE;

  DWORD rc = CreateFileDirectory(path);
  if (rc != 0) {
    Trace(kTag, TRACE_ERROR, L"Could not create file directory for %s(%u)\n", path, rc);
    return rc;
  }
  fileFlags |= FILE_FLAG_NO_BUFFERING;
  rc = InitHeader(params);
  if (rc != 0) return rc;
  diskSize = params.sourceSize;
  geometry.TracksPerCylinder = header->TracksPerCylinder;
  geometry.SectorsPerTrack = header->SectorsPerTrack;
  geometry.BytesPerSector = header->BytesPerSector;
  geometry.MediaType = static_cast<MEDIA_TYPE>(12);
  geometry.Cylinders.QuadPart = static_cast<LONGLONG>(diskSize / geometry.BytesPerSector /
                                                      geometry.SectorsPerTrack / geometry.TracksPerCylinder);

  chunkMeta = PageAlloc(metaBlockSize);
  if (chunkMeta == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
  Trace(kTag, TRACE_INFO, L"Image create flags: 0x%08X\n", fileFlags);
  RemoveWritingLeftovers(path);
  // A new file of our own only: never one that another writer (or the user)
  // has at that name.
  for (int tries = 1;; ++tries) {
    file = CreateFileW(candidate, GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW, fileFlags, nullptr);
    if (file != INVALID_HANDLE_VALUE) {
      CopyWide(writingPath, MAX_PATH, candidate);  // from now on ours to delete
      return 0;
    }
    const DWORD error = GetLastError();
    if (error != ERROR_FILE_EXISTS || tries == kWritingNameTries) {
      Trace(kTag, TRACE_WARNING, L"Could not create file %s, return: %u\n", candidate, error);
      return error;
    }
    MakeWritingPath(path, candidate);
  }
}

DWORD CHbxImage::InitHeader(const HBX_IMAGE_CREATE_PARAMS& params) {
  const DWORD kind = params.kind;
  if (kind != HBX_IMAGE_KIND_DISK && kind != HBX_IMAGE_KIND_VOLUME) {
    Trace(kTag, TRACE_ERROR, L"Invalid image type specified 0x%08X\n", kind | HBX_IMAGE_TYPE_FULL);
    return ERROR_INVALID_PARAMETER;
  }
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
  bat = reinterpret_cast<HBX_BAT_ENTRY*>(PageAlloc(batSize > 0 ? batSize : allocUnit));
  if (bat == nullptr) {
    Trace(kTag, TRACE_ERROR, L"Hbx image, Could not initalize BAT with entry count: %u\n", entries);
    return ERROR_NOT_ENOUGH_MEMORY;
  }
  Trace(kTag, TRACE_INFO, L"Hbx image, BAT initalized with entry count: %u, size: %u\n", entries, batSize);
  h.BatOffset = HBX_BAT_OFFSET;
  h.BatSize = batSize;
  h.ChunkMetaSize = metaBlockSize;
  h.DataAreaOffset = HBX_BAT_OFFSET + batSize;
  h.DataLength = 0;
  dataPosition = 0;

  std::memset(metaTable, 0, sizeof(*metaTable));
  metaTable->Magic = HBX_META_MAGIC;
  BYTE* item = AddMetaItem(metaTable, kItemSystemInfo, HBX_SYSTEM_INFO_SIZE);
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
    backupPartInfo = reinterpret_cast<HBX_BACKUP_PART_INFO*>(item);
    backupPartInfo->PartitionSet = params.partitionSet;
    // The layout must fit what is left of the table.
    item = AddMetaItem(metaTable, kItemDiskDriveLayout, layoutSize);
    if (item == nullptr) return ERROR_INVALID_PARAMETER;
    std::memcpy(item, params.driveLayout, layoutSize);
    driveLayout = item;
  } else {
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
  backupPartInfo->Counters[0] += length;
}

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
    rc = FlushChunkMeta();
  }
  // Meta block positions are 32-bit counts of allocation units.
  if (rc == 0 && (dataPosition + metaBlockSize) / allocUnit > 0xFFFFFFFFull) {
    Trace(kTag, TRACE_ERROR, L"Image data area full at %I64u\n", dataPosition);
    rc = ERROR_DISK_FULL;
  }
  if (rc == 0) {
    pendingPreWrites = 0;
    chunkStart = AlignDown(offset, chunkSpan);
    chunkMetaPosition = dataPosition;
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

void CHbxImage::FreePreparedBlock(HBX_PREPARED_BLOCK* block) { delete block; }

DWORD CHbxImage::PreWriteFrame(BASIC_FRAME_HEADER& frame, HBX_PREPARED_BLOCK** out) {
  *out = nullptr;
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
    if (e.Offset > blockSize || e.SourceLength > blockSize - e.Offset || start < previousEnd ||
        start < storedSourceEnd || (e.SourceLength > 0 && start >= diskSize) ||
        e.Position > HBX_FRAME_BUFFER_SIZE || e.SourceLength > HBX_FRAME_BUFFER_SIZE - e.Position)
      return ERROR_INVALID_PARAMETER;
    previousEnd = start + e.SourceLength;
  }
  DWORD rc = SwitchChunk(key);
  if (rc != 0) return rc;
  InterlockedIncrement(&pendingPreWrites);
  chunkBlockBitmap |= 1u << ((key - chunkStart) / blockSize);

  HBX_PREPARED_BLOCK* block = new HBX_PREPARED_BLOCK{};
  block->output = static_cast<BYTE*>(TlsGetWorkBuffer(1, &block->outputSize));
  block->key = key;
  block->dataPosition = dataPosition;
  block->gatheredStart = kNone;
  block->gather = t_gather.Get(blockSize);
  if (block->gather == nullptr || block->output == nullptr) {
    InterlockedDecrement(&pendingPreWrites);
    FreePreparedBlock(block);
    return ERROR_NOT_ENOUGH_MEMORY;
  }
  const UINT64 blockEnd = key + blockSize;
  for (DWORD i = 0; i < frame.ExtentCount && rc == 0; ++i) {
    const BASIC_FRAME_EXTENT& e = frame.Extents[i];
    UINT64 s = key + e.Offset;
    DWORD r = e.SourceLength;
    const BYTE* data = frame.Buffer + e.Position;
    Trace(kTag, TRACE_DEBUG, L"HBX image, write extent %I64u - %u\n", s, r);
    while (r > 0 && rc == 0) {
      if (block->gatheredStart == kNone) {
        block->gatheredStart = AlignDown(s, allocUnit);
        block->gatheredLength = static_cast<DWORD>(s - block->gatheredStart);
        if (block->gatheredLength != 0) {
          Trace(kTag, TRACE_INFO, L"Pre-align extent with %I64u - %u\n", block->gatheredStart, block->gatheredLength);
          totalAlignBytes += block->gatheredLength;
          AccountExtent(block->gatheredStart, block->gatheredLength);
        }
      } else {
        // Extents finer than a unit whose units touch or overlap are joined
        // into one stored extent; the bytes between them stay zero.
        const UINT64 end = block->gatheredStart + block->gatheredLength;
        if (s > end && AlignDown(s, allocUnit) <= AlignUp(end, allocUnit)) {
          Trace(kTag, TRACE_INFO, L"Pre-align extent with %I64u - %u\n", end, static_cast<DWORD>(s - end));
          totalAlignBytes += s - end;
          AccountExtent(end, s - end);
          block->gatheredLength = static_cast<DWORD>(s - block->gatheredStart);
        }
      }
      if (s == block->gatheredStart + block->gatheredLength && s < blockEnd) {
        const DWORD n = static_cast<DWORD>(r < blockEnd - s ? r : blockEnd - s);
        std::memcpy(block->gather + block->gatheredLength, data, n);
        Trace(kTag, TRACE_DEBUG, L"Append extent %I64u - %u to existed %I64u - %u\n", s, n,
              block->gatheredStart, block->gatheredLength);
        s += n;
        data += n;
        block->gatheredLength += n;
        r -= n;
      } else {
        rc = FlushExtent(block);
      }
    }
    if (rc == 0) AccountExtent(key + e.Offset, e.SourceLength);
  }
  if (rc == 0) rc = FlushExtent(block);
  InterlockedDecrement(&pendingPreWrites);
  if (rc != 0) {
    t_gather.Clear();
    FreePreparedBlock(block);
    return rc;
  }
  Trace(kTag, TRACE_DEBUG, L"Pre-write HBX frame %I64u(%I64u - %u) completed\n", key, frame.Offset, frame.Length);
  *out = block;
  return 0;
}

DWORD CHbxImage::FlushExtent(HBX_PREPARED_BLOCK* block) {
  if (block->gatheredStart == kNone || block->gatheredLength == 0) {
    block->gatheredStart = kNone;
    return 0;
  }
  const UINT64 start = block->gatheredStart;
  const DWORD length = block->gatheredLength;
  const DWORD aligned = static_cast<DWORD>(AlignUp(length, allocUnit));
  if (aligned > length) {
    Trace(kTag, TRACE_INFO, L"Post-align extent with %I64u - %u\n", start + length, aligned - length);
    totalAlignBytes += aligned - length;
    AccountExtent(start + length, aligned - length);
  }
  // Hard limits of the meta entry: 4096 entries, 16-bit unit offsets.
  if (chunkEntryCount >= HBX_CHUNK_META_ENTRIES ||
      (dataPosition - chunkDataStart) / allocUnit > 0xFFFF)
    return ERROR_INVALID_PARAMETER;
  // Frames of one block share its 128 extents: a reader refuses the whole
  // chunk of a block that holds more.
  const UINT64 startBlock = AlignDown(start, blockSize);
  if (startBlock == storedBlock && storedInBlock >= BASIC_FRAME_MAX_EXTENTS) {
    Trace(kTag, TRACE_ERROR, L"Block %I64u already holds %u extents, extent %I64u - %u refused\n", startBlock,
          storedInBlock, start, length);
    return ERROR_INVALID_PARAMETER;
  }
  const bool encrypted = Encrypted();
  BYTE* const place = block->output + block->outputUsed;
  const DWORD room = block->outputSize - block->outputUsed;
  DWORD stored = aligned;
  DWORD space = aligned;
  const BYTE* cipherSource = block->gather;
  bool compressed = false;
  if (header->CompressionId != 0) {
    DWORD capacity = room;
    BYTE* destination = place;
    if (encrypted) destination = static_cast<BYTE*>(TlsGetWorkBuffer(2, &capacity));
    const CODEC_OPS* ops = FindCodecOps(header->CompressionId);
    // A codec may write up to its bound before it knows the result is small.
    if (destination != nullptr && ops != nullptr && capacity >= ops->Bound(aligned)) {
      DWORD size = capacity;
      if (TlsCompress(block->gather, aligned, destination, &size) != 0 || size > capacity) {
        Trace(kTag, TRACE_ERROR, L"Could not compress extent %I64u - %u(%u/%u)\n", start, length, size, aligned);
        return HBX_ERROR_COMPRESSION;
      }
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
    if (n == 0 || n > space) return HBX_ERROR_COMPRESSION;
    // The cipher's padding is zeros, whatever the source buffer held there.
    std::memset(const_cast<BYTE*>(cipherSource) + stored, 0, n - stored);
    if (TlsEncrypt(const_cast<BYTE*>(cipherSource), n, place) != 0) {
      Trace(kTag, TRACE_ERROR, L"Could not encrypt extent %I64u - %u\n", start, length);
      return HBX_ERROR_COMPRESSION;
    }
    crcLength = n;
  } else if (!compressed) {
    std::memcpy(place, block->gather, aligned);
    Trace(kTag, TRACE_DEBUG, L"Flush extent %I64u - %u to block %I64u at %u\n", start, length, block->key,
          block->outputUsed);
  }
  std::memset(place + crcLength, 0, space - crcLength);
  const DWORD crc = Crc32c(place, crcLength);
  block->outputUsed += space;
  const UINT64 position = dataPosition;
  dataPosition += space;
  Trace(kTag, TRACE_DEBUG, L"Allocate extent at %I64u - %u\n", position, space);

  HBX_CHUNK_META_ENTRY& entry = reinterpret_cast<HBX_CHUNK_META_ENTRY*>(chunkMeta)[chunkEntryCount];
  entry.StoredOffset = static_cast<WORD>((position - chunkDataStart) / allocUnit);
  entry.SourceOffset = static_cast<WORD>((start - chunkStart) / allocUnit);
  entry.Lengths = (aligned / allocUnit) | (stored << 10);
  entry.Crc = crc;
  entry.Reserved = 0;
  Trace(kTag, TRACE_DEBUG, L"Extent %I64u - %u(%u) checksum: 0x%08X\n", start, length, stored, crc);
  chunkEntryCount += 1;
  storedInBlock = startBlock == storedBlock ? storedInBlock + 1 : 1;
  storedBlock = startBlock;
  storedSourceEnd = start + aligned;
  std::memset(block->gather, 0, aligned);
  block->gatheredStart = kNone;
  block->gatheredLength = 0;
  return 0;
}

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
  entry.Position = static_cast<DWORD>(chunkMetaPosition / allocUnit);
  entry.Count = chunkEntryCount;
  entry.BlockBitmap = chunkBlockBitmap;
  entry.Crc = crc;
  std::memset(chunkMeta, 0, metaBlockSize);
  return 0;
}

DWORD CHbxImage::FlushBat() {
  header->BatCrc = Crc32c(bat, batSize);
  if (batSize == 0) return 0;
  const DWORD rc = FileIo(HBX_BAT_OFFSET, bat, batSize, true);
  if (rc != 0)
    Trace(kTag, TRACE_ERROR, L"Could not flush BAT to %I64u(%u)\n", HBX_BAT_OFFSET, rc);
  else
    Trace(kTag, TRACE_INFO, L"Flush BAT to %I64u successfully\n", HBX_BAT_OFFSET);
  return rc;
}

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

DWORD CHbxImage::Seal() {
  if (readOnly || file == INVALID_HANDLE_VALUE || header == nullptr) return ERROR_INVALID_FUNCTION;
  DWORD rc = 0;
  // An image without any frame is a valid empty image: no chunk to close.
  if (chunkStart != kNone) rc = FlushChunkMeta();
  if (rc == 0) rc = FlushBat();
  if (rc == 0) rc = WriteHeaders();
  if (rc != 0) return rc;
  // Only a finalized file replaces what was at the path before.
  if (!FlushFileBuffers(file)) return GetLastError();
  rc = Close();
  if (rc == 0) sealed = true;
  return rc;
}

DWORD CHbxImage::Publish() {
  if (readOnly || !sealed || renamed) return ERROR_INVALID_FUNCTION;
  DWORD rc = 0;
  if (!MoveFileExW(writingPath, path, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    rc = GetLastError();
    Trace(kTag, TRACE_ERROR, L"Could not rename %s to %s(%u)\n", writingPath, path, rc);
    return rc;
  }
  renamed = true;
  return 0;
}
