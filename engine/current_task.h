// The running job's task as the Cancel side sees it. Publishing, clearing and
// cancelling share one lock, so a Cancel never reaches a deleted task; a
// Cancel that comes before the task exists is kept and applied on publishing.
#pragma once

#include "platform/types.h"

class CImageTask;

// Forgets a Cancel of an earlier job. Called on the main thread, where Cancel
// comes from, before the job's runner thread starts: a Cancel may come as
// soon as that thread runs, and one reset from inside the thread could wipe
// it, so the job would run to its end.
void ResetCurrentTaskCancel();
// Publishes the job's new task; aborts it at once when a Cancel is waiting.
void PublishCurrentTask(CImageTask* task);
// Clears the published task; call before deleting it.
void ClearCurrentTask();
// Aborts the published task (true), or remembers the Cancel for the task that
// the running job publishes next (false).
bool CancelCurrentTask();
// Runs a job's task to its end as every operation does: published while it
// runs, so a Cancel reaches it, then cleared and deleted (the task is taken
// over). Returns Start's failure or the task's result.
DWORD RunPublishedTask(CImageTask* task, const WCHAR* abortEventName);
// Whether a Cancel is waiting for a task.
bool IsCurrentTaskCancelPending();
// Waits up to ms for a Cancel that has no task to reach; true when one is
// waiting (it stays so).
bool WaitForCurrentTaskCancel(DWORD ms);
// For work a job does before its task exists: true when a Cancel was waiting,
// which is then consumed, so it aborts nothing later.
bool TakeCurrentTaskCancel();

// Marks the calling thread as the running job's thread for the scope. Until
// the job's task exists a Cancel also ends the synchronous transfer that
// thread is stuck in (an image being opened, a disk being read for its
// layout): no task could reach it, and the job would never end. A scan of
// the disk's used blocks on that thread stops at its next read.
class CJobThreadScope {
 public:
  CJobThreadScope();
  ~CJobThreadScope();
  CJobThreadScope(const CJobThreadScope&) = delete;
  CJobThreadScope& operator=(const CJobThreadScope&) = delete;

 private:
  HANDLE thread = nullptr;
};
