// File-system and volume controls: the system's winioctl.h, the mount
// manager's records (mount_manager.h) and the program's own volume filter
// driver.
#pragma once

#include <cstddef>
#include <functional>

#include "platform/types.h"

#include "../../../include/platform/mount_manager.h"

static_assert(sizeof(NTFS_VOLUME_DATA_BUFFER) == 96);
static_assert(sizeof(RETRIEVAL_POINTERS_BUFFER) == 32);

constexpr DWORD IOCTL_HBFLT_GET_FILE_EXTENTS = 0x804F6108;
constexpr DWORD IOCTL_HBFLT_GET_META_FILES = 0x804F610C;
constexpr DWORD IOCTL_HBFLT_GET_VOLUME_BITMAP = 0x804F624C;
constexpr DWORD IOCTL_HBFLT_BACKUP_DONE = 0x804FA240;

using VolumeDriverResponder = std::function<DWORD(LPCWSTR volume, DWORD code, const void* in, DWORD inSize,
                                                  void* out, DWORD outSize, DWORD& returned)>;
void SetVolumeDriverResponderForTest(VolumeDriverResponder responder);
