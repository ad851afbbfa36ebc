// The time-outs the system waits out. Product code reads them here; tests
// shorten them with SetSystemTimeoutsForTest instead of editing constants.
#pragma once

#include "platform/types.h"

struct SystemTimeouts {
  DWORD ioTransferMs = 30000;  // one disk or volume transfer
  DWORD poolStartMs = 36000;   // a worker pool's threads reporting in
  DWORD progressMs = 2000;     // progress reports of a running task
  DWORD bufferWaitMs = 2000;   // waiting for a free frame buffer
  DWORD snapshotRetryMs = 30000;  // between tries of making a snapshot set
};

const SystemTimeouts& GetSystemTimeouts();
// Replaces the settings for the rest of the process (or until called again).
void SetSystemTimeoutsForTest(const SystemTimeouts& timeouts);
// Puts the product values back.
void ResetSystemTimeoutsForTest();
