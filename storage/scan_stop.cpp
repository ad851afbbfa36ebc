/*
 * Tells the calling thread whether its work should stop by asking one check function installed for
 * the whole process. Scope objects raise and lower per-thread counters, and these decide whether
 * the two narrower questions reach the check at all; JobStopRequested asks it regardless.
 */
#include "storage/scan_stop.h"

#include <atomic>

namespace {
std::atomic<ScanStopCheck> g_Check{nullptr};
// A depth rather than a flag: when an inner scope ends, the count drops from 2 to 1 and the outer
// scope still holds.
thread_local int t_Scanning = 0;
thread_local int t_Stoppable = 0;
}  // namespace

void SetScanStopCheck(ScanStopCheck check) { g_Check.store(check); }

CUsedDataScanScope::CUsedDataScanScope() { ++t_Scanning; }

CUsedDataScanScope::~CUsedDataScanScope() { --t_Scanning; }

bool ScanStopRequested() {
  if (t_Scanning == 0) return false;
  // Loaded once, so the pointer tested against null is the one called, even if another thread
  // replaces the check in between.
  const ScanStopCheck check = g_Check.load();
  return check != nullptr && check();
}

CStoppableReadsScope::CStoppableReadsScope() { ++t_Stoppable; }

CStoppableReadsScope::~CStoppableReadsScope() { --t_Stoppable; }

bool ReadStopRequested() {
  if (t_Scanning == 0 && t_Stoppable == 0) return false;
  return JobStopRequested();
}

bool JobStopRequested() {
  const ScanStopCheck check = g_Check.load();
  return check != nullptr && check();
}
