// CCheckedLock: a critical section that knows whether it was initialized, so
// the block caches can be torn down in any order without touching a dead lock.
#pragma once

#include "platform/sync.h"

class CCheckedLock {
 public:
  void Init();
  void Delete();
  void Enter();
  void Leave();
  bool IsInitialized() const { return initialized != 0; }

 private:
  int initialized = 0;
  CRITICAL_SECTION section{};
};
