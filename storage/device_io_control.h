// DeviceIoControlEx: an I/O control that is either the plain call or, on a
// handle opened for overlapped I/O, issued with its own event and waited for
// no longer than one transfer: a disk that stops answering fails it instead
// of holding its caller for ever.
#pragma once

#include "platform/types.h"

// Nonzero on success. The thread's last error is 0 on success and the
// control's error otherwise (1460 for an overlapped one that was not answered
// within the system's transfer time-out, and was cancelled).
BOOL DeviceIoControlEx(HANDLE device, DWORD code, LPVOID in, DWORD inSize, LPVOID out, DWORD outSize,
                       LPDWORD bytesReturned, int overlapped);

// How a bounded control may end before its budget: only by its answer or
// also by a stop of the calling thread's job (scan_stop.h), which a Cancel
// that no task takes reaches.
enum class ControlStop : int { AtTimeOut, AtTimeOutOrJobStop };

// A control whose request the disk may never answer: on a handle opened for
// overlapped I/O it waits no longer than one transfer (the system's
// time-out), then is cancelled and fails with 1460; with AtTimeOutOrJobStop
// the job's stop ends it too, with 995, as a cancel of the handle's
// transfers from elsewhere does. A control that finished in the meantime did
// its work.
BOOL DeviceIoControlBounded(HANDLE device, DWORD code, LPVOID in, DWORD inSize, LPVOID out, DWORD outSize,
                            LPDWORD bytesReturned, int overlapped, ControlStop stop = ControlStop::AtTimeOut);

// One write on a handle opened for overlapped I/O, bounded as a control is:
// 0, the write's error, 1460 when the disk did not answer in time, or 995
// when the job's stop ended it (with AtTimeOutOrJobStop).
DWORD WriteBounded(HANDLE device, UINT64 offset, const void* buffer, DWORD bytes, ControlStop stop);
// One read, bounded the same way; a short read fails with 30.
DWORD ReadBounded(HANDLE device, UINT64 offset, void* buffer, DWORD bytes, ControlStop stop);
