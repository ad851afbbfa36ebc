// Portable: the boot manager's device, the same declaration on every build.
#pragma once

#include "platform/types.h"

// The step of the boot manager's lookup that a failure comes from, so that
// the caller can say which part of the store it could not reach.
enum BOOT_MANAGER_STEP : DWORD {
  BOOT_MANAGER_STEP_NONE = 0,
  BOOT_MANAGER_STEP_COM = 1,     // the thread's object services
  BOOT_MANAGER_STEP_STORE = 2,   // the connection and the store itself
  BOOT_MANAGER_STEP_OBJECT = 3,  // the boot manager's object in the store
  BOOT_MANAGER_STEP_DEVICE = 4,  // its application device and that device's path
};

// The NT device of the boot manager's volume ("\Device\HarddiskVolume3"):
// 0, 122 when the buffer is short, or the step's error (50 when the machine
// names no boot manager), with the step in *failedStep when one is asked
// for. The path is empty unless the result is 0.
DWORD QueryBootManagerDevicePath(LPWSTR path, DWORD capacity, DWORD* failedStep = nullptr);
