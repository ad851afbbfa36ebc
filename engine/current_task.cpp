#include "engine/current_task.h"

#include <mutex>

#include "engine/image_task.h"

namespace {
std::mutex g_CurrentTaskLock;
CImageTask* g_CurrentTask = nullptr;
bool g_CancelPending = false;
}  // namespace

void ResetCurrentTaskCancel() {
  std::lock_guard<std::mutex> guard(g_CurrentTaskLock);
  g_CancelPending = false;
}

void PublishCurrentTask(CImageTask* task) {
  std::lock_guard<std::mutex> guard(g_CurrentTaskLock);
  g_CurrentTask = task;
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
  return false;
}

bool IsCurrentTaskCancelPending() {
  std::lock_guard<std::mutex> guard(g_CurrentTaskLock);
  return g_CancelPending;
}

DWORD RunPublishedTask(CImageTask* task, const WCHAR* abortEventName) {
  PublishCurrentTask(task);
  DWORD result = task->Start(abortEventName);
  if (result == 0) {
    task->Wait();
    result = task->GetResult();
  }
  ClearCurrentTask();
  delete task;
  return result;
}
