#include "engine/current_task.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "engine/image_task.h"
#include "platform/files.h"
#include "platform/sync.h"
#include "platform/threads.h"
#include "storage/scan_stop.h"

namespace {
std::mutex g_CurrentTaskLock;
CImageTask* g_CurrentTask = nullptr;
bool g_CancelPending = false;
std::condition_variable g_CancelArrived;
HANDLE g_JobThread = nullptr;  // while no task of the job has been published
DWORD g_JobThreadId = 0;

// A scan of used blocks runs on the job's thread before its task exists: a
// Cancel waiting for that task stops the scan at its next read.
bool JobStoppedBeforeItsTask() {
  std::lock_guard<std::mutex> guard(g_CurrentTaskLock);
  return g_CancelPending && g_JobThread != nullptr && g_JobThreadId == GetCurrentThreadId();
}
}  // namespace

CJobThreadScope::CJobThreadScope() {
  HANDLE self = nullptr;
  if (!DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &self, 0, FALSE,
                       DUPLICATE_SAME_ACCESS))
    return;
  thread = self;
  SetScanStopCheck(JobStoppedBeforeItsTask);
  std::lock_guard<std::mutex> guard(g_CurrentTaskLock);
  g_JobThread = thread;
  g_JobThreadId = GetCurrentThreadId();
}

CJobThreadScope::~CJobThreadScope() {
  if (thread == nullptr) return;
  {
    std::lock_guard<std::mutex> guard(g_CurrentTaskLock);
    if (g_JobThread == thread) {
      g_JobThread = nullptr;
      g_JobThreadId = 0;
    }
  }
  CloseHandle(thread);
}

void ResetCurrentTaskCancel() {
  std::lock_guard<std::mutex> guard(g_CurrentTaskLock);
  g_CancelPending = false;
}

void PublishCurrentTask(CImageTask* task) {
  std::lock_guard<std::mutex> guard(g_CurrentTaskLock);
  g_CurrentTask = task;
  // From now on the task answers a Cancel; the job's own work before and
  // after it is not cancelled.
  if (task) g_JobThread = nullptr;
  if (task && g_CancelPending) {
    g_CancelPending = false;
    task->Abort();
  }
}

void ClearCurrentTask() {
  std::lock_guard<std::mutex> guard(g_CurrentTaskLock);
  g_CurrentTask = nullptr;
}

bool CancelCurrentTask() {
  std::lock_guard<std::mutex> guard(g_CurrentTaskLock);
  if (g_CurrentTask) {
    g_CurrentTask->Abort();
    return true;
  }
  g_CancelPending = true;
  g_CancelArrived.notify_all();
  if (g_JobThread) CancelSynchronousIo(g_JobThread);
  return false;
}

bool IsCurrentTaskCancelPending() {
  std::lock_guard<std::mutex> guard(g_CurrentTaskLock);
  return g_CancelPending;
}

bool WaitForCurrentTaskCancel(DWORD ms) {
  std::unique_lock<std::mutex> hold(g_CurrentTaskLock);
  return g_CancelArrived.wait_for(hold, std::chrono::milliseconds(ms), [] { return g_CancelPending; });
}

bool TakeCurrentTaskCancel() {
  std::lock_guard<std::mutex> guard(g_CurrentTaskLock);
  const bool was = g_CancelPending;
  g_CancelPending = false;
  return was;
}

DWORD RunPublishedTask(CImageTask* task, const WCHAR* abortEventName) {
  PublishCurrentTask(task);
  DWORD result = task->Start(abortEventName);
  if (result == 0) result = task->WaitForResult();
  ClearCurrentTask();
  delete task;
  return result;
}
