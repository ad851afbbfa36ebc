/*
 * Holds a disk for a job through a one-byte lock on an open handle of the drive. Backups lock it
 * shared and can run side by side, while a write locks it exclusively and keeps out every other
 * holder. Take fails only on a conflict with such a lock; when the disk can't be opened or locked
 * at all, the job goes on without a hold.
 */
#include "storage/disk_job_hold.h"

#include "platform/errors.h"
#include "platform/files.h"
#include "platform/format.h"
#include "storage/trace_log.h"

namespace {
constexpr const WCHAR* kTag = L"ImageLib";
// Far past the end of any disk: a Windows lock bars transfers in its range.
constexpr DWORD kClaimOffsetHigh = 0x7FFFFFFFu;

// Locking and unlocking must name the same range, so both take it from here.
OVERLAPPED ClaimPlace() {
  OVERLAPPED place{};
  place.OffsetHigh = kClaimOffsetHigh;
  return place;
}
}  // namespace

DWORD CDiskJobHold::Take(DWORD diskNumber, bool write) {
  Release();
  taken = true;
  number = diskNumber;
  WCHAR path[64];
  FormatW(path, 64, L"\\\\.\\PhysicalDrive%u", diskNumber);
  HANDLE h = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    Trace(kTag, TRACE_WARNING, L"Could not open disk(%u) to hold it for the job, rc: %u\n", diskNumber, GetLastError());
    return ERROR_SUCCESS;
  }
  OVERLAPPED place = ClaimPlace();
  const DWORD flags = LOCKFILE_FAIL_IMMEDIATELY | (write ? LOCKFILE_EXCLUSIVE_LOCK : 0);
  if (!LockFileEx(h, flags, 0, 1, 0, &place)) {
    const DWORD error = GetLastError();
    CloseHandle(h);
    if (error == ERROR_LOCK_VIOLATION) {
      Trace(kTag, TRACE_WARNING, L"Disk %u is held by another job\n", diskNumber);
      return error;
    }
    Trace(kTag, TRACE_INFO, L"Disk %u takes no lock(%u): the job goes on without holding it\n", diskNumber, error);
    return ERROR_SUCCESS;
  }
  Trace(kTag, TRACE_INFO, L"Disk %u held for the job (%s)\n", diskNumber, write ? L"write" : L"backup");
  // Stored only once the lock is held, so Release can take a non-null handle as a lock to undo.
  handle = h;
  return ERROR_SUCCESS;
}

void CDiskJobHold::Release() {
  if (handle == nullptr) return;
  OVERLAPPED place = ClaimPlace();
  UnlockFileEx(handle, 0, 1, 0, &place);
  CloseHandle(handle);
  handle = nullptr;
}
