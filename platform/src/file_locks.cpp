// Whole-file locks and file identities behind handles. A lock is an flock
// on the handle's own descriptor, so it is seen by every process and by
// every other handle of this one, as a Windows lock is; a disk passes both
// calls on to its backing file.
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>

#include "platform/errors.h"
#include "platform/files.h"
#include "platform/src/disk_device.h"
#include "platform/src/host_file.h"
#include "platform/src/kernel_object.h"

namespace {

// Implements file locking and file identity for handles. Each API function checks its arguments,
// takes a counted reference to the file object, calls the matching method and turns the returned
// Win32 code into TRUE, or into FALSE with the last error set. The methods themselves only return
// codes. The FileObject versions refuse with ERROR_INVALID_FUNCTION, which is the answer of a kind
// of file that does not override them, while HostFile works on its descriptor and DiskDevice hands
// over to its backing file.
BOOL Fail(DWORD error) {
  SetLastError(error);
  return FALSE;
}

}  // namespace

DWORD FileObject::Lock(bool, bool) { return ERROR_INVALID_FUNCTION; }
DWORD FileObject::Unlock() { return ERROR_INVALID_FUNCTION; }
DWORD FileObject::QueryInformation(BY_HANDLE_FILE_INFORMATION&) { return ERROR_INVALID_FUNCTION; }

DWORD HostFile::Lock(bool exclusive, bool failImmediately) {
  // flock knows no byte ranges, so the lock covers the whole file. Without LOCK_NB the call blocks
  // until the lock is granted.
  const int how = (exclusive ? LOCK_EX : LOCK_SH) | (failImmediately ? LOCK_NB : 0);
  while (flock(fd_, how) != 0) {
    // A signal can interrupt a blocking wait without the lock being granted, so the call is made
    // again.
    if (errno == EINTR) continue;
    // EWOULDBLOCK means another open holds a conflicting lock and LOCK_NB was given; it becomes
    // the code Windows callers test for.
    return errno == EWOULDBLOCK ? ERROR_LOCK_VIOLATION : ErrnoToWin32(errno);
  }
  return ERROR_SUCCESS;
}

DWORD HostFile::Unlock() { return flock(fd_, LOCK_UN) == 0 ? ERROR_SUCCESS : ErrnoToWin32(errno); }

DWORD HostFile::QueryInformation(BY_HANDLE_FILE_INFORMATION& information) {
  struct stat st;
  if (fstat(fd_, &st) != 0) return ErrnoToWin32(errno);
  // Cleared first, so the fields not set below, the file times among them, read as 0.
  information = {};
  information.dwFileAttributes = S_ISDIR(st.st_mode) ? FILE_ATTRIBUTE_DIRECTORY
                                 : S_ISREG(st.st_mode) ? FILE_ATTRIBUTE_NORMAL
                                                       : FILE_ATTRIBUTE_DEVICE;
  // The device number in 32 bits, as a volume serial number is: folded, so
  // that the major number still counts.
  const auto device = static_cast<ULONGLONG>(st.st_dev);
  // For example, a device number of 0x100000802 gives 0x802 ^ 0x1 = 0x803, where plain truncation
  // would give 0x802.
  information.dwVolumeSerialNumber = static_cast<DWORD>(device ^ (device >> 32));
  const auto size = static_cast<ULONGLONG>(st.st_size);
  // A size of 5 GiB, 0x140000000, is stored as high 1 and low 0x40000000.
  information.nFileSizeHigh = static_cast<DWORD>(size >> 32);
  information.nFileSizeLow = static_cast<DWORD>(size);
  information.nNumberOfLinks = static_cast<DWORD>(st.st_nlink);
  const auto index = static_cast<ULONGLONG>(st.st_ino);
  // The inode number serves as the file index: two handles with equal index and volume serial
  // number can be taken for the same file, up to collisions of the folded serial.
  information.nFileIndexHigh = static_cast<DWORD>(index >> 32);
  information.nFileIndexLow = static_cast<DWORD>(index);
  return ERROR_SUCCESS;
}

DWORD DiskDevice::Lock(bool exclusive, bool failImmediately) { return backing_->Lock(exclusive, failImmediately); }
DWORD DiskDevice::Unlock() { return backing_->Unlock(); }
DWORD DiskDevice::QueryInformation(BY_HANDLE_FILE_INFORMATION& information) {
  return backing_->QueryInformation(information);
}

BOOL LockFileEx(HANDLE handle, DWORD flags, DWORD reserved, DWORD bytesLow, DWORD bytesHigh, LPOVERLAPPED overlapped) {
  // The range must not be empty, but it is not passed on, and neither is the offset in the record.
  if (reserved != 0 || overlapped == nullptr || (bytesLow == 0 && bytesHigh == 0)) return Fail(ERROR_INVALID_PARAMETER);
  KernelRef<FileObject> file = ReferenceHandleAs<FileObject>(handle, KernelObject::Kind::File);
  if (!file) return FALSE;
  // The reference in file keeps the object alive while a blocking lock waits, even if another
  // thread closes the handle meanwhile.
  const DWORD rc =
      file->Lock((flags & LOCKFILE_EXCLUSIVE_LOCK) != 0, (flags & LOCKFILE_FAIL_IMMEDIATELY) != 0);
  return rc == ERROR_SUCCESS ? TRUE : Fail(rc);
}

BOOL UnlockFileEx(HANDLE handle, DWORD reserved, DWORD bytesLow, DWORD bytesHigh, LPOVERLAPPED overlapped) {
  if (reserved != 0 || overlapped == nullptr || (bytesLow == 0 && bytesHigh == 0)) return Fail(ERROR_INVALID_PARAMETER);
  KernelRef<FileObject> file = ReferenceHandleAs<FileObject>(handle, KernelObject::Kind::File);
  if (!file) return FALSE;
  const DWORD rc = file->Unlock();
  return rc == ERROR_SUCCESS ? TRUE : Fail(rc);
}

BOOL GetFileInformationByHandle(HANDLE handle, LPBY_HANDLE_FILE_INFORMATION information) {
  // Checked before the handle is looked up, since the structure is passed on by reference.
  if (information == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  KernelRef<FileObject> file = ReferenceHandleAs<FileObject>(handle, KernelObject::Kind::File);
  if (!file) return FALSE;
  const DWORD rc = file->QueryInformation(*information);
  return rc == ERROR_SUCCESS ? TRUE : Fail(rc);
}
