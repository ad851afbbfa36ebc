// Partition storage: naming, opening through the volume, reads and writes
// that fall back to the disk, locking for a restore and dismounting.
#include "storage/partition_storage.h"

#include <cstring>
#include <cwctype>
#include <string>

#include "platform/errors.h"
#include "platform/files.h"
#include "platform/format.h"
#include "platform/fsctl.h"
#include "platform/threads.h"
#include "platform/volumes.h"
#include "storage/device_io_control.h"
#include "storage/disk_storage.h"
#include "storage/fs_probe.h"
#include "storage/positioned_file_io.h"
#include "storage/product_settings.h"
#include "storage/scan_stop.h"
#include "storage/trace_log.h"
#include "storage/volume_utils.h"

namespace {

// A round that opens the volume but cannot lock it ends in a 200 ms pause, so OpenForWrite waits
// at most about 50 * 200 ms = 10 s.
constexpr DWORD kWriteOpenAttempts = 50;
// Dismount pauses 100 ms before each try but the first, at most 49 * 100 ms = 4.9 s.
constexpr DWORD kDismountAttempts = 50;

template <class... A>
void Log(int level, const WCHAR* format, const A&... args) {
  Trace(L"ImageLib", level, format, args...);
}

// Sends a control code that carries no data either way. The overlapped argument must match how the
// handle was opened, and callers read the reason for a failure from GetLastError before they make
// another call.
BOOL VolumeControl(HANDLE handle, DWORD code, int overlapped) {
  DWORD bytes = 0;
  return DeviceIoControlEx(handle, code, nullptr, 0, nullptr, 0, &bytes, overlapped);
}

// Cuts the text to capacity - 1 characters and terminates it in every case, so capacity must be at
// least 1. With a capacity of 16, 15 characters are kept.
void CopyText(WCHAR* out, size_t capacity, const WCHAR* text) {
  size_t n = 0;
  for (; text[n] != 0 && n + 1 < capacity; ++n) out[n] = text[n];
  out[n] = 0;
}

// A device path the snapshot provider may hand over: "\\?\" or "\\.\",
// then backslash-separated names, terminated within the capacity and the
// partition's path field. Anything that could climb out of the device or
// reach a relative file is refused.
bool IsSnapshotDevicePath(const WCHAR* text, size_t capacity) {
  if (text == nullptr) return false;
  // The smaller bound makes sure that an accepted path fits the partition's field whole, so the
  // later copy cannot cut it into a different path.
  size_t limit = capacity < PARTITION_PATH_CHARS ? capacity : PARTITION_PATH_CHARS;
  size_t length = 0;
  while (length < limit && text[length] != 0) ++length;
  // Reaching the limit means no terminator was found; four characters or fewer are a bare prefix
  // without a device name.
  if (length == limit || length <= 4) return false;
  if (text[0] != L'\\' || text[1] != L'\\' || (text[2] != L'?' && text[2] != L'.') || text[3] != L'\\') return false;
  size_t componentStart = 4;
  for (size_t i = 4; i <= length; ++i) {
    // The end of the text counts as one more backslash, so the last name passes the same checks as
    // the others. For "\\?\A\" the length is 6: the backslash at 5 ends "A", and the one supplied
    // at 6 ends an empty name, which is refused.
    WCHAR c = i < length ? text[i] : L'\\';
    if (c < 0x20 || c == L'/') return false;
    if (c != L'\\') continue;
    size_t n = i - componentStart;
    if (n == 0) return false;  // an empty name, or a trailing backslash
    // Only the exact names "." and ".." are refused; a longer name that begins with a dot passes.
    if (text[componentStart] == L'.' && (n == 1 || (n == 2 && text[componentStart + 1] == L'.'))) return false;
    componentStart = i + 1;
  }
  return true;
}

}  // namespace

// Copies the entry and the 4096 boot-sector bytes but opens nothing. Probing and naming wait for
// Initialize, because a virtual call made from this constructor would not reach the subclass. The
// disk pointer is kept, not owned, and must outlive every read that falls back to it.
CPartitionStorage::CPartitionStorage(CDiskStorage* owner, const PARTITION_INFORMATION_EX& partitionEntry,
                                     DWORD partitionIndex, const BYTE* boot)
    : CStorageBase(STORAGE_TYPE_PARTITION), disk(owner), entry(partitionEntry), index(partitionIndex) {
  readOnly = 1;
  asyncCapable = 0;
  if (disk != nullptr) sectorSize = disk->geometry.BytesPerSector;
  if (boot != nullptr) {
    std::memcpy(bootSector, boot, sizeof bootSector);
  } else {
    std::memset(bootSector, 0, sizeof bootSector);
  }
  // Only an MBR entry can be a container here; a GPT partition leaves this at 0. Initialize looks
  // for no volume on a container.
  isContainer = entry.PartitionStyle == PARTITION_STYLE_MBR && IsMbrContainerType(entry.Mbr.PartitionType);
}

// Close comes first because a volume still locked from OpenForWrite has to be dismounted and
// unlocked through its handle before that goes away.
CPartitionStorage::~CPartitionStorage() {
  Close();
  CloseSnapshotDevice();
}

void CPartitionStorage::SetFileSystemName(const WCHAR* text) { CopyText(fileSystemName, 16, text); }

// True for MBR types 0x10 to 0x3F. Type 0x17 gives 0x17 & 0x30 = 0x10 and is hidden, 0x07 gives 0
// and is not, and 0x83 fails the t < 64 test.
int CPartitionStorage::IsHidden() const {
  if (entry.PartitionStyle != PARTITION_STYLE_MBR) return 0;
  BYTE t = entry.Mbr.PartitionType;
  return t < 64 && (t & 0x30) != 0;
}

// Must run once the subclass is fully constructed, since it calls the virtual probe. The probe
// goes first because both names include fileSystemName. An unrecognised file system is only
// logged, and the result is success either way.
DWORD CPartitionStorage::Initialize() {
  recognized = ProbeFileSystem();
  if (!recognized) Log(TRACE_WARNING, L"Partition %u, not match type: %u\n", index, static_cast<DWORD>(MbrType()));
  const WCHAR* diskName = disk != nullptr ? disk->GetName() : L"";
  // A container returns before the volume search, so its volume name and drive text stay empty and
  // usedBytes stays 0.
  if (isContainer) {
    FormatW(shortName, STORAGE_NAME_CHARS, L"Partition %d, %s", static_cast<int>(index), fileSystemName);
    SetName(FormatString(L"%s, partition %d, %s", diskName, static_cast<int>(index), fileSystemName).c_str());
    return ERROR_SUCCESS;
  }
  // Has to precede the two names, which show the drive letter it finds.
  FindVolume();
  const WCHAR* drive = driveText[0] != 0 ? driveText : L"N/A";
  FormatW(shortName, STORAGE_NAME_CHARS, L"Partition %d, %s, %s", static_cast<int>(index), drive, fileSystemName);
  SetName(FormatString(L"%s, partition %d, %s, %s", diskName, static_cast<int>(index), drive, fileSystemName).c_str());
  // The result is ignored: with the base implementation, 0 in usedBytes can also mean that the
  // figure could not be had. That query goes by volume name, so it does not depend on the handle
  // closed next.
  GetUsedBytes(&usedBytes);
  Close();
  return ERROR_SUCCESS;
}

// Resolves the partition to its NT device name, then matches that name against the drive letters
// and the volume identifiers. A failure is only logged and leaves volumeName empty, which sends
// later reads and writes to the disk.
void CPartitionStorage::FindVolume() {
  // Without the native object calls the partition is reached through the disk alone.
  if (disk == nullptr || !LoadNtApi()) return;
  DWORD diskNumber = disk->diskNumber;
  WCHAR target[PARTITION_PATH_CHARS] = {};
  DWORD rc = QueryPartitionDeviceLink(static_cast<int>(diskNumber), static_cast<int>(PartitionNumber()), target,
                                      PARTITION_PATH_CHARS);
  if (rc == ERROR_SUCCESS) {
    WCHAR drives[128] = {};
    WCHAR letter = 0;
    DWORD length = GetLogicalDriveStringsW(128, drives);
    // A length of 0 is a failure and 128 or more means the list did not fit; in both cases the
    // letter stays 0. Twenty-six entries of "X:\" with their terminators need 26 * 4 + 1 = 105
    // characters.
    if (length > 0 && length < 128) FindDriveLetterForDevice(target, &letter, length, drives);
    WCHAR volumeId[PARTITION_PATH_CHARS] = {};
    rc = FindVolumeIdForDevice(target, volumeId);
    if (rc == ERROR_SUCCESS) {
      // Kept without a trailing backslash, because CreateFileW then opens the volume itself and
      // not its root folder. Calls that want the root folder append the backslash themselves.
      FormatW(volumeName, PARTITION_PATH_CHARS, L"\\\\?\\%s", volumeId);
      if (letter != 0) {
        driveText[0] = letter;
        driveText[1] = L':';
        driveText[2] = 0;
      }
      // Overlapped: the mounted-state question below is then bounded by
      // the engine's time-out.
      Open(1);
      return;
    }
  }
  // rc comes from whichever of the two lookups failed. These two codes are logged as plain
  // information, others as errors.
  if (rc == ERROR_FILE_NOT_FOUND || rc == 4312) {
    Log(TRACE_INFO, L"Volume symbol for disk %u partition %u, not found\n", diskNumber, PartitionNumber());
  } else {
    Log(TRACE_ERROR, L"Could not get volume symbol for disk %u partition %u(%u)\n", diskNumber, PartitionNumber(), rc);
  }
}

// By its volume, as the system folder's mount point names it: a system
// volume without a drive letter is one all the same.
int CPartitionStorage::IsSystem() { return IsSystemVolumeName(volumeName) ? 1 : 0; }

int CPartitionStorage::HoldsPageFile() const {
  if (volumeName[0] == 0) return 0;
  const std::wstring root = std::wstring(volumeName) + L"\\";
  return IsPagingFileVolume(root.c_str());
}

// Reports the partition's length less the free space, so file-system structures count as used: 100
// GiB long with 30 GiB free gives 70 GiB. Every failure returns 0 with *bytes at 0.
int CPartitionStorage::GetUsedBytes(UINT64* bytes) {
  *bytes = 0;
  if (volumeName[0] == 0) return 0;
  std::wstring root = std::wstring(volumeName) + L"\\";
  ULARGE_INTEGER freeToCaller{}, total{}, totalFree{};
  // The subtraction below uses totalFree, since freeToCaller can be lowered by a disk quota of the
  // calling user.
  if (!GetDiskFreeSpaceExW(root.c_str(), &freeToCaller, &total, &totalFree)) {
    Log(TRACE_WARNING, L"Could not get free space for %s, rc: %u\n", volumeName, GetLastError());
    return 0;
  }
  // Without this test the unsigned subtraction would wrap to a huge used size.
  if (totalFree.QuadPart > Length()) {
    Log(TRACE_WARNING, L"%s, free space %I64u > partition length %I64d\n", volumeName,
        static_cast<UINT64>(totalFree.QuadPart), static_cast<INT64>(Length()));
    return 0;
  }
  *bytes = Length() - totalFree.QuadPart;
  return 1;
}

// Opens the live volume and decides whether transfers use it. Success does not prove that a handle
// exists: a partition without a volume name also returns ERROR_SUCCESS, with volumeHandle still
// invalid, and is reached through the disk.
DWORD CPartitionStorage::Open(int overlapped) {
  DWORD diskNumber = disk != nullptr ? disk->diskNumber : 0;
  if (volumeName[0] == 0) {
    Log(TRACE_WARNING, L"Open disk %u partition %u, no volume symblic link\n", diskNumber, PartitionNumber());
    return ERROR_SUCCESS;
  }
  if (volumeHandle != INVALID_HANDLE_VALUE) Close();
  // While readOnly is set, other programs may keep the volume open for writing; when it is
  // cleared, the open fails if one does.
  DWORD share = readOnly ? (FILE_SHARE_READ | FILE_SHARE_WRITE) : FILE_SHARE_READ;
  HANDLE h = CreateFileW(volumeName, GENERIC_READ | GENERIC_WRITE, share, nullptr, OPEN_EXISTING,
                         overlapped ? FILE_FLAG_OVERLAPPED : 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    DWORD error = GetLastError();
    Log(TRACE_ERROR, L"Could not open disk %u partition %u via volume symbol %s, rc: %u\n", diskNumber,
        PartitionNumber(), volumeName, error);
    return error;
  }
  volumeHandle = h;
  DebugTrace(L"Open disk %u partition %u successfully(handle: %p)\n", diskNumber, PartitionNumber(), h);
  volumeOverlapped = overlapped;
  // Comes after the handle and its mode are stored, because IsVolumeMounted uses both. The answer
  // steers ReadHandle, Read, Write and SubmitAsyncIo to the volume or to the disk.
  useVolumeHandle = IsVolumeMounted();
  return ERROR_SUCCESS;
}

// Success means that the volume is open and locked, and it stays locked until Close. Each round
// opens the volume and tries the lock; if that is refused, it forces a dismount, closes the handle
// and tries again.
DWORD CPartitionStorage::OpenForWrite(int overlapped) {
  DWORD diskNumber = disk != nullptr ? disk->diskNumber : 0;
  DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE;
  DWORD result = TRX_ERROR_NO_WRITE_HANDLE;
  bool opened = false;
  if (volumeHandle != INVALID_HANDLE_VALUE) Close();
  for (DWORD attempt = 0; attempt < kWriteOpenAttempts; ++attempt) {
    const WCHAR* how = share == 0 ? L"exclusive " : L"";
    HANDLE h = CreateFileW(volumeName, GENERIC_READ | GENERIC_WRITE, share, nullptr, OPEN_EXISTING,
                           overlapped ? FILE_FLAG_OVERLAPPED : 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
      result = GetLastError();
      Log(TRACE_ERROR, L"Could not open %s via volume symbol %s for %swrite(%u)\n", name, volumeName, how, result);
      // An exclusive open fails while someone else holds the volume. The next round goes back to
      // shared access at once, so that it can get a handle and dismount again. Any other open
      // error ends the loop.
      if (result == ERROR_SHARING_VIOLATION && share == 0) {
        share = FILE_SHARE_READ | FILE_SHARE_WRITE;
        continue;
      }
      break;
    }
    opened = true;
    DebugTrace(L"Open disk %u partition %u for %swrite successfully(handle: %p)\n", diskNumber, PartitionNumber(),
               how, h);
    if (VolumeControl(h, FSCTL_LOCK_VOLUME, overlapped)) {
      Log(TRACE_NOTICE, L"Lock %s for exclusive write successfully\n", name);
      volumeHandle = h;
      locked = 1;
      volumeOverlapped = overlapped;
      return ERROR_SUCCESS;
    }
    // Saved before the log call and the dismount, either of which may replace the last error.
    result = GetLastError();
    Log(TRACE_NOTICE, L"Could not lock %s for exclusive write(%u), force dismount...\n", name, result);
    if (VolumeControl(h, FSCTL_DISMOUNT_VOLUME, overlapped)) {
      Log(TRACE_INFO, L"%s dismounted\n", name);
      // After a dismount the next open shares nothing, so no other program can open the volume
      // between that open and the lock.
      share = 0;
    } else {
      Log(TRACE_INFO, L"Couldnot dismount %s\n", name);
    }
    CloseHandle(h);
    Sleep(200);
  }
  // If no round got a handle, the caller sees the module's own code and the system error is only
  // in the log. Otherwise it gets the last error met.
  return opened ? result : TRX_ERROR_NO_WRITE_HANDLE;
}

void CPartitionStorage::Close() {
  if (volumeHandle == INVALID_HANDLE_VALUE) return;
  if (locked) {
    // Dismounting while the lock is still held makes the file system drop its cached view, so the
    // next access mounts the volume afresh from what is on the disk. Failures here are only
    // logged, and the handle is closed regardless.
    if (VolumeControl(volumeHandle, FSCTL_DISMOUNT_VOLUME, volumeOverlapped)) {
      Log(TRACE_INFO, L"%s dismounted\n", name);
    } else {
      Log(TRACE_INFO, L"Couldnot dismount %s(%u)\n", name, GetLastError());
    }
    if (VolumeControl(volumeHandle, FSCTL_UNLOCK_VOLUME, volumeOverlapped)) {
      Log(TRACE_INFO, L"%s unlocked\n", name);
    } else {
      Log(TRACE_INFO, L"Couldnot unlock %s(%u)\n", name, GetLastError());
    }
    locked = 0;
  }
  DebugTrace(L"Close disk %u partition %u(handle: %p)\n", disk != nullptr ? disk->diskNumber : 0u, PartitionNumber(),
             volumeHandle);
  CloseHandle(volumeHandle);
  volumeHandle = INVALID_HANDLE_VALUE;
  volumeOverlapped = 0;
}

// Needs an open volumeHandle with volumeOverlapped set to match. Any failure of the query counts
// as not mounted, which makes Open choose the disk.
int CPartitionStorage::IsVolumeMounted() {
  DWORD diskNumber = disk != nullptr ? disk->diskNumber : 0;
  if (VolumeControl(volumeHandle, FSCTL_IS_VOLUME_MOUNTED, volumeOverlapped)) {
    Log(TRACE_NOTICE, L"Volume on disk %u partition %u is mounted, volume symbol: %s\n", diskNumber, PartitionNumber(),
        volumeName);
    return 1;
  }
  Log(TRACE_NOTICE, L"Volume on disk %u partition %u is not mounted, volume symbol: %s, reason: %u\n", diskNumber,
      PartitionNumber(), volumeName, GetLastError());
  return 0;
}

HANDLE CPartitionStorage::ReadHandle(int* overlapped) const {
  if (snapshotHandle != INVALID_HANDLE_VALUE) {
    *overlapped = snapshotOverlapped;
    return snapshotHandle;
  }
  *overlapped = volumeOverlapped;
  // Close leaves useVolumeHandle as it was but invalidates the handle, so a closed volume still
  // leads the caller to the disk.
  return useVolumeHandle ? volumeHandle : INVALID_HANDLE_VALUE;
}

// The offset counts from the partition's start, and Start() is added only on the way to the disk:
// with a start of 1048576, offset 4096 becomes disk offset 1052672. Success means that all length
// bytes were read.
DWORD CPartitionStorage::Read(HANDLE handle, UINT64 offset, void* buffer, DWORD length) {
  if (ScanStopRequested()) return ERROR_OPERATION_ABORTED;
  // The snapshot is read whether or not the live volume is mounted.
  bool snapshot = handle != INVALID_HANDLE_VALUE && handle == snapshotHandle;
  if (handle == INVALID_HANDLE_VALUE || (!useVolumeHandle && !snapshot)) {
    if (disk == nullptr) return ERROR_INVALID_HANDLE;
    return disk->Read(Start() + offset, buffer, length);
  }
  // A handle that is neither the snapshot's nor the volume's is taken as opened for synchronous
  // use.
  int overlapped = snapshot ? snapshotOverlapped : (handle == volumeHandle ? volumeOverlapped : 0);
  if (overlapped) {
    DWORD done = 0;
    DWORD result = PositionedFileIo(handle, offset, buffer, length, 0, &done, 1);
    if (result == ERROR_SUCCESS && done != length) result = ERROR_HANDLE_EOF;
    if (result != ERROR_SUCCESS)
      Log(TRACE_ERROR, L"Could not read %u bytes at %I64d for %s, rc: %u\n", length, static_cast<INT64>(offset), name,
          result);
    return result;
  }
  LARGE_INTEGER position;
  position.QuadPart = static_cast<LONGLONG>(offset);
  // The file pointer belongs to the handle, so two transfers on the same synchronous handle must
  // not run at the same time, or one may read at the other's position.
  if (!SetFilePointerEx(handle, position, nullptr, FILE_BEGIN)) {
    DWORD error = GetLastError();
    Log(TRACE_ERROR, L"Could not set file pointer to %I64d for %s, rc: %u\n", static_cast<INT64>(offset), name, error);
    return error;
  }
  DWORD done = 0;
  BOOL ok = ReadFile(handle, buffer, length, &done, nullptr);
  if (!ok || done != length) {
    // A read that stopped early leaves the last error at 0: it still failed.
    DWORD error = ok ? static_cast<DWORD>(ERROR_HANDLE_EOF) : GetLastError();
    Log(TRACE_ERROR, L"Could not read %u bytes at %I64d for %s, rc: %u\n", length, static_cast<INT64>(offset), name,
        error);
    return error;
  }
  return ERROR_SUCCESS;
}

// Never uses the snapshot handle. The volume is written only when it is open and was found
// mounted; otherwise the data goes to the disk at Start() + offset. A short write is reported as
// ERROR_WRITE_FAULT.
DWORD CPartitionStorage::Write(UINT64 offset, const void* buffer, DWORD length) {
  if (!useVolumeHandle || volumeHandle == INVALID_HANDLE_VALUE) {
    if (disk == nullptr) return ERROR_INVALID_HANDLE;
    return disk->Write(Start() + offset, buffer, length);
  }
  // A volume opened for overlapped transfers is written that way, with the
  // transfer time-out.
  if (volumeOverlapped) {
    DWORD done = 0;
    const DWORD result = PositionedFileIo(volumeHandle, offset, const_cast<void*>(buffer), length, 1, &done, 1);
    if (result != ERROR_SUCCESS) return result;
    return done == length ? ERROR_SUCCESS : static_cast<DWORD>(ERROR_WRITE_FAULT);
  }
  LARGE_INTEGER position;
  position.QuadPart = static_cast<LONGLONG>(offset);
  if (!SetFilePointerEx(volumeHandle, position, nullptr, FILE_BEGIN)) {
    DWORD error = GetLastError();
    Log(TRACE_ERROR, L"Could not set file pointer to %I64d for %s, rc: %u\n", static_cast<INT64>(offset), name, error);
    return error;
  }
  DWORD done = 0;
  if (!WriteFile(volumeHandle, buffer, length, &done, nullptr)) return GetLastError();
  return done == length ? ERROR_SUCCESS : static_cast<DWORD>(ERROR_WRITE_FAULT);
}

DWORD CPartitionStorage::ReadSectors(UINT64 sector, void* buffer, DWORD count) {
  if (ScanStopRequested()) return ERROR_OPERATION_ABORTED;
  // Keeps both products below from overflowing: count may be at most 8388607, which is 4294966784
  // bytes.
  if (count > 0xFFFFFFFFu / 512u || sector > ~0ull / 512u) return ERROR_INVALID_PARAMETER;
  const UINT64 offset = sector * 512u;
  const DWORD length = count * 512u;
  // The disk and the volume take whole sectors only: a file system's
  // 512-byte units on a disk of larger sectors are read as the whole
  // sectors around them.
  const UINT64 unit = sectorSize > 512 ? sectorSize : 512;
  if (offset % unit == 0 && length % unit == 0) return ReadWholeSectors(offset, buffer, length);
  // With 4096-byte sectors, sector 9 and count 2 give offset 4608 and length 1024. The range
  // widens to 4096 up to 8192, and 1024 bytes are copied from position 512 of the temporary
  // buffer.
  const UINT64 from = offset - offset % unit;
  const UINT64 end = offset + length;
  // The first test catches a wrapped sum, the second leaves room for rounding up to a whole unit.
  if (end < offset || end > ~0ull - unit) return ERROR_INVALID_PARAMETER;
  const UINT64 to = (end + unit - 1) / unit * unit;
  // Widening can push a length that just fitted in a DWORD past 32 bits.
  if (to - from > 0xFFFFFFFFull) return ERROR_INVALID_PARAMETER;
  AlignedBuffer whole(static_cast<size_t>(to - from));
  if (!whole) return ERROR_NOT_ENOUGH_MEMORY;
  const DWORD result = ReadWholeSectors(from, whole.get(), static_cast<DWORD>(to - from));
  if (result == ERROR_SUCCESS) std::memcpy(buffer, whole.get() + (offset - from), length);
  return result;
}

DWORD CPartitionStorage::ReadWholeSectors(UINT64 offset, void* buffer, DWORD length) {
  int overlapped = 0;
  HANDLE handle = ReadHandle(&overlapped);
  if (handle != INVALID_HANDLE_VALUE) {
    DWORD done = 0;
    DWORD result = PositionedFileIo(handle, offset, buffer, length, 0, &done, overlapped);
    // A short transfer is an error, so ReadSectors never copies out a partly filled buffer.
    if (result == ERROR_SUCCESS && done != length) return ERROR_HANDLE_EOF;
    return result;
  }
  DebugTrace(L"Partition %s, submit read %I64u - %Iu to disk", name, offset, static_cast<size_t>(length));
  if (disk == nullptr) return ERROR_INVALID_HANDLE;
  return disk->Read(Start() + offset, buffer, length);
}

DWORD CPartitionStorage::SubmitAsyncIo(UINT64 offset, void* buffer, DWORD length, int isWrite,
                                       AsyncIoCallback callback, void* user) {
  // Reads take the snapshot when one is open; writes go to the live
  // partition, the snapshot being read-only.
  int overlapped = 0;
  HANDLE handle = isWrite ? (useVolumeHandle ? volumeHandle : INVALID_HANDLE_VALUE) : ReadHandle(&overlapped);
  if (handle == INVALID_HANDLE_VALUE) {
    if (disk == nullptr) return ERROR_INVALID_HANDLE;
    // The disk takes absolute offsets, so the partition's start is added here; a volume or
    // snapshot handle below gets the offset unchanged.
    return disk->SubmitAsyncIo(Start() + offset, buffer, length, isWrite, callback, user);
  }
  AsyncIoOwner owner;
  owner.kind = AsyncIoOwnerKind::Partition;
  owner.name = name;
  return SubmitStorageAsyncIo(owner, handle, offset, buffer, length, isWrite, callback, user);
}

// Gives an unmounted volume a free drive letter and opens it again. A partition without a volume
// name has nothing to mount and counts as success.
DWORD CPartitionStorage::Mount() {
  if (volumeName[0] == 0) return ERROR_SUCCESS;
  if (volumeHandle == INVALID_HANDLE_VALUE) Open(0);
  if (volumeHandle != INVALID_HANDLE_VALUE && IsVolumeMounted()) return ERROR_SUCCESS;
  Close();
  WCHAR letter = 0;
  DWORD rc = MountVolumeAtFreeLetter(volumeName, &letter);
  if (rc != ERROR_SUCCESS) {
    Log(TRACE_WARNING, L"Could not mount volume for %s, rc: %u\n", volumeName, rc);
  } else {
    driveText[0] = letter;
    driveText[1] = L':';
    driveText[2] = 0;
    Log(TRACE_NOTICE, L"Mount volume on %s to %s\\\n", volumeName, driveText);
    mountedByUs = 1;
  }
  // Runs even when mounting failed, which is only logged: the result is that of the open, which
  // also renews useVolumeHandle.
  return Open(0);
}

DWORD CPartitionStorage::Dismount(int deleteMountPoint, int force) {
  // Once a snapshot device path is set, the live volume is left mounted, even if the snapshot
  // handle is closed.
  if (snapshotDevice[0] != 0) return ERROR_SUCCESS;
  if (volumeName[0] == 0) {
    useVolumeHandle = 0;
    return ERROR_SUCCESS;
  }
  // Without an open handle the volume is opened here, so a dismount asked
  // for before any read still reaches the volume.
  if (volumeHandle == INVALID_HANDLE_VALUE) {
    DWORD opened = Open(0);
    if (opened != ERROR_SUCCESS) return opened;
  }
  if (!IsVolumeMounted()) {
    useVolumeHandle = 0;
    return ERROR_SUCCESS;
  }
  // Pushes cached writes to the disk while the file system is still there to do it.
  FlushFileBuffers(volumeHandle);
  // The letter is removed before the first dismount attempt and is not put back if all attempts
  // fail.
  if (deleteMountPoint && (mountedByUs || driveText[0] != 0) && driveText[0] != 0) {
    std::wstring point = std::wstring(driveText) + L"\\";
    if (DeleteVolumeMountPointW(point.c_str())) {
      Log(TRACE_NOTICE, L"Mount point %s is deleted\n", point.c_str());
      driveText[0] = 0;
    } else {
      Log(TRACE_NOTICE, L"Failed to delete mount point %s, error: %u\n", point.c_str(), GetLastError());
    }
  }
  DWORD error = ERROR_SUCCESS;
  for (DWORD attempt = 0; attempt < kDismountAttempts; ++attempt) {
    if (attempt > 0) Sleep(100);
    BOOL lockedNow = VolumeControl(volumeHandle, FSCTL_LOCK_VOLUME, volumeOverlapped);
    if (!lockedNow) error = GetLastError();
    // Without force the volume is dismounted only under a lock, that is, when nobody else has
    // files open on it. With force the dismount goes ahead unlocked, and handles others hold on
    // the volume become invalid.
    if (!lockedNow && !force) continue;
    if (!VolumeControl(volumeHandle, FSCTL_DISMOUNT_VOLUME, volumeOverlapped)) {
      error = GetLastError();
      continue;
    }
    Log(TRACE_NOTICE, L"%s is dismounted\n", name);
    // From here on, transfers go to the disk at the partition's offset.
    useVolumeHandle = 0;
    // This lock is not recorded in the locked member, so it is released here and Close does not
    // dismount a second time.
    if (lockedNow) VolumeControl(volumeHandle, FSCTL_UNLOCK_VOLUME, volumeOverlapped);
    Close();
    return ERROR_SUCCESS;
  }
  Log(TRACE_NOTICE, L"%s could not be dismounted, rc: %u\n", name, error);
  return error;
}

DWORD CPartitionStorage::BuildWithoutDifference(CStorageBitmap* bitmap, int* sectorsPerBit) {
  return BuildUsedBitmap(bitmap, sectorsPerBit, 0);
}

DWORD CPartitionStorage::ApplySnapshotDifference(CStorageBitmap* bitmap, UINT64 clusterBytes) {
  // Asks through the live volume's handle, even while a snapshot is open for reading.
  return ApplyChangeBitmap(volumeHandle, name, bitmap, clusterBytes);
}

// Asks Windows whether it knows the file system, independently of the recognized member, which
// holds the class's own probe result. It works by volume name and needs no open handle.
int CPartitionStorage::HasRecognisedFileSystem() {
  if (volumeName[0] == 0) {
    Log(TRACE_WARNING, L"%s, no volume symblic link\n", shortName);
    return 0;
  }
  std::wstring root = std::wstring(volumeName) + L"\\";
  WCHAR system[PARTITION_PATH_CHARS] = {};
  if (GetVolumeInformationW(root.c_str(), nullptr, 0, nullptr, nullptr, nullptr, system, PARTITION_PATH_CHARS))
    return 1;
  DWORD error = GetLastError();
  if (error == ERROR_UNRECOGNIZED_VOLUME) {
    Log(TRACE_WARNING, L"%s, unknown file system\n", shortName);
  } else {
    Log(TRACE_ERROR, L"Could not get %s's file system name(%u)\n", shortName, error);
  }
  return 0;
}

DWORD CPartitionStorage::SetSnapshotDevice(const WCHAR* text, size_t capacity) {
  // Cleared first so that a refused path leaves no older device behind. The text must therefore
  // not point at snapshotDevice itself, which would be empty by the time it is checked.
  snapshotDevice[0] = 0;
  if (!IsSnapshotDevicePath(text, capacity)) {
    Log(TRACE_ERROR, L"%s, snapshot device refused\n", name);
    return ERROR_INVALID_PARAMETER;
  }
  CopyText(snapshotDevice, PARTITION_PATH_CHARS, text);
  return ERROR_SUCCESS;
}

DWORD CPartitionStorage::OpenSnapshotDevice(int overlapped) {
  // The field may have been filled without SetSnapshotDevice: check it again
  // before it reaches CreateFileW or the log.
  if (!IsSnapshotDevicePath(snapshotDevice, PARTITION_PATH_CHARS)) {
    Log(TRACE_ERROR, L"Could not open %s's snapshot device %s, rc: %u\n", name, L"",
        static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    return ERROR_INVALID_PARAMETER;
  }
  // A second open replaces the first rather than leaking it.
  if (snapshotHandle != INVALID_HANDLE_VALUE) CloseSnapshotDevice();
  HANDLE h = CreateFileW(snapshotDevice, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                         overlapped ? FILE_FLAG_OVERLAPPED : 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    DWORD error = GetLastError();
    Log(TRACE_ERROR, L"Could not open %s's snapshot device %s, rc: %u\n", name, snapshotDevice, error);
    // Never reports a failed open as success, even if the last error reads 0. Any earlier snapshot
    // is closed by now, so after a failure reads go to the live partition; a caller that needs the
    // frozen state must check the result.
    return error != ERROR_SUCCESS ? error : static_cast<DWORD>(ERROR_INVALID_HANDLE);
  }
  snapshotHandle = h;
  snapshotOverlapped = overlapped;
  Log(TRACE_NOTICE, L"%s's snapshot device %s opened, async: %u\n", name, snapshotDevice,
      static_cast<DWORD>(overlapped));
  return ERROR_SUCCESS;
}

// Returns 1 when nothing was open as well. The device path is kept, so OpenSnapshotDevice can open
// it again.
int CPartitionStorage::CloseSnapshotDevice() {
  if (snapshotHandle == INVALID_HANDLE_VALUE) return 1;
  BOOL closed = CloseHandle(snapshotHandle);
  // A handle whose close failed is of no further use: it is forgotten either
  // way, so no read goes to it and the destructor does not close it again.
  snapshotHandle = INVALID_HANDLE_VALUE;
  snapshotOverlapped = 0;
  if (!closed) {
    Log(TRACE_ERROR, L"Could not close %s's snapshot device %s, rc: %u\n", name, snapshotDevice, GetLastError());
    return 0;
  }
  Log(TRACE_NOTICE, L"%s's snapshot device %s closed\n", name, snapshotDevice);
  return 1;
}
