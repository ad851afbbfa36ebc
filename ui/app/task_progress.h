// The figures of a running job as the progress dialog shows them: the
// engine's threads report amounts with the tick they came at, the main
// thread takes a consistent snapshot of what to show. Plain data under one
// lock, so a report never meets a half-read snapshot.
#pragma once

#include <mutex>

#include <wx/string.h>

#include "platform/types.h"

// An amount or a time the job cannot tell.
constexpr UINT64 TASK_FIGURE_UNKNOWN = ~0ull;

struct TaskProgressFigures {
  UINT64 total = 0;      // TASK_FIGURE_UNKNOWN when the job cannot tell
  UINT64 processed = 0;  // never above a known total
  UINT64 remaining = 0;  // TASK_FIGURE_UNKNOWN with an unknown total
  int gauge = 0;         // 0 to 100
  UINT64 elapsedSeconds = 0;
  // TASK_FIGURE_UNKNOWN until something was processed.
  UINT64 currentSpeed = TASK_FIGURE_UNKNOWN;
  UINT64 averageSpeed = TASK_FIGURE_UNKNOWN;
  UINT64 remainingSeconds = TASK_FIGURE_UNKNOWN;
};

class CTaskProgress {
 public:
  // The job's total; the clock starts now. `now` is a millisecond tick.
  void SetTotal(UINT64 total, DWORD now);
  // The bytes done so far, with the speeds since the start and since the
  // last report.
  void SetProgress(UINT64 processed, DWORD now);
  TaskProgressFigures Figures(DWORD now) const;

 private:
  mutable std::mutex m_Lock;
  UINT64 m_Total = 0;
  UINT64 m_Processed = 0;
  DWORD m_StartTick = 0;
  DWORD m_LastTick = 0;
  UINT64 m_CurrentSpeed = 0;
  UINT64 m_AverageSpeed = 0;
};

// "h:mm:ss" of a count of seconds; the translated "Unknown" for
// TASK_FIGURE_UNKNOWN.
wxString FormatTaskTime(UINT64 seconds);
