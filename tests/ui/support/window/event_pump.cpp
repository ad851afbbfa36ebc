#include "ui/support/window/event_pump.h"

#include <thread>

#include <wx/app.h>
#include <wx/evtloop.h>

namespace uitest {
namespace {

using Clock = std::chrono::steady_clock;

// One pass: every native event waiting, then queued events and one idle round.
void PumpOnce() {
  if (wxEventLoopBase* loop = wxEventLoopBase::GetActive()) {
    loop->YieldFor(wxEVT_CATEGORY_ALL);
  } else if (wxTheApp != nullptr) {
    wxTheApp->ProcessPendingEvents();
    wxTheApp->ProcessIdle();
  }
}

bool SomethingWaiting() {
  wxEventLoopBase* loop = wxEventLoopBase::GetActive();
  return (loop != nullptr && loop->Pending()) || (wxTheApp != nullptr && wxTheApp->HasPendingEvents());
}

}  // namespace

void PumpUntilIdle(std::chrono::milliseconds limit) {
  // Quiet for a few rounds 5 ms apart: the answer to a request sent to the X
  // server (a map, an expose, a synthetic click) needs a round trip.
  const auto deadline = Clock::now() + limit;
  int quietRounds = 0;
  while (quietRounds < 4 && Clock::now() < deadline) {
    PumpOnce();
    if (SomethingWaiting()) {
      quietRounds = 0;
      continue;
    }
    ++quietRounds;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

bool PumpUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() >= deadline) return false;
    PumpOnce();
    if (!SomethingWaiting()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

void PumpFor(std::chrono::milliseconds time) {
  const auto deadline = Clock::now() + time;
  while (Clock::now() < deadline) {
    PumpOnce();
    if (!SomethingWaiting()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

}  // namespace uitest
