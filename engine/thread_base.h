// CThreadBase: base of every named engine thread. One object holds at most one
// thread; Run executes on it inside the crash-report filter, and its result is
// the thread's exit code.
#pragma once

#include <atomic>

#include "platform/types.h"

class CThreadBase {
 public:
  CThreadBase() = default;
  virtual ~CThreadBase();
  CThreadBase(const CThreadBase&) = delete;
  CThreadBase& operator=(const CThreadBase&) = delete;

  // 50 when a thread already exists; else 0 or the system's error.
  virtual DWORD Start(const WCHAR* threadName);
  virtual DWORD Run() = 0;
  // True at once without a thread; else true when the thread has ended.
  bool Wait();
  // As Wait, for at most ms: false when the thread still runs.
  bool WaitFor(DWORD ms);
  // Ends the synchronous transfer the thread is stuck in, if any; safe from
  // any thread while this object exists.
  void CancelSynchronousTransfer();
  // Exit code of an ended thread, or 259 while it runs (or when there is none).
  DWORD GetExitCode() const;
  const WCHAR* GetName() const { return name ? name : L""; }
  bool HasThread() const { return thread != INVALID_HANDLE_VALUE; }

 private:
  static DWORD ThreadEntry(void* self);

  WCHAR* name = nullptr;
  std::atomic<HANDLE> thread{INVALID_HANDLE_VALUE};  // read by cancels on other threads
};

// Runs body(context) inside the crash-report filter for the named thread.
DWORD RunInsideThreadFilter(const WCHAR* threadName, DWORD (*body)(void*), void* context);
