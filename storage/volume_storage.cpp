// Volume storage: open, describe and bitmap a volume by its GUID path.
#include "storage/volume_storage.h"

#include <algorithm>
#include <cstring>
#include <cwchar>
#include <string>

#include "platform/errors.h"
#include "platform/files.h"
#include "platform/format.h"
#include "platform/threads.h"
#include "platform/volumes.h"
#include "storage/async_wait.h"
#include "storage/device_io_control.h"
#include "storage/error_text.h"
#include "storage/fat_tables.h"
#include "storage/fs_probe.h"
#include "storage/hbflt_client.h"
#include "storage/ntfs_metadata.h"
#include "storage/ntfs_mft_walk.h"
#include "storage/ntfs_partition.h"
#include "storage/ntfs_raw.h"
#include "storage/partition_factory.h"
#include "storage/partition_storage.h"
#include "storage/positioned_file_io.h"
#include "storage/product_settings.h"
#include "storage/trace_log.h"

namespace {
// Gives the lines written through it the tag ImageLib; Trace still drops those above the current
// level.
template <class... A>
void Log(int level, const WCHAR* format, const A&... args) {
  Trace(L"ImageLib", level, format, args...);
}

// With the 200 ms pause after a failed lock, 50 attempts keep OpenForWrite sleeping for 10 seconds
// at most.
constexpr DWORD kWriteAttempts = 50;
// GetDiskExtents doubles its reply from 32 bytes; once it has reached 16 MiB, a further
// ERROR_MORE_DATA is returned as an error.
constexpr DWORD kExtentsReplyLimit = 16u * 1024 * 1024;

// The target must hold VOLUME_PATH_CHARS characters. wcsncpy leaves a text that fills its count
// unterminated, hence the explicit zero at the end.
void Copy(WCHAR* to, const WCHAR* from) {
  std::wcsncpy(to, from, VOLUME_PATH_CHARS - 1);
  to[VOLUME_PATH_CHARS - 1] = 0;
}
}  // namespace

int FileSystemCodeOf(const WCHAR* name) {
  // The position in this table is the code returned, so the order has to match the FS_ constants:
  // "FAT32" gives 3. The comparison is case-sensitive, and a name not listed gives FS_NA.
  static const WCHAR* const kNames[] = {L"N/A", L"RAW", L"FAT", L"FAT32", L"NTFS"};
  for (int i = 0; i < 5; ++i) {
    if (std::wcscmp(name, kNames[i]) == 0) return i;
  }
  return FS_NA;
}

CVolumeStorage::CVolumeStorage(const WCHAR* device) : CStorageBase(STORAGE_TYPE_VOLUME) {
  SetName(device);
  Copy(deviceName, device);
  // While this is 1, Open shares the volume with other writers.
  readOnly = 1;
  asyncCapable = 1;
}

// Goes through Close so that a volume still locked by OpenForWrite is dismounted and unlocked
// before its handle goes.
CVolumeStorage::~CVolumeStorage() { Close(); }

// An open snapshot takes precedence over the live volume, so reads see its frozen state. The flag
// has to travel with the handle, because the two may have been opened in different modes and an
// overlapped handle needs an OVERLAPPED for each transfer.
HANDLE CVolumeStorage::ReadHandle(int* overlapped) const {
  if (snapshotHandle != INVALID_HANDLE_VALUE) {
    *overlapped = snapshotOverlapped;
    return snapshotHandle;
  }
  *overlapped = volumeOverlapped;
  return volumeHandle;
}

DWORD CVolumeStorage::Open(int overlapped) {
  if (guidPath[0] == 0) return ERROR_INVALID_PARAMETER;
  CloseVolumeHandle();  // a second open replaces the first rather than leaking it
  // Without readOnly, other openers may only read, so the open fails with a sharing violation
  // while somebody holds the volume open for writing.
  DWORD share = readOnly ? (FILE_SHARE_READ | FILE_SHARE_WRITE) : FILE_SHARE_READ;
  volumeHandle = CreateFileW(guidPath, GENERIC_READ | GENERIC_WRITE, share, nullptr, OPEN_EXISTING,
                             overlapped ? FILE_FLAG_OVERLAPPED : 0, nullptr);
  if (volumeHandle == INVALID_HANDLE_VALUE) {
    DWORD error = GetLastError();
    Log(TRACE_ERROR, L"Could not open %s(%u)\n", guidPath, error);
    return error;
  }
  volumeOverlapped = overlapped;
  return ERROR_SUCCESS;
}

// Each round opens the volume and tries to lock it. A refused lock leads to a forced dismount, a
// pause and a new round, which asks for exclusive access if the dismount worked. On success the
// handle and its lock stay with the object until CloseVolumeHandle.
DWORD CVolumeStorage::OpenForWrite(int overlapped) {
  CloseVolumeHandle();
  bool exclusive = false;
  DWORD result = ERROR_SUCCESS;
  for (DWORD attempt = 0; attempt < kWriteAttempts; ++attempt) {
    HANDLE h = CreateFileW(guidPath, GENERIC_READ | GENERIC_WRITE, exclusive ? 0 : (FILE_SHARE_READ | FILE_SHARE_WRITE),
                           nullptr, OPEN_EXISTING, overlapped ? FILE_FLAG_OVERLAPPED : 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
      result = GetLastError();
      Log(TRACE_ERROR, L"Could not open %s via volume symbol %s for %swrite(%u)\n", name, guidPath,
          exclusive ? L"exclusive " : L"", result);
      // Somebody else has the volume open, so exclusive access cannot be had now. The next round
      // shares again, without a pause but at the cost of one attempt; any other open error ends
      // the loop.
      if (result == ERROR_SHARING_VIOLATION && exclusive) {
        exclusive = false;
        continue;
      }
      break;
    }
    DebugTrace(L"Open %S for %swrite successfully(handle: %p)\n", "volume", exclusive ? L"exclusive " : L"", h);
    DWORD returned = 0;
    // The lock is refused while files on the volume are open. It belongs to this handle, which
    // therefore has to stay open for as long as the writes last.
    if (DeviceIoControlEx(h, FSCTL_LOCK_VOLUME, nullptr, 0, nullptr, 0, &returned, overlapped)) {
      Log(TRACE_NOTICE, L"Lock %s for exclusive write successfully\n", name);
      volumeHandle = h;
      volumeOverlapped = overlapped;
      // Tells CloseVolumeHandle that it must dismount and unlock; a handle from Open leaves this
      // at 0.
      locked = 1;
      return ERROR_SUCCESS;
    }
    result = GetLastError();
    Log(TRACE_NOTICE, L"Could not lock %s for exclusive write(%u), force dismount...\n", name, result);
    // A dismount works without the lock and invalidates the file handles others hold on the
    // volume, which gives the next lock a better chance.
    if (DeviceIoControlEx(h, FSCTL_DISMOUNT_VOLUME, nullptr, 0, nullptr, 0, &returned, overlapped)) {
      Log(TRACE_INFO, L"%s dismounted\n", name);
      exclusive = true;
    } else {
      Log(TRACE_INFO, L"Couldnot dismount %s\n", name);
    }
    // Closed whether or not the dismount worked, since every round opens its own handle.
    CloseHandle(h);
    Sleep(200);
  }
  return volumeHandle == INVALID_HANDLE_VALUE ? TRX_ERROR_NO_WRITE_HANDLE : result;
}

void CVolumeStorage::Close() {
  CloseVolumeHandle();
  if (snapshotHandle != INVALID_HANDLE_VALUE) {
    CloseHandle(snapshotHandle);
    snapshotHandle = INVALID_HANDLE_VALUE;
    snapshotOverlapped = 0;
  }
}

// Kept apart from Close so that Open and OpenForWrite can replace the volume handle without losing
// an open snapshot.
void CVolumeStorage::CloseVolumeHandle() {
  if (volumeHandle != INVALID_HANDLE_VALUE) {
    DWORD returned = 0;
    if (locked) {
      // The dismount comes before the unlock, while nobody else can get in: the file system then
      // mounts the volume afresh and reads what was written, not what it had cached. Failures are
      // only logged, and the handle is closed in any case.
      if (DeviceIoControlEx(volumeHandle, FSCTL_DISMOUNT_VOLUME, nullptr, 0, nullptr, 0, &returned, volumeOverlapped)) {
        Log(TRACE_INFO, L"%s dismounted\n", name);
      } else {
        Log(TRACE_INFO, L"Couldnot dismount %s(%u)\n", name, GetLastError());
      }
      if (DeviceIoControlEx(volumeHandle, FSCTL_UNLOCK_VOLUME, nullptr, 0, nullptr, 0, &returned, volumeOverlapped)) {
        Log(TRACE_INFO, L"%s unlocked\n", name);
      } else {
        Log(TRACE_INFO, L"Couldnot unlock %s(%u)\n", name, GetLastError());
      }
      locked = 0;
    }
    CloseHandle(volumeHandle);
    volumeHandle = INVALID_HANDLE_VALUE;
    volumeOverlapped = 0;
  }
}

DWORD CVolumeStorage::WriteAt(UINT64 offset, const void* buffer, DWORD bytes) {
  // A snapshot is read-only: writes always reach the live volume.
  if (volumeOverlapped) {
    DWORD done = 0;
    DWORD result = TransferAndWait(AsyncOwner(), volumeHandle, offset, const_cast<void*>(buffer), bytes, 1, &done);
    // A transfer that succeeds but moves fewer bytes than asked is an error here, as in the
    // synchronous path below.
    if (result == ERROR_SUCCESS && done != bytes) result = ERROR_WRITE_FAULT;
    return result;
  }
  // This path moves the one file pointer of the handle and then writes there, so two such writes
  // must not run at the same time on one object.
  LARGE_INTEGER position;
  position.QuadPart = static_cast<LONGLONG>(offset);
  if (!SetFilePointerEx(volumeHandle, position, nullptr, FILE_BEGIN)) {
    DWORD error = GetLastError();
    Log(TRACE_ERROR, L"Could not set file pointer to %I64d, rc: %u\n", static_cast<INT64>(offset), error);
    return error;
  }
  DWORD done = 0;
  BOOL ok = WriteFile(volumeHandle, buffer, bytes, &done, nullptr);
  if (!ok || done != bytes) {
    DWORD error = ok ? static_cast<DWORD>(ERROR_WRITE_FAULT) : GetLastError();
    Log(TRACE_ERROR, L"Could not write %u bytes at %I64d, rc: %u\n", bytes, static_cast<INT64>(offset), error);
    return error;
  }
  return ERROR_SUCCESS;
}

AsyncIoOwner CVolumeStorage::AsyncOwner() const {
  AsyncIoOwner owner;
  owner.kind = AsyncIoOwnerKind::Volume;
  owner.name = name;
  return owner;
}

DWORD CVolumeStorage::SubmitAsyncIo(UINT64 offset, void* buffer, DWORD bytes, int isWrite, AsyncIoCallback callback,
                                    void* user) {
  int overlapped = 0;
  // Writes go to the live volume even while a snapshot is open; only reads follow ReadHandle.
  HANDLE h = isWrite ? volumeHandle : ReadHandle(&overlapped);
  return SubmitStorageAsyncIo(AsyncOwner(), h, offset, buffer, bytes, isWrite, callback, user);
}

// Needs an open volume handle. The reply is a count padded to 8 bytes, followed by the extents; as
// long as the volume reports more data, the buffer is doubled and the question repeated.
DWORD CVolumeStorage::GetDiskExtents() {
  // A volume initialized again lists its extents once, not twice.
  extents.clear();
  // 8 bytes of header and one extent of 24 bytes, enough for a volume on a single disk. The next
  // sizes, 64 and 128 bytes, hold 2 and 5 extents.
  std::vector<BYTE> reply(32);
  for (;;) {
    DWORD returned = 0;
    if (DeviceIoControlEx(volumeHandle, IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS, nullptr, 0, reply.data(),
                          static_cast<DWORD>(reply.size()), &returned, volumeOverlapped)) {
      DWORD count = returned >= 8 ? FsU32(reply.data(), 0) : 0;
      // The count must fit in what the volume returned.
      if (returned < 8 || count > (returned - 8) / sizeof(DISK_EXTENT)) return ERROR_INVALID_DATA;
      for (DWORD i = 0; i < count; ++i) {
        DISK_EXTENT e;
        std::memcpy(&e, reply.data() + 8 + i * sizeof(DISK_EXTENT), sizeof(e));
        extents.push_back(e);
      }
      return ERROR_SUCCESS;
    }
    DWORD error = GetLastError();
    if (error != ERROR_MORE_DATA || reply.size() >= kExtentsReplyLimit) {
      Log(TRACE_ERROR, L"Could not get volume(%s, %s) disk extents(%u)\n", deviceName, driveRoot, error);
      return error;
    }
    reply.resize(reply.size() * 2);
  }
}

// Used space is the volume length less the free space, so length must be known before the call. On
// failure the result is 0, and the caller gets no error.
void CVolumeStorage::QueryUsedBytes() {
  if (guidPath[0] == 0) return;
  // The volume's root directory needs the closing backslash, while Open needs guidPath without it
  // to reach the volume itself.
  std::wstring root = std::wstring(guidPath) + L"\\";
  ULARGE_INTEGER freeToCaller{}, total{}, totalFree{};
  if (!GetDiskFreeSpaceExW(root.c_str(), &freeToCaller, &total, &totalFree)) {
    Log(TRACE_WARNING, L"Could not get free space for %s, rc: %u\n", guidPath, GetLastError());
    usedBytes = 0;
    return;
  }
  UINT64 len = length > 0 ? static_cast<UINT64>(length) : 0;
  // Total free space is used, not the caller's share, which a quota may lower. With a length of
  // 1000 and 300 free this gives 700; free space above the length gives 0 instead of wrapping
  // around.
  usedBytes = totalFree.QuadPart <= len ? len - totalFree.QuadPart : 0;
  Log(TRACE_DEBUG, L"%s's free space: %I64d\n", guidPath, static_cast<INT64>(totalFree.QuadPart));
}

DWORD CVolumeStorage::Initialize() {
  // Overlapped, so that a volume whose disk stops answering fails these
  // questions within the engine's time-out instead of holding the job.
  DWORD result = Open(1);
  if (result != ERROR_SUCCESS) return result;
  DWORD returned = 0;
  // A failure is logged but does not stop the initialization; the NTFS reader later takes at least
  // 512 as its sector size.
  if (!DeviceIoControlBounded(volumeHandle, IOCTL_DISK_GET_DRIVE_GEOMETRY, nullptr, 0, &geometry, sizeof(geometry),
                              &returned, volumeOverlapped, ControlStop::AtTimeOutOrJobStop)) {
    Log(TRACE_FATAL, L"Could not get get volume %s geometry, return: %u\n", guidPath, GetLastError());
  }
  GET_LENGTH_INFORMATION info{};
  // A volume that did not answer is not one of 0 bytes: it stays uninitialized.
  DWORD unanswered = ERROR_SUCCESS;
  if (DeviceIoControlBounded(volumeHandle, IOCTL_DISK_GET_LENGTH_INFO, nullptr, 0, &info, sizeof(info), &returned,
                             volumeOverlapped, ControlStop::AtTimeOutOrJobStop)) {
    length = info.Length.QuadPart;
  } else {
    const DWORD error = GetLastError();
    Log(TRACE_FATAL, L"Could not get volume %s length(%u)\n", guidPath, error);
    // Only a failing device or an aborted request makes the volume unusable. After any other error
    // the initialization goes on with length as it was.
    if (IsDeviceFailure(error) || error == ERROR_OPERATION_ABORTED) unanswered = error;
  }
  result = GetDiskExtents();
  std::wstring root = driveRoot[0] != 0 ? std::wstring(driveRoot) : std::wstring(guidPath) + L"\\";
  WCHAR fsName[MAX_PATH] = {};
  if (GetVolumeInformationW(root.c_str(), label, VOLUME_PATH_CHARS, nullptr, nullptr, nullptr, fsName, MAX_PATH)) {
    Log(TRACE_INFO, L"%s's file system name: %s\n", root.c_str(), fsName);
    fileSystemCode = FileSystemCodeOf(fsName);
  } else {
    DWORD error = GetLastError();
    // A volume without a file system Windows knows is a normal case: it counts as initialized,
    // with the code FS_NA.
    if (error == ERROR_UNRECOGNIZED_VOLUME || error == ERROR_INVALID_PARAMETER) {
      Log(TRACE_INFO, L"%s, unknown file system name or label\n", root.c_str());
      fileSystemCode = FS_NA;
      result = ERROR_SUCCESS;
    } else {
      Log(TRACE_ERROR, L"Could not get %s's file system name(%u)\n", root.c_str(), error);
      result = error;
    }
  }
  // Applied only now, because the branch for an unknown file system sets result back to success
  // and would hide a volume that did not answer. An earlier error is kept.
  if (result == ERROR_SUCCESS) result = unanswered;
  QueryUsedBytes();
  // The handle served only these questions; a later read or write has to open the volume again.
  Close();
  initialized = result == ERROR_SUCCESS ? 1 : 0;
  return result;
}

DWORD CVolumeStorage::GetBitmapRegion(VolumeBitmapRegion* region, int applySnapshotDiff) {
  UINT64 bytesPerBit = 0;
  DWORD result = GetBitmap(&region->bitmap, &bytesPerBit, applySnapshotDiff);
  if (result != ERROR_SUCCESS) return result;
  region->length = length > 0 ? static_cast<UINT64>(length) : 0;
  region->bytesPerBit = bytesPerBit;
  // The smallest power of two that is not below bytesPerBit: 4096 gives 12. A volume copied whole
  // has its length as the unit, which need not be a power of two: 10000 gives 14, so bytesPerBit
  // remains the exact size.
  int shift = 0;
  while (shift < 63 && (1ull << shift) < bytesPerBit) ++shift;
  region->bytesPerBitShift = shift;
  region->usedBytes = static_cast<UINT64>(region->bitmap.CountSetBits()) * bytesPerBit;
  return ERROR_SUCCESS;
}

// The changes are asked of the live volume, so volumeHandle has to be open even when the reads
// come from a snapshot.
DWORD CVolumeStorage::ApplySnapshotDifference(CStorageBitmap* bitmap, UINT64 cluster) {
  return ApplyChangeBitmap(volumeHandle, name, bitmap, cluster);
}

// Clears the bits of one file, so that its contents are not copied. A file that is missing or
// cannot be located only leaves a log line; its bits then stay as they were and the backup goes
// on.
void CVolumeStorage::ExcludeFile(CStorageBitmap* bitmap, const WCHAR* file) {
  if (driveRoot[0] == 0 && snapshotDevice[0] == 0) {
    Log(TRACE_NOTICE, L"Exclude file %s, no mount point for %s\n", file, name);
    return;
  }
  // driveRoot ends in a backslash and the names begin with one.
  std::wstring base = snapshotDevice[0] != 0 ? snapshotDevice : driveRoot;
  if (!base.empty() && base.back() == L'\\') base.pop_back();
  std::wstring path = base + file;
  DWORD result = ClearFileExtents(bitmap, path.c_str());
  if (result == ERROR_SUCCESS) {
    Log(TRACE_NOTICE, L"Exclude file %s on %s\n", file, name);
  } else if (result == ERROR_FILE_NOT_FOUND) {
    Log(TRACE_INFO, L"Exclude file %s, not found on %s\n", file, name);
  } else if (result == ERROR_ACCESS_DENIED && !g_RamdiskBootDetected) {
    HbfltExtent* runs = nullptr;
    DWORD count = 0;
    if (HbfltGetFileExtents(volumeHandle, file, &runs, &count) != ERROR_SUCCESS) {
      Log(TRACE_ERROR, L"Could not exclude system file %s on %s\n", file, name);
      return;
    }
    Log(TRACE_NOTICE, L"Exclude file %s found on %s\n", file, name);
    for (DWORD i = 0; i < count && clusterBytes != 0; ++i) {
      Log(TRACE_NOTICE, L"File extent %d, %I64u -- %I64u\n", static_cast<int>(i), runs[i].offset, runs[i].length);
      // In whole clusters: with 4096 bytes per cluster, an extent of 10000 bytes at 40960 gives
      // first 10 and n 2, and the partly filled last cluster stays set.
      UINT64 first = runs[i].offset / clusterBytes, n = runs[i].length / clusterBytes;
      if (first < bitmap->bitCount) {
        // Cuts the run at the end of the bitmap; comparing with the difference avoids an overflow
        // of first + n.
        if (n > bitmap->bitCount - first) n = bitmap->bitCount - first;
        bitmap->ClearRange(static_cast<uint32_t>(first), static_cast<uint32_t>(n));
      }
    }
    // After a successful call the array belongs to this function.
    delete[] runs;
  } else {
    Log(TRACE_ERROR, L"Could not exclude file %s on %s(%u)\n", file, name, result);
  }
}

void CVolumeStorage::ExcludeMetaFiles(CStorageBitmap* bitmap) {
  PtrArray list;
  // Without the list nothing is excluded, and the backup is merely larger.
  if (HbfltGetMetaFiles(volumeHandle, &list) != ERROR_SUCCESS) return;
  Log(TRACE_NOTICE, L"There are %u meta files on %s\n", static_cast<DWORD>(list.count), name);
  for (DWORD i = 0; i < list.count; ++i) {
    const WCHAR* path = static_cast<const WCHAR*>(list.items[i]);
    // ExcludeFile wants a name that begins with a backslash, so two leading characters are
    // skipped: "C:\a.dat" becomes "\a.dat". The length check keeps the skip inside the string and
    // the name from being empty.
    if (path != nullptr && std::wcslen(path) > 2) ExcludeFile(bitmap, path + 2);
  }
  PtrArrayFree(&list);
}

// Checks the metadata, fetches the bitmap, completes it, then clears the excluded files and
// finally applies the snapshot difference. Doubts about the file system lead to CopyWhole, read
// errors to an error code; *bytesPerBit stays 0 on every failure.
DWORD CNtfsVolume::GetBitmap(CStorageBitmap* bitmap, UINT64* bytesPerBit, int applySnapshotDiff) {
  *bytesPerBit = 0;
  int overlapped = 0;
  HANDLE h = ReadHandle(&overlapped);
  // What the file system says of itself decides, as for its partition,
  // whether its bitmap can be trusted.
  const UINT64 bytes = length > 0 ? static_cast<UINT64>(length) : 0;
  const NtfsReadBytes read = [h, overlapped, bytes, this](ULONGLONG offset, void* buffer, size_t count) -> DWORD {
    // The metadata reader asks for arbitrary offsets and sizes, while a volume handle takes whole
    // sectors only. A short read is turned into ERROR_HANDLE_EOF so that it cannot pass for data.
    return ReadThroughSectors(
        [h, overlapped](UINT64 at, BYTE* out, DWORD want) -> DWORD {
          DWORD done = 0;
          DWORD rc = PositionedFileIo(h, at, out, want, 0, &done, overlapped);
          return rc == ERROR_SUCCESS && done != want ? ERROR_HANDLE_EOF : rc;
        },
        std::max<DWORD>(geometry.BytesPerSector, 512), bytes, offset, buffer, count);
  };
  NtfsMetadata meta;
  DWORD result = ReadNtfsMetadata(read, bytes, &meta);
  if (result != ERROR_SUCCESS) {
    Log(TRACE_ERROR, L"Could not read NTFS metadata of %s(%u)\n", name, result);
    return result;
  }
  // The whole-volume returns leave before the exclusions: with a single bit for everything,
  // clearing one file would drop the volume.
  if (!meta.problem.empty()) return CopyWhole(meta.problem.c_str(), bitmap, bytesPerBit);
  DWORD cluster = 0;
  result = GetNtfsVolumeBitmap(h, bitmap, &cluster, overlapped);
  if (result != ERROR_SUCCESS) {
    Log(TRACE_ERROR, L"Could not get bitmap of NTFS volume on %s(%u)\n", name, result);
    if (IsUnreadableNtfsVolume(result)) {
      return CopyWhole(FormatString(L"NTFS volume not readable(%u)", result).c_str(), bitmap, bytesPerBit);
    }
    return result;
  }
  std::wstring why;
  result = CompleteNtfsBitmap(read, meta, cluster, name, bitmap, &why);
  if (result != ERROR_SUCCESS) {
    bitmap->Free();
    return result;
  }
  if (!why.empty()) return CopyWhole(why.c_str(), bitmap, bytesPerBit);
  // Must be set before ExcludeFile, which divides by it and skips the filter client's extents
  // while it is 0.
  clusterBytes = cluster;
  ExcludeFile(bitmap, L"\\pagefile.sys");
  ExcludeFile(bitmap, L"\\hiberfil.sys");
  ExcludeFile(bitmap, L"\\swapfile.sys");
  ExcludeMetaFiles(bitmap);
  if (applySnapshotDiff) {
    result = ApplySnapshotDifference(bitmap, clusterBytes);
    if (result != ERROR_SUCCESS) return result;
  }
  *bytesPerBit = cluster;
  return ERROR_SUCCESS;
}

// No files are excluded here. For a FAT volume with a problem the builder returns one bit and the
// volume length as the cluster, and clusterBytes takes that value.
DWORD CFatVolume::GetBitmap(CStorageBitmap* bitmap, UINT64* bytesPerBit, int applySnapshotDiff) {
  *bytesPerBit = 0;
  int overlapped = 0;
  HANDLE h = ReadHandle(&overlapped);
  UINT64 cluster = 0;
  DWORD result = BuildFatVolumeBitmap(h, fileSystemCode == FS_FAT, bitmap, &cluster, overlapped);
  if (result != ERROR_SUCCESS) return result;
  clusterBytes = cluster;
  if (applySnapshotDiff) {
    result = ApplySnapshotDifference(bitmap, cluster);
    if (result != ERROR_SUCCESS) return result;
  }
  *bytesPerBit = cluster;
  return ERROR_SUCCESS;
}

// Describes the volume as one used unit as long as the volume itself. A null reason means this is
// the expected way for the volume, so no warning is logged.
DWORD CVolumeStorage::CopyWhole(const WCHAR* why, CStorageBitmap* bitmap, UINT64* bytesPerBit) {
  if (why != nullptr) Log(TRACE_WARNING, L"%s, %s, copy the whole volume\n", name, why);
  if (!bitmap->Allocate(1)) return ERROR_NOT_ENOUGH_MEMORY;
  bitmap->SetBit(0);
  *bytesPerBit = length > 0 ? static_cast<UINT64>(length) : 0;
  clusterBytes = *bytesPerBit;
  return ERROR_SUCCESS;
}

// The snapshot flag is ignored: a difference is not applied, and the one bit stays set.
DWORD CUnknownVolume::GetBitmap(CStorageBitmap* bitmap, UINT64* bytesPerBit, int) {
  return CopyWhole(nullptr, bitmap, bytesPerBit);
}

DWORD BuildFatVolumeBitmap(HANDLE h, int, CStorageBitmap* bitmap, UINT64* clusterBytes, int overlapped) {
  GET_LENGTH_INFORMATION info{};
  DWORD returned = 0;
  if (!DeviceIoControlEx(h, IOCTL_DISK_GET_LENGTH_INFO, nullptr, 0, &info, sizeof(info), &returned, overlapped)) {
    DWORD error = GetLastError();
    OutputDebugStringW(FormatString(L"Could not get volume length info(%u)\n", error).c_str());
    Log(TRACE_ERROR, L"Could not get volume length info(%u)\n", error);
    return error;
  }
  UINT64 volumeLength = info.Length.QuadPart > 0 ? static_cast<UINT64>(info.Length.QuadPart) : 0;
  AlignedBuffer head(4096);
  if (!head) return ERROR_NOT_ENOUGH_MEMORY;
  DWORD done = 0;
  DWORD result = PositionedFileIo(h, 0, head.get(), 4096, 0, &done, overlapped);
  // The geometry is read from all 4096 bytes, so a short read must not reach the parser.
  if (result == ERROR_SUCCESS && done != 4096) result = ERROR_HANDLE_EOF;
  if (result != ERROR_SUCCESS) return result;
  FatGeometry g;
  // The width of the entries follows the cluster count the boot sector gives.
  if (!ReadFatGeometry(head.get(), &g) || g.totalSectors * 512 > volumeLength) return ERROR_INVALID_DATA;
  const WCHAR* problem = FatGeometryProblem(g);
  if (problem == nullptr) {
    UINT64 cluster = static_cast<UINT64>(g.sectorsPerCluster) * 512;
    // Rounded up, so that a tail shorter than a cluster has a bit too: 1 GiB with 4096-byte
    // clusters gives 262144 bits, and 512 bytes more give 262145. The bits span the whole volume,
    // not just its data area.
    UINT64 bits = (volumeLength + cluster - 1) / cluster;
    if (bits > 0xFFFFFFF8ull || !bitmap->Allocate(static_cast<uint32_t>(bits))) return ERROR_NOT_ENOUGH_MEMORY;
    *clusterBytes = cluster;
    // MarkFatTables can succeed and still report a problem, which the check below treats like one
    // found in the geometry.
    result = MarkFatTables(
        head.get(), g,
        [&](UINT64 sector, BYTE* buffer, DWORD sectors) {
          DWORD read = 0;
          DWORD rc = PositionedFileIo(h, sector * 512, buffer, sectors * 512, 0, &read, overlapped);
          return rc == ERROR_SUCCESS && read != sectors * 512 ? static_cast<DWORD>(ERROR_HANDLE_EOF) : rc;
        },
        bitmap, &problem);
    if (result != ERROR_SUCCESS) return result;
  }
  // Reached from both checks; whatever was marked so far is given up, and the unit changes from
  // the cluster to the volume length.
  if (problem != nullptr) {
    // One unit for the whole volume, as for a file system we do not read.
    Log(TRACE_WARNING, L"FAT volume, %s, copy the whole volume\n", problem);
    if (!bitmap->Allocate(1)) return ERROR_NOT_ENOUGH_MEMORY;
    bitmap->SetBit(0);
    *clusterBytes = volumeLength;
  }
  return ERROR_SUCCESS;
}
