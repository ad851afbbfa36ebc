// CCheckedLock: logs misuse instead of touching an uninitialized section.
#include "image/checked_lock.h"

#include "storage/trace_log.h"

namespace {
// Wraps a critical section with a flag that Init sets and Delete clears. Enter and Leave reach the
// section only while the flag is set; otherwise they log an error and return without locking. The
// flag is a plain int, so Init must finish before other threads use the lock.
constexpr const WCHAR* kTag = L"ImageBase";
}

void CCheckedLock::Init() {
  if (InitializeCriticalSectionAndSpinCount(&section, 1024)) {
    initialized = 1;
    Trace(kTag, TRACE_NOTICE, L"Critical section initialized successfully\n");
  } else {
    Trace(kTag, TRACE_ERROR, L"Could not initialize critical section(%u)\n", GetLastError());
    initialized = 0;
  }
}

void CCheckedLock::Delete() {
  // A second Delete finds the flag cleared and only logs.
  if (initialized) {
    DeleteCriticalSection(&section);
    initialized = 0;
    Trace(kTag, TRACE_NOTICE, L"Critical section deleted successfully\n");
  } else {
    Trace(kTag, TRACE_ERROR, L"Delete critical section, it is not initialized or already deleted\n");
  }
}

void CCheckedLock::Enter() {
  if (initialized)
    EnterCriticalSection(&section);
  else
    Trace(kTag, TRACE_ERROR, L"EnterCriticalSection, but it is not initialized\n");
}

void CCheckedLock::Leave() {
  if (initialized)
    LeaveCriticalSection(&section);
  else
    Trace(kTag, TRACE_ERROR, L"LeaveCriticalSection, but it is not initialized\n");
}
