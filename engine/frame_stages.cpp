/*
 * Measures how long frames stay in each pipeline stage. Each request carries its current stage and
 * entry time; Enter charges the elapsed time to the stage being left, and Summary turns the shared
 * atomic sums into one line of text. Reset starts the measured period.
 */
#include "engine/frame_stages.h"

#include <chrono>
#include <cstdio>

#include "engine/frame_request.h"

namespace {

UINT64 NowNs() {
  return static_cast<UINT64>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

// Indexed by FrameStage, so the order must match the enum.
const wchar_t* const kStageNames[FRAME_STAGE_COUNT] = {
    L"free", L"read queued", L"reading", L"read, to the target", L"waiting for a coder",
    L"coding", L"waiting for its turn", L"writing",
};

}  // namespace

void CFrameStageClock::Reset() {
  for (auto& n : nanoseconds) n.store(0);
  for (auto& n : entries) n.store(0);
  started.store(NowNs());
}

void CFrameStageClock::Enter(FrameRequest* request, FrameStage stage) {
  if (request == nullptr || request->buffer == nullptr) return;
  const UINT64 now = NowNs();
  const DWORD from = request->stage;
  // A zero stageSince marks a request not timed yet: its first Enter only starts the timing.
  if (request->stageSince != 0 && from < FRAME_STAGE_COUNT && now > request->stageSince) {
    // Relaxed order is enough because the sums are independent counters that publish no other
    // data.
    nanoseconds[from].fetch_add(now - request->stageSince, std::memory_order_relaxed);
    entries[from].fetch_add(1, std::memory_order_relaxed);
  }
  request->stage = stage;
  request->stageSince = now;
}

std::wstring CFrameStageClock::Summary() {
  const UINT64 wall = NowNs() - started.load();
  std::wstring text = L"frames per stage over " + std::to_wstring(wall / 1000000) + L" ms:";
  for (DWORD s = FRAME_STAGE_READ_QUEUED; s < FRAME_STAGE_COUNT; ++s) {
    const UINT64 ns = nanoseconds[s].load();
    const UINT64 n = entries[s].load();
    if (n == 0) continue;
    wchar_t cell[128];
    // Summed frame time over elapsed time is the average number of frames in the stage: 4 frames
    // of 500 ms each within 1000 ms print 2.00 and 500.00 ms.
    std::swprintf(cell, sizeof cell / sizeof cell[0], L" %ls %.2f (%.2f ms each);", kStageNames[s],
                  wall != 0 ? static_cast<double>(ns) / static_cast<double>(wall) : 0.0,
                  static_cast<double>(ns) / static_cast<double>(n) / 1e6);
    text += cell;
  }
  return text;
}

CFrameStageClock& FrameStageClock() {
  static CFrameStageClock clock;
  return clock;
}
