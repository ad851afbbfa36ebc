// CHbxImage: construction, teardown, the header answers and the interface
// operations a full image does not support. Writing is in
// hbx_image_writer.cpp, opening and reading in hbx_image_reader.cpp.
#include "image/hbx_image.h"

#include <cstring>

#include "platform/files.h"
#include "platform/memory.h"
#include "storage/positioned_file_io.h"
#include "storage/scan_stop.h"
#include "storage/sha1.h"
#include "storage/trace_log.h"

namespace {
// Holds the life cycle of a full image, its raw file transfers and the answers taken from its
// loaded header and layout data. FileIo moves bytes at explicit offsets for both the overlapped
// and the plain handle. Most queries read header or driveLayout and give a neutral value while
// these are null, so a zero can also mean that nothing is loaded. Close and Delete follow the
// renamed flag, because a new image lives at writingPath until it is renamed to path. The frame
// operations only log and refuse or do nothing.
constexpr const WCHAR* kTag = L"ImageBase";
constexpr DWORD kLockSpin = 0x80000400;
}  // namespace

CHbxImage::CHbxImage(const WCHAR* path, int async, int readOnly, int flag4)
    : CBasicImage(path, BASIC_IMAGE_TYPE_FULL, async, readOnly, flag4) {
  InitializeCriticalSectionAndSpinCount(&chunkLock, kLockSpin);
  InitializeCriticalSectionAndSpinCount(&metaLoadLock, kLockSpin);
  InitializeCriticalSectionAndSpinCount(&extentLoadLock, kLockSpin);
  InitializeCriticalSectionAndSpinCount(&ioLock, kLockSpin);
  InitializeCriticalSectionAndSpinCount(&spareLock, kLockSpin);
}

// The file is closed first, while the buffers and locks still exist, and the locks go afterwards.
// No other thread may still be using the image.
CHbxImage::~CHbxImage() {
  Close();
  if (chunkMeta != nullptr) VirtualFree(chunkMeta, 0, MEM_RELEASE);
  metaCache.Clear();
  extentCache.Clear();
  if (headRegion != nullptr) VirtualFree(headRegion, 0, MEM_RELEASE);
  if (bat != nullptr) VirtualFree(bat, 0, MEM_RELEASE);
  DeleteCriticalSection(&chunkLock);
  DeleteCriticalSection(&metaLoadLock);
  DeleteCriticalSection(&extentLoadLock);
  DeleteCriticalSection(&ioLock);
  for (BYTE* spare : spareOutputs) VirtualFree(spare, 0, MEM_RELEASE);
  DeleteCriticalSection(&spareLock);
}

bool CHbxImage::Encrypted() const { return header != nullptr && header->EncryptAlgorithm != 0; }

// Returns 0 only if the whole length was transferred, so callers need no check for partial reads
// or writes.
DWORD CHbxImage::FileIo(UINT64 offset, void* buffer, DWORD length, bool write) {
  // A job stopped while it still reads the image for its checks reads no
  // more of it; nothing is written then, so only reads give up.
  if (!write && ReadStopRequested()) return ERROR_OPERATION_ABORTED;
  DWORD done = 0;
  DWORD rc = 0;
  if (async) {
    rc = PositionedFileIo(file, offset, buffer, length, write ? 1 : 0, &done, async);
  } else {
    // A transfer at its own offset: threads of one image read and write at
    // once, with no shared file pointer to guard.
    OVERLAPPED at{};
    // The 64-bit offset is split into halves: 0x123456789 gives Offset 0x23456789 and OffsetHigh
    // 1.
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    const BOOL ok = write ? WriteFile(file, buffer, length, &done, &at) : ReadFile(file, buffer, length, &done, &at);
    rc = ok ? 0 : GetLastError();
    if (rc == 0 && ok == FALSE) rc = ERROR_GEN_FAILURE;
    if (rc != 0)
      Trace(kTag, TRACE_ERROR, L"Sync %s file %p at %I64u with size %u failed(%u)\n", write ? L"Write to" : L"Read from",
            file, offset, length, rc);
  }
  if (rc != 0) return rc;
  // A short transfer means the file ended (read) or the volume is full (write).
  if (done != length) return write ? ERROR_DISK_FULL : ERROR_HANDLE_EOF;
  return 0;
}

DWORD CHbxImage::GetCompressionType() { return header != nullptr ? header->CompressionId : 0; }
DWORD CHbxImage::GetEncryptAlgorithm() { return header != nullptr ? header->EncryptAlgorithm : 0; }

// Hashes the given text with SHA-1 and compares all digest bytes with the one in the header.
// Without a loaded header no key matches.
bool CHbxImage::CheckEncryptKey(const char* keyText) {
  if (header == nullptr || keyText == nullptr) return false;
  BYTE digest[SHA1_DIGEST_SIZE];
  Sha1OfString(keyText, digest);
  return std::memcmp(digest, header->KeyDigest, SHA1_DIGEST_SIZE) == 0;
}

const HBX_IMAGE_HEADER* CHbxImage::GetImageHeader() { return header; }

bool CHbxImage::IsDiskImage() {
  // Only the low 16 bits hold the kind, so bits set above them do not change the answer.
  return header != nullptr && (header->ImageType & 0xFFFF) == HBX_IMAGE_KIND_DISK;
}

DWORD CHbxImage::GetBlockSize() { return header != nullptr ? header->BlockSize : 0; }

DWORD CHbxImage::GetSystemInfo(HBX_SYSTEM_INFO* out) {
  DWORD version = 0;
  WORD boot = 0, system = 0;
  // Copied out with memcpy because the fields lie in a byte array, which need not be aligned for
  // wider types.
  std::memcpy(&version, systemInfo, 4);
  std::memcpy(&boot, systemInfo + 4, 2);
  std::memcpy(&system, systemInfo + 6, 2);
  out->osVersionCode = version;
  // Each word packs a partition number in its low 15 bits and a flag in the top bit: 0x8003 means
  // partition 3 with the flag set.
  out->bootManagerPartition = boot & 0x7FFF;
  out->bootManagerFlag = boot >> 15;
  out->systemPartition = system & 0x7FFF;
  out->systemFlag = system >> 15;
  return 0;
}

DWORD CHbxImage::GetPartitionStyle() {
  return driveLayout != nullptr ? DriveLayoutStyle(driveLayout) : static_cast<DWORD>(PARTITION_STYLE_RAW);
}

// Looks for the partition number, not the position in the layout, as the two may differ. Both
// results are zero on failure, and the error tells an image that is not a disk image from a
// missing layout and from an unknown number.
DWORD CHbxImage::GetPartitionExtent(DWORD number, UINT64* offset, UINT64* length) {
  *offset = 0;
  *length = 0;
  if (!IsDiskImage()) return ERROR_INVALID_PARAMETER;
  if (driveLayout == nullptr) return HBX_ERROR_INVALID_FORMAT;
  const DWORD count = DriveLayoutCount(driveLayout);
  for (DWORD i = 0; i < count; ++i) {
    DWORD n = 0;
    UINT64 start = 0, size = 0;
    DriveLayoutEntry(driveLayout, i, &n, &start, &size);
    if (n == number) {
      *offset = start;
      *length = size;
      return 0;
    }
  }
  return ERROR_FILE_NOT_FOUND;
}

bool CHbxImage::GetDataBytes(DWORD partitionSet, UINT64* bytes) {
  *bytes = 0;
  if (header == nullptr) return true;
  if (!IsDiskImage() || backupPartInfo == nullptr) {
    *bytes = header->StoredSourceBytes;
    return true;
  }
  const DWORD stored = backupPartInfo->PartitionSet;
  // Counter n belongs to bit n - 1 of the stored set: a set of 0x5 adds Counters[1] and
  // Counters[3]. Counters[0] stands outside this scheme and is added only if the caller sets the
  // top bit of partitionSet.
  for (DWORD n = 1; n < HBX_BACKUP_PART_COUNTERS; ++n)
    if (stored & (1u << (n - 1))) *bytes += backupPartInfo->Counters[n];
  if (partitionSet & 0x80000000u) *bytes += backupPartInfo->Counters[0];
  return true;
}

// Succeeds with a null context, in line with GetFrameReadContextSize returning 0, so a caller gets
// past this step; the ReadFrame that takes a context is the one that refuses.
DWORD CHbxImage::PrepareFrameReadContext(void** context, BYTE*) {
  Trace(kTag, TRACE_WARNING, L"CHbxImage::PrepareFrameReadContext not supported\n");
  if (context != nullptr) *context = nullptr;
  return 0;
}

DWORD CHbxImage::ReadFrame(UINT64, DWORD, BASIC_FRAME_HEADER*, void*) {
  Trace(kTag, TRACE_WARNING, L"CHbxImage::ReadFrame not supported\n");
  return ERROR_NOT_SUPPORTED;
}

DWORD CHbxImage::WriteFrame(PBASIC_FRAME_HEADER) {
  Trace(kTag, TRACE_WARNING, L"CHbxImage::WriteFrame(PBASIC_FRAME_HEADER) not supported\n");
  return ERROR_NOT_SUPPORTED;
}

DWORD CHbxImage::GetFrameReadContextSize(bool) { return 0; }

DWORD CHbxImage::AsyncIoPreWrite(BASIC_FRAME_HEADER&, void**) {
  Trace(kTag, TRACE_WARNING, L"CHbxImage::AsyncIoPreWrite not supported\n");
  return ERROR_NOT_SUPPORTED;
}

DWORD CHbxImage::AsyncIo(BASIC_FRAME_HEADER&, void*) {
  Trace(kTag, TRACE_WARNING, L"CHbxImage::AsyncIo not supported\n");
  return ERROR_NOT_SUPPORTED;
}

DWORD CHbxImage::StartWrite() {
  Trace(kTag, TRACE_INFO, L"HBX image, start write\n");
  return 0;
}

DWORD CHbxImage::Close() {
  // Makes a repeated call harmless, which Delete and the destructor rely on.
  if (file == INVALID_HANDLE_VALUE) return 0;
  DWORD result = 0;
  // A failed flush is remembered but does not stop the close, so the handle is still released and
  // the caller learns of the error.
  if (!readOnly && !FlushFileBuffers(file)) result = GetLastError();
  // Used for the log only: until the rename, a written image is found under its temporary name.
  const std::wstring& name = renamed || readOnly ? path : writingPath;
  if (!CloseHandle(file)) {
    const DWORD error = GetLastError();
    Trace(kTag, TRACE_ERROR, L"Could not close image %s handle %p(%u)\n", name, file, error);
    return error;
  }
  Trace(kTag, TRACE_INFO, L"Close image %s handle %p successfully\n", name, file);
  file = INVALID_HANDLE_VALUE;
  return result;
}

bool CHbxImage::Delete() {
  // Windows refuses to delete a file that is still open without delete sharing, so our own handle
  // has to go first.
  Close();
  // Before the rename only our temporary file exists: the image that was at
  // the path before this backup stays untouched.
  const std::wstring* name = &path;
  // An image that was opened read only or already renamed is deleted at path itself.
  if (!readOnly && !renamed) {
    if (writingPath.empty()) return true;  // nothing was created
    name = &writingPath;
  }
  if (DeleteFileW(LongPathW(name->c_str()).c_str())) {
    Trace(kTag, TRACE_NOTICE, L"Delete image file %s successfully\n", *name);
    return true;
  }
  const DWORD error = GetLastError();
  // A file that is already gone is the wanted result, so it counts as success.
  if (error == ERROR_FILE_NOT_FOUND) return true;
  Trace(kTag, TRACE_ERROR, L"Could not delete image file %s(%u)\n", *name, error);
  return false;
}
