#include "engine/current_task.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "engine/image_task.h"

namespace {
std::mutex g_CurrentTaskLock;
CImageTask* g_CurrentTask = nullptr;
bool g_CancelPending = false;
std::condition_variable g_CancelArrived;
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
  g_CancelArrived.notify_all();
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
  if (result == 0) {
    task->Wait();
    result = task->GetResult();
  }
  ClearCurrentTask();
  delete task;
  return result;
}
