// The thread's last error and the one errno-to-Windows table of the layer.
#include "platform/errors.h"

#include <cerrno>

namespace {
// Keeps one error code per thread and translates errno values to Windows codes. Each thread reads
// and writes its own copy, so no lock is needed. ErrnoToWin32 only returns a code; the caller must
// pass it to SetLastError for it to be seen.
thread_local DWORD t_lastError = ERROR_SUCCESS;
}

DWORD GetLastError() { return t_lastError; }

void SetLastError(DWORD code) { t_lastError = code; }

DWORD ErrnoToWin32(int err) {
  switch (err) {
    case 0: return ERROR_SUCCESS;
    case ENOENT: return ERROR_FILE_NOT_FOUND;
    case ENOTDIR: return ERROR_PATH_NOT_FOUND;
    case EMFILE:
    case ENFILE: return ERROR_TOO_MANY_OPEN_FILES;
    case EACCES:
    case EPERM:
    case ELOOP: return ERROR_ACCESS_DENIED;  // a created file never goes through a link
    case EBADF: return ERROR_INVALID_HANDLE;
    case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    case EROFS: return ERROR_WRITE_PROTECT;
    case EBUSY: return ERROR_SHARING_VIOLATION;
    case EEXIST: return ERROR_ALREADY_EXISTS;
    case EINVAL: return ERROR_INVALID_PARAMETER;
    case ENOSPC:
    case EDQUOT: return ERROR_DISK_FULL;
    case EFBIG: return ERROR_DISK_FULL;
    case ENAMETOOLONG: return ERROR_FILENAME_EXCED_RANGE;
    case ENOTEMPTY: return ERROR_DIR_NOT_EMPTY;
    case ENOTSUP: return ERROR_NOT_SUPPORTED;
    case ETIMEDOUT: return ERROR_TIMEOUT;
    case ECANCELED: return ERROR_OPERATION_ABORTED;
    case ENXIO:
    case ENODEV: return ERROR_DEV_NOT_EXIST;
    case EIO:
    // An errno without a case of its own still becomes an error; only 0 gives ERROR_SUCCESS.
    default: return ERROR_IO_DEVICE;
  }
}
