// The scripted device as a file object of the layer: reads give nothing,
// controls go to the test's responder.
#include "scripted_device.h"

#include "platform/errors.h"
#include "platform/files.h"
#include "platform/src/kernel_object.h"

namespace {

// Connects a device path to a function supplied by the test. The constructor registers an opener
// and then opens the path through it, and controls on the resulting file object are passed to the
// responder. The file object keeps a pointer to the responder member, not a copy, so a replacement
// takes effect at the next control and the ScriptedDevice must outlive its open files.
class ScriptedFile : public FileObject {
 public:
  explicit ScriptedFile(ControlResponder* responder) : responder_(responder) {}
  DWORD ReadAt(ULONGLONG, void*, DWORD, DWORD& moved) override {
    moved = 0;
    return ERROR_SUCCESS;
  }
  DWORD DeviceControl(DWORD code, const void* in, DWORD inSize, void* out, DWORD outSize, DWORD& returned) override {
    returned = 0;
    if (!*responder_) return ERROR_NOT_SUPPORTED;
    return (*responder_)(code, static_cast<const BYTE*>(in), inSize, static_cast<BYTE*>(out), outSize, returned);
  }

 private:
  ControlResponder* responder_;
};

}  // namespace

ScriptedDevice::ScriptedDevice(const std::wstring& path) {
  opener_ = RegisterDeviceOpener([this, path](const std::wstring& asked, DWORD, DWORD, DWORD, DWORD,
                                              DWORD&) -> FileObject* {
    return asked == path ? new ScriptedFile(&responder) : nullptr;
  });
  handle_ = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                        nullptr);
}

ScriptedDevice::~ScriptedDevice() {
  // The handle goes first, then the opener, whose lambda holds this object's address.
  if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
  UnregisterDeviceOpener(opener_);
}
