// I/O completion ports: a FIFO queue of completion packets. Overlapped
// transfers on an associated handle post their completion with the handle's
// key; closing the port wakes every waiter (FALSE, ERROR_ABANDONED_WAIT_0).
#pragma once

#include "platform/sync.h"
#include "platform/types.h"

// file INVALID_HANDLE_VALUE and port null: a new port. Otherwise associates
// file with port (existingPort, or a new one when null) under key.
HANDLE CreateIoCompletionPort(HANDLE file, HANDLE existingPort, ULONG_PTR key, DWORD concurrentThreads);
// A time-out gives FALSE, WAIT_TIMEOUT (258) and a null *overlapped; a failed
// transfer gives FALSE with its error and its record in *overlapped.
BOOL GetQueuedCompletionStatus(HANDLE port, LPDWORD bytesTransferred, PULONG_PTR key, LPOVERLAPPED* overlapped,
                               DWORD milliseconds);
BOOL PostQueuedCompletionStatus(HANDLE port, DWORD bytesTransferred, ULONG_PTR key, LPOVERLAPPED overlapped);
