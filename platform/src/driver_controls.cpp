// The program's volume filter driver is not present on this machine: its
// controls answer 50 (not supported), as Windows does for a control that no
// driver on the volume knows, unless a test installed a responder.
#include <mutex>

#include "platform/fsctl.h"
#include "platform/src/volume_devices.h"

namespace {

std::mutex g_lock;
VolumeDriverResponder g_responder;

}  // namespace

void SetVolumeDriverResponderForTest(VolumeDriverResponder responder) {
  std::lock_guard<std::mutex> guard(g_lock);
  g_responder = std::move(responder);
}

bool IsVolumeDriverControl(DWORD code) {
  return code == IOCTL_HBFLT_GET_FILE_EXTENTS || code == IOCTL_HBFLT_GET_META_FILES ||
         code == IOCTL_HBFLT_GET_VOLUME_BITMAP || code == IOCTL_HBFLT_BACKUP_DONE;
}

DWORD VolumeDriverControl(const VolumeEntry& volume, DWORD code, const void* in, DWORD inSize, void* out,
                          DWORD outSize, DWORD& returned) {
  VolumeDriverResponder responder;
  {
    std::lock_guard<std::mutex> guard(g_lock);
    responder = g_responder;
  }
  returned = 0;
  if (!responder) return ERROR_NOT_SUPPORTED;
  return responder(volume.GuidPath().c_str(), code, in, inSize, out, outSize, returned);
}
