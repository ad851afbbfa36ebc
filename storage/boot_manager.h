// Where the Windows Boot Manager lives: the NT device path of its partition,
// which the storage manager uses to mark that volume as a system volume.
#pragma once

#include <cstddef>

#include "platform/types.h"

// The boot manager's well-known object id in the boot configuration store.
constexpr const WCHAR* kBootManagerObjectId = L"{9dea862c-5cdd-4e70-acc1-f32b344d4795}";
// Room for the device path, terminator included.
constexpr size_t kBootManagerPathChars = 260;

// 0 (path empty when the store names no boot-manager device), 50 on systems
// before version 6, 111 for a path longer than 259 characters, or the error
// of setting up the object services or opening the store. path holds
// kBootManagerPathChars characters.
DWORD QueryBootManagerDevice(WCHAR* path);
// The lookup itself, once the system's object services are ready.
DWORD GetBootManagerDevicePath(WCHAR* path);
