// The exclusive claim on a host partition device that stands for a volume
// lock on this computer. A device the host mounts is refused: by its mount
// table (a FUSE mount need not hold the device exclusively) and by the kernel,
// which refuses O_EXCL on a block device that is mounted or held. Nothing of
// the host is ever unmounted.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>

#include "platform/errors.h"
#include "platform/src/host_volumes.h"

namespace {

bool MountedNow(const std::string& devicePath, const HostVolumeSources& sources) {
  struct stat st {};
  const bool block = stat(devicePath.c_str(), &st) == 0 && S_ISBLK(st.st_mode);
  for (const HostMount& m : ParseMountInfo(sources.mountInfo ? sources.mountInfo() : ReadHostMountInfo()))
    if ((block && m.major == major(st.st_rdev) && m.minor == minor(st.st_rdev)) || m.source == devicePath) return true;
  return false;
}

}  // namespace

DWORD HostClaimError(int err) { return err == EBUSY ? ERROR_ACCESS_DENIED : ErrnoToWin32(err); }

DWORD HostDeviceClaim::Claim(const std::string& devicePath) {
  if (fd_ >= 0) return ERROR_SUCCESS;
  HostVolumeSources sources = GetHostVolumeSources();
  if ((sources.inUse && sources.inUse(devicePath)) || MountedNow(devicePath, sources)) return HostClaimError(EBUSY);
  int fd = open(devicePath.c_str(), O_RDONLY | O_EXCL | O_CLOEXEC);
  if (fd < 0) return HostClaimError(errno);
  fd_ = fd;
  return ERROR_SUCCESS;
}

void HostDeviceClaim::Release() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}
