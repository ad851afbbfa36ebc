// Runs the toolkit's events from a test, as the main loop would between two
// things a user does: window messages, events queued with QueueEvent or
// CallAfter, idle handlers and delayed window deletions.
#pragma once

#include <chrono>
#include <functional>

namespace uitest {

// Until nothing has been waiting for a while (the X server answers late), or
// `limit` passed.
void PumpUntilIdle(std::chrono::milliseconds limit = std::chrono::seconds(5));
// Until `done()` holds; false when `limit` passed first.
bool PumpUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(10));
// For `time`, whatever happens.
void PumpFor(std::chrono::milliseconds time);

}  // namespace uitest
