// The one record of the system's time-outs.
#include "platform/timeouts.h"

namespace {
SystemTimeouts g_timeouts;
}

const SystemTimeouts& GetSystemTimeouts() { return g_timeouts; }

void SetSystemTimeoutsForTest(const SystemTimeouts& timeouts) { g_timeouts = timeouts; }

void ResetSystemTimeoutsForTest() { g_timeouts = SystemTimeouts{}; }
