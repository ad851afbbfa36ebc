// The exclusive claim on a host partition device that stands for a volume
// lock on this computer. The kernel refuses O_EXCL on a block device that is
// mounted or held, so the host's file systems stay untouched.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/errors.h"
#include "platform/src/host_volumes.h"

DWORD HostClaimError(int err) { return err == EBUSY ? ERROR_ACCESS_DENIED : ErrnoToWin32(err); }

DWORD HostDeviceClaim::Claim(const std::string& devicePath) {
  if (fd_ >= 0) return ERROR_SUCCESS;
  HostVolumeSources sources = GetHostVolumeSources();
  if (sources.inUse && sources.inUse(devicePath)) return HostClaimError(EBUSY);
  int fd = open(devicePath.c_str(), O_RDONLY | O_EXCL | O_CLOEXEC);
  if (fd < 0) return HostClaimError(errno);
  fd_ = fd;
  return ERROR_SUCCESS;
}

void HostDeviceClaim::Release() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}
