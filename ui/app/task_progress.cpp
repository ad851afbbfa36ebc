/*
 * Turns reports of bytes done into the percentages, speeds and times a dialog shows. SetTotal has
 * to come first for each job, since it clears the counters and sets the start tick that the
 * average speed is measured from. SetProgress then stores both speeds, and Figures derives the
 * rest whenever it is asked. All three hold m_Lock for their whole body.
 */
#include "ui/app/task_progress.h"

#include <wx/intl.h>

namespace {

// Bytes a second over `ms` milliseconds, without overflowing for any amount.
UINT64 Rate(UINT64 bytes, DWORD ms) {
  // 3000 bytes in 500 ms give 6000. `ms` must not be 0, which is why SetProgress tests each tick
  // difference before it calls.
  return static_cast<UINT64>(static_cast<unsigned __int128>(bytes) * 1000 / ms);
}

}  // namespace

void CTaskProgress::SetTotal(UINT64 total, DWORD now) {
  std::lock_guard<std::mutex> guard(m_Lock);
  m_Total = total;
  m_Processed = 0;
  m_StartTick = m_LastTick = now;
  m_CurrentSpeed = m_AverageSpeed = 0;
}

void CTaskProgress::SetProgress(UINT64 processed, DWORD now) {
  std::lock_guard<std::mutex> guard(m_Lock);
  if (processed != 0) {
    // Tick differences in 32 bits stay right across the counter's wrap.
    const DWORD sinceStart = now - m_StartTick;
    const DWORD sinceLast = now - m_LastTick;
    if (sinceStart != 0) m_AverageSpeed = Rate(processed, sinceStart);
    // A count below the last one gives speed 0, as the unsigned difference would wrap to a huge
    // number.
    if (sinceLast != 0) m_CurrentSpeed = processed >= m_Processed ? Rate(processed - m_Processed, sinceLast) : 0;
  }
  m_Processed = processed;
  m_LastTick = now;
}

TaskProgressFigures CTaskProgress::Figures(DWORD now) const {
  std::lock_guard<std::mutex> guard(m_Lock);
  TaskProgressFigures f;
  const bool totalKnown = m_Total != TASK_FIGURE_UNKNOWN;
  f.total = m_Total;
  // Capped so that the subtraction below cannot wrap: 120 done of 100 shows as 100, with 0
  // remaining and the gauge at 100.
  f.processed = totalKnown && m_Processed > m_Total ? m_Total : m_Processed;
  f.remaining = totalKnown ? m_Total - f.processed : TASK_FIGURE_UNKNOWN;
  if (totalKnown && m_Total != 0)
    f.gauge = static_cast<int>(static_cast<unsigned __int128>(f.processed) * 100 / m_Total);
  f.elapsedSeconds = (now - m_StartTick) / 1000;
  if (m_Processed != 0) {
    f.currentSpeed = m_CurrentSpeed;
    f.averageSpeed = m_AverageSpeed;
    // An average of 0 would divide by zero, so the remaining time stays unknown then.
    if (totalKnown && m_AverageSpeed != 0 && m_AverageSpeed != TASK_FIGURE_UNKNOWN)
      f.remainingSeconds = f.remaining / m_AverageSpeed;
  }
  return f;
}

wxString FormatTaskTime(UINT64 seconds) {
  if (seconds == TASK_FIGURE_UNKNOWN) return _("Unknown");
  return wxString::Format("%llu:%02u:%02u", static_cast<unsigned long long>(seconds / 3600),
                          static_cast<unsigned>(seconds / 60 % 60), static_cast<unsigned>(seconds % 60));
}
