// DeviceIoControlEx: an I/O control that is either the plain call or, on a
// handle opened for overlapped I/O, issued with its own event and waited for.
// Blocks its caller until the control has finished either way.
#pragma once

#include "platform/types.h"

// Nonzero on success. The thread's last error is 0 on success and the
// control's error otherwise.
BOOL DeviceIoControlEx(HANDLE device, DWORD code, LPVOID in, DWORD inSize, LPVOID out, DWORD outSize,
                       LPDWORD bytesReturned, int overlapped);
// The same with the wait for an overlapped control bounded by budgetMs
// (INFINITE: unbounded): one still running then is cancelled and awaited,
// and fails with 1460 unless it finished after all. A cancel from elsewhere
// ends the wait with the control's 995.
BOOL DeviceIoControlWithin(HANDLE device, DWORD code, LPVOID in, DWORD inSize, LPVOID out, DWORD outSize,
                           LPDWORD bytesReturned, int overlapped, DWORD budgetMs);
