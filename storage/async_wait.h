// Waiting for one overlapped transfer on the submitting thread: sleep
// alertably until its completion has run, within one time budget for the
// whole wait; when the budget runs out, cancel and await the completion so
// the caller's record is never written after the wait returns.
#pragma once

#include "platform/types.h"
#include "storage/async_io.h"

// Filled by AsyncIoWaitCallback; error stays 997 until the completion ran.
struct AsyncIoWaitRecord {
  DWORD error = 997;
  DWORD bytes = 0;
  volatile int done = 0;
};

// An AsyncIoCallback whose user value is an AsyncIoWaitRecord.
void AsyncIoWaitCallback(DWORD error, DWORD bytesTransferred, void* user);

enum class AsyncWaitOutcome : int { Completed, TimedOut, GaveUp };

// Waits for record->done at most budgetMs in all (other completions and
// wake-ups on this thread do not extend it), and, when `giveUp` is given,
// until it answers true for a transfer still unanswered (asked a few times
// a second). On time-out or give-up
// the thread's transfers on file are cancelled (a failed CancelIo leaves its
// code in *cancelError, else 0) and the completion is awaited before
// returning.
AsyncWaitOutcome WaitForAsyncIo(HANDLE file, AsyncIoWaitRecord* record, DWORD budgetMs, DWORD* cancelError,
                                bool (*giveUp)() = nullptr);

// Read, Write and WriteAt of disks and volumes opened for overlapped I/O: one
// request with the owner's logging, then the bounded wait with the system's
// transfer time-out. Result: the submit error, the completion's error, 1460
// when the transfer did not finish in time, or 995 for a read the job no
// longer wants (scan_stop.h); *bytesDone gets the bytes moved.
DWORD TransferAndWait(const AsyncIoOwner& owner, HANDLE file, UINT64 offset, void* buffer, DWORD length, int isWrite,
                      DWORD* bytesDone);
