// Fake storages, sources, targets and a progress interface for the engine
// tests: synchronous or asynchronous, failing at a chosen frame, with hooks
// that let a test act (abort, block) at a chosen point.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "engine/image_task.h"
#include "engine/storage_source.h"
#include "engine/storage_target.h"
#include "engine/task_displayer.h"
#include "storage/storage_base.h"

// Test time-outs: short waits, so 30 push time-outs take well under a second.
void UseShortTimeouts();

class FakeStorage : public CStorageBase {
 public:
  FakeStorage(const WCHAR* storageName, bool async);
};

// A gate a test opens once: threads that reach it wait until then.
class Latch {
 public:
  void Open();
  void Wait();
  bool IsOpen();

 private:
  std::mutex lock;
  std::condition_variable changed;
  bool open = false;
};

// Points at which a test hook runs.
// Finalize runs before the target asks to commit, Committed after it was let.
enum class HookPoint { SourceReset, TargetReset, ReadFrame, WriteFrame, Finalize, Committed };

struct FakeConfig {
  DWORD frames = 8;            // frames the source yields
  DWORD bytesPerFrame = 4096;  // one extent of this many bytes per frame
  DWORD failAtFrame = ~0u;     // 0-based frame whose read or write fails
  DWORD failCode = 0;
  DWORD resetError = 0;        // ResetStream result
  DWORD finalizeError = 0;     // target Finalize result
  DWORD ctxInitError = 0;      // ThreadCtxInit result
  bool stall = false;          // async source: no frame ever becomes ready
};

using Hook = std::function<void(HookPoint point, DWORD frame)>;

class FakeSource : public CStorageSource {
 public:
  FakeSource(bool async, const FakeConfig& config);
  ~FakeSource() override;

  DWORD Init() override { return 0; }
  DWORD ThreadCtxInit() override;
  void ThreadCtxUninit() override;
  DWORD ResetStream() override;
  DWORD GetNextFrame(FrameRequest** request, DWORD waitMs) override;
  DWORD ReadNextFrame(BASIC_FRAME_HEADER* frame, DWORD* byteCount, UINT64* key) override;
  UINT64 GetTotalSize() override;
  UINT64 GetDataSize() override { return GetTotalSize(); }
  DWORD ProcessRequest(BASIC_FRAME_HEADER* frame, FrameRequest* request) override;
  void CompleteRequest(FrameRequest* request, DWORD rc) override;
  void Stop() override;

  Hook hook;
  std::atomic<int> stopCalls{0};
  std::atomic<int> ctxInits{0};
  std::atomic<int> ctxUninits{0};
  // A handle the fake stands for as its storage's: cancelled on abort.
  HANDLE ioHandle = INVALID_HANDLE_VALUE;

 protected:
  void CancelStorageIo() override { CancelHandleIo(ioHandle); }

 private:
  void TopUp();
  void Fill(BASIC_FRAME_HEADER* frame, DWORD index);

  FakeConfig config;
  std::mutex startLock;
  DWORD nextToStart = 0;
  DWORD inFlight = 0;
  DWORD nextToRead = 0;
  std::atomic<DWORD> delivered{0};
};

class FakeTarget : public CStorageTarget {
 public:
  FakeTarget(bool async, const FakeConfig& config);
  ~FakeTarget() override;

  DWORD ThreadCtxInit() override;
  void ThreadCtxUninit() override;
  DWORD ResetStream() override;
  DWORD QueueRequest(FrameRequest* request) override;
  DWORD WriteFrame(BASIC_FRAME_HEADER* frame, DWORD byteCount, UINT64 key) override;
  DWORD ProcessRequest(BASIC_FRAME_HEADER* frame, FrameRequest* request) override;
  DWORD Finalize() override;
  void Stop() override;

  std::vector<UINT64> WrittenKeys();
  // Frames the target took in to write, written or failed.
  DWORD Consumed() const { return seen.load(); }

  Hook hook;
  std::atomic<int> stopCalls{0};
  std::atomic<int> finalizeCalls{0};
  std::atomic<int> commits{0};
  std::atomic<int> ctxInits{0};
  std::atomic<int> ctxUninits{0};
  HANDLE ioHandle = INVALID_HANDLE_VALUE;  // as the source's

 protected:
  void CancelStorageIo() override { CancelHandleIo(ioHandle); }

 private:
  DWORD Consume(BASIC_FRAME_HEADER* frame);

  FakeConfig config;
  std::mutex keysLock;
  std::vector<UINT64> keys;
  std::atomic<DWORD> seen{0};
};

class FakeDisplayer : public CTaskDisplayer {
 public:
  void SetTotal(UINT64 total) override { totalBytes.store(total); }
  void SetProgress(const WCHAR* text, UINT64 processed) override {
    processedBytes.store(processed);
    progressCalls.fetch_add(1);
  }
  void Finish(DWORD result) override {
    finishResult.store(result);
    finishCalls.fetch_add(1);
  }
  std::atomic<int> progressCalls{0};
  std::atomic<int> finishCalls{0};
  std::atomic<DWORD> finishResult{0};
};

// What an image operation does with a task, with the pool checked before the
// task goes: 64 buffers must be home whatever happened.
struct TaskOutcome {
  DWORD startResult = 0;
  DWORD result = 0;
  DWORD freeBuffers = 0;
  DWORD allocatedBuffers = 0;
};

// make builds the task (so a test can use a subclass); before runs after
// publishing and before Start.
TaskOutcome RunTask(CStorageSource& source, CStorageTarget& target, FakeDisplayer& displayer,
                    const std::function<void(CSingleImageTask&)>& before = {},
                    const std::function<CSingleImageTask*()>& make = {});
