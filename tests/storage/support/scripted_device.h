// ScriptedDevice: a device of the test's own, reached by a path such as
// "\\.\FakeVolume", whose I/O controls a function of the test answers. It is
// open as a handle for the code under test while the object lives.
#pragma once

#include <functional>
#include <string>

#include "platform/types.h"

using ControlResponder =
    std::function<DWORD(DWORD code, const BYTE* in, DWORD inSize, BYTE* out, DWORD outSize, DWORD& returned)>;

class ScriptedDevice {
 public:
  explicit ScriptedDevice(const std::wstring& path);
  ~ScriptedDevice();
  ScriptedDevice(const ScriptedDevice&) = delete;
  ScriptedDevice& operator=(const ScriptedDevice&) = delete;

  HANDLE handle() const { return handle_; }

  // Answers every control; 50 (not supported) while empty. May be replaced
  // while the device is open.
  ControlResponder responder;

 private:
  int opener_ = 0;
  HANDLE handle_ = INVALID_HANDLE_VALUE;
};
