// System facts: the system's calls, and the boot manager's device.
#pragma once

#include "platform/types.h"

#include "../../../include/platform/boot_manager_device.h"

// Makes the boot manager's lookup answer with this device path once the
// thread's object services are up, in place of the store; null ends it.
void SetBootManagerDevicePathForTest(LPCWSTR path);
