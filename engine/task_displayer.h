// CTaskDisplayer: the progress interface of one job, implemented by the
// progress window. Engine threads report through it; its message text is
// written from several threads, so it is kept behind a lock.
#pragma once

#include <atomic>
#include <mutex>
#include <string>

#include "platform/types.h"

class CTaskDisplayer {
 public:
  CTaskDisplayer() = default;
  virtual ~CTaskDisplayer() = default;
  CTaskDisplayer(const CTaskDisplayer&) = delete;
  CTaskDisplayer& operator=(const CTaskDisplayer&) = delete;

  virtual void SetTotal(UINT64 total) = 0;
  virtual void SetProgress(const WCHAR* text, UINT64 processed) = 0;
  virtual void Finish(DWORD result) = 0;
  virtual void Reserved1() {}
  virtual void Reserved2() {}

  void SetMessageText(const WCHAR* text) {
    std::lock_guard<std::mutex> guard(textLock);
    messageText = text ? text : L"";
  }
  std::wstring GetMessageText() const {
    std::lock_guard<std::mutex> guard(textLock);
    return messageText;
  }
  UINT64 GetTotalBytes() const { return totalBytes.load(); }
  UINT64 GetProcessedBytes() const { return processedBytes.load(); }

 protected:
  std::atomic<UINT64> totalBytes{0};
  std::atomic<UINT64> processedBytes{0};

 private:
  mutable std::mutex textLock;
  std::wstring messageText;
};

// The running job's progress interface, set by the runner around one operation.
extern CTaskDisplayer* g_TaskDisplayer;
