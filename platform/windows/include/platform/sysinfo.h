// System facts: the system's calls, and the boot manager's device.
#pragma once

#include "platform/types.h"

// 0, 50 when it cannot be found, 122 when the buffer is short.
DWORD QueryBootManagerDevicePath(LPWSTR path, DWORD capacity);
