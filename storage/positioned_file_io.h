// PositionedFileIo: one read or write of a file or device at a byte offset,
// either synchronous (file position, then the transfer) or overlapped with a
// bounded alertable wait. A short transfer is not an error: *bytesDone says
// how many bytes moved.
#pragma once

#include "platform/types.h"

// Result 0 or a platform error code. An overlapped transfer that does not
// finish within the system's transfer time-out is cancelled and awaited and
// gives 997, as does a completion that reports 1460.
DWORD PositionedFileIo(HANDLE file, UINT64 offset, void* buffer, DWORD length, int isWrite, DWORD* bytesDone,
                       int overlapped);
