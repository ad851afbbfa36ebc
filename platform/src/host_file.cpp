// Files of this machine behind FileObject: pread/pwrite at offsets, with
// O_DIRECT for unbuffered handles where the file system takes it. Where it
// does not (tmpfs), the handle stays buffered and the alignment checks of
// the layer still apply.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "host_file.h"
#include "platform/strings.h"

HostFile::HostFile(int fd, std::string hostPath) : fd_(fd), hostPath_(std::move(hostPath)) {
  struct stat st;
  if (fstat(fd_, &st) == 0 && S_ISBLK(st.st_mode)) {
    int logical = 0;
    if (ioctl(fd_, BLKSSZGET, &logical) == 0 && logical > 0) sectorSize_ = static_cast<DWORD>(logical);
  }
}

HostFile::~HostFile() {
  if (fd_ >= 0) close(fd_);
  if (deleteOnClose_) unlink(hostPath_.c_str());
}

DWORD HostFile::FileType() const {
  struct stat st;
  if (fstat(fd_, &st) != 0) return FILE_TYPE_UNKNOWN;
  if (S_ISREG(st.st_mode) || S_ISBLK(st.st_mode) || S_ISDIR(st.st_mode)) return FILE_TYPE_DISK;
  if (S_ISCHR(st.st_mode)) return FILE_TYPE_CHAR;
  return FILE_TYPE_PIPE;
}

void HostFile::HoldAgainstDelete() {
  // Never waits: a delete that holds the lock this instant has its answer.
  flock(fd_, LOCK_SH | LOCK_NB);
}

DWORD DeleteHostFileUnlessHeld(const std::string& hostPath) {
  const int fd = open(hostPath.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    // Unreadable to us: nobody's hold can be seen, the unlink decides.
    return unlink(hostPath.c_str()) == 0 ? ERROR_SUCCESS : ErrnoToWin32(errno);
  }
  DWORD result = ERROR_SUCCESS;
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    result = errno == EWOULDBLOCK ? ERROR_SHARING_VIOLATION : ErrnoToWin32(errno);
  } else if (unlink(hostPath.c_str()) != 0) {
    result = ErrnoToWin32(errno);
  }
  close(fd);
  return result;
}

DWORD HostFile::ReadAt(ULONGLONG offset, void* buffer, DWORD length, DWORD& moved) {
  moved = 0;
  auto* bytes = static_cast<char*>(buffer);
  while (moved < length) {
    ssize_t n = pread(fd_, bytes + moved, length - moved, static_cast<off_t>(offset + moved));
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EINVAL && DropDirect()) continue;
      return ErrnoToWin32(errno);
    }
    if (n == 0) break;
    moved += static_cast<DWORD>(n);
  }
  return ERROR_SUCCESS;
}

DWORD HostFile::WriteAt(ULONGLONG offset, const void* buffer, DWORD length, DWORD& moved) {
  moved = 0;
  const auto* bytes = static_cast<const char*>(buffer);
  while (moved < length) {
    ssize_t n = pwrite(fd_, bytes + moved, length - moved, static_cast<off_t>(offset + moved));
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EINVAL && DropDirect()) continue;
      return ErrnoToWin32(errno);
    }
    if (n == 0) return ERROR_DISK_FULL;
    moved += static_cast<DWORD>(n);
  }
  return ERROR_SUCCESS;
}

DWORD HostFile::GetSize(ULONGLONG& size) {
  struct stat st;
  if (fstat(fd_, &st) != 0) return ErrnoToWin32(errno);
  if (S_ISBLK(st.st_mode)) {
    uint64_t bytes = 0;
    if (ioctl(fd_, BLKGETSIZE64, &bytes) != 0) return ErrnoToWin32(errno);
    size = bytes;
    return ERROR_SUCCESS;
  }
  size = static_cast<ULONGLONG>(st.st_size);
  return ERROR_SUCCESS;
}

DWORD HostFile::SetSize(ULONGLONG size) {
  if (size > static_cast<ULONGLONG>(INT64_MAX)) return ERROR_INVALID_PARAMETER;
  // A file that grows gets the space, as on Windows, not a hole: writes into
  // it then neither allocate nor move the end, so direct writes of several
  // threads no longer wait for one another on the file's lock. A file
  // system without the call grows the file sparse, as before.
  struct stat st;
  if (fstat(fd_, &st) == 0 && S_ISREG(st.st_mode) && size > static_cast<ULONGLONG>(st.st_size)) {
    if (fallocate(fd_, 0, st.st_size, static_cast<off_t>(size) - st.st_size) == 0) return ERROR_SUCCESS;
    if (errno != EOPNOTSUPP && errno != ENOSYS) return ErrnoToWin32(errno);
  }
  return ftruncate(fd_, static_cast<off_t>(size)) == 0 ? ERROR_SUCCESS : ErrnoToWin32(errno);
}

DWORD HostFile::Flush() { return fsync(fd_) == 0 ? ERROR_SUCCESS : ErrnoToWin32(errno); }

bool HostFile::DropDirect() {
  // The file system refused the direct transfer after our own checks
  // passed: its rules are stricter than the sector size, so go buffered.
  int fl = fcntl(fd_, F_GETFL);
  if (fl < 0 || (fl & O_DIRECT) == 0) return false;
  return fcntl(fd_, F_SETFL, fl & ~O_DIRECT) == 0;
}

FileObject* OpenHostFile(const std::string& hostPath, DWORD access, DWORD disposition, DWORD flags, DWORD& error) {
  error = ERROR_SUCCESS;
  int mode = O_CLOEXEC;
  bool reads = (access & (GENERIC_READ | GENERIC_ALL | FILE_READ_DATA)) != 0;
  bool writes = (access & (GENERIC_WRITE | GENERIC_ALL | FILE_WRITE_DATA)) != 0;
  mode |= writes ? (reads ? O_RDWR : O_WRONLY) : O_RDONLY;
  switch (disposition) {
    case CREATE_NEW: mode |= O_CREAT | O_EXCL; break;
    case CREATE_ALWAYS:
    case OPEN_ALWAYS: mode |= O_CREAT; break;
    case OPEN_EXISTING:
    case TRUNCATE_EXISTING: break;
    default:
      error = ERROR_INVALID_PARAMETER;
      return nullptr;
  }
  if ((mode & O_CREAT) && !writes) {
    // Windows creates files for readers too; the host needs write access to.
    mode = (mode & ~O_ACCMODE) | O_RDWR;
  }
  // A link opened as itself answers for itself: nothing is read through it.
  const bool linkItself = (flags & FILE_FLAG_OPEN_REPARSE_POINT) != 0 && !reads && !writes;
  if (linkItself && disposition == OPEN_EXISTING) mode = O_PATH | O_NOFOLLOW | O_CLOEXEC;
  struct stat before;
  bool existed = (linkItself ? lstat(hostPath.c_str(), &before) : stat(hostPath.c_str(), &before)) == 0;
  if (existed && S_ISDIR(before.st_mode) && !linkItself) {
    if ((flags & FILE_FLAG_BACKUP_SEMANTICS) == 0) {
      error = ERROR_ACCESS_DENIED;
      return nullptr;
    }
    mode = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
  }
  // What this program creates holds raw disk contents (images, boot record
  // copies, logs): private to the user, and never created through a link
  // that someone else planted at the path.
  if (mode & O_CREAT) mode |= O_NOFOLLOW;
  const mode_t created = 0600;
  // A pipe planted at the path would hold the open until a peer comes.
  mode |= O_NONBLOCK;
  int fd = -1;
  if (flags & FILE_FLAG_NO_BUFFERING) {
    fd = open(hostPath.c_str(), mode | O_DIRECT, created);
    if (fd < 0 && errno != EINVAL) {
      error = ErrnoToWin32(errno);
    }
  }
  if (fd < 0 && error == ERROR_SUCCESS) fd = open(hostPath.c_str(), mode, created);
  if (fd < 0) {
    if (error == ERROR_SUCCESS) {
      int err = errno;
      struct stat st;
      if (err == EEXIST) error = ERROR_FILE_EXISTS;
      else if (err == ENXIO && stat(hostPath.c_str(), &st) == 0 && S_ISFIFO(st.st_mode))
        error = ERROR_ACCESS_DENIED;  // a pipe without a reader: refused as any pipe is
      else if (err == ENOENT) {
        // A missing folder on the way is 3, a missing file 2.
        std::string parent = hostPath.substr(0, hostPath.find_last_of('/') == std::string::npos
                                                      ? 0 : hostPath.find_last_of('/'));
        error = hostPath.empty() || (!parent.empty() && stat(parent.c_str(), &st) != 0) ? ERROR_PATH_NOT_FOUND
                                                                                       : ERROR_FILE_NOT_FOUND;
      } else {
        error = ErrnoToWin32(err);
      }
    }
    return nullptr;
  }
  struct stat opened;
  if (fstat(fd, &opened) != 0 || S_ISFIFO(opened.st_mode) || S_ISSOCK(opened.st_mode)) {
    close(fd);
    error = ERROR_ACCESS_DENIED;
    return nullptr;
  }
  int fl = fcntl(fd, F_GETFL);
  if (fl >= 0) fcntl(fd, F_SETFL, (fl & ~O_NONBLOCK) | ((flags & FILE_FLAG_WRITE_THROUGH) ? O_DSYNC : 0));
  auto* file = new HostFile(fd, hostPath);
  file->SetDeleteOnClose((flags & FILE_FLAG_DELETE_ON_CLOSE) != 0);
  file->SetExisted(existed);
  struct stat st;
  if (fstat(fd, &st) == 0) file->shareKey = L"host:" + std::to_wstring(st.st_dev) + L":" + std::to_wstring(st.st_ino);
  return file;
}
