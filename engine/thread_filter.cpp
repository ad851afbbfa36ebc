// Engine threads run inside the crash report's filter so the first fault of the
// process leaves a report that names the thread.
#include "engine/thread_base.h"
#include "storage/crash_report.h"

DWORD RunInsideThreadFilter(const WCHAR* threadName, DWORD (*body)(void*), void* context) {
  return RunWithCrashReport(threadName, body, context);
}
