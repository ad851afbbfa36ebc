/*
 * Drives a CSingleImageTask with made-up frames instead of real storage. The source produces
 * frames either one by one through ReadNextFrame or through queued requests that TopUp keeps in
 * flight, and the target notes the key of each frame it accepts. The config sets the number and
 * size of frames and where to fail, and the hook lets a test step in at fixed points. RunTask puts
 * source, target and displayer together, runs the task and collects the outcome before deleting
 * it. Counters are atomic and the key list is locked, so calls from several threads are all
 * recorded.
 */
#include "fakes.h"

#include <cstring>

#include "engine/current_task.h"
#include "storage/error_text.h"
#include "platform/errors.h"
#include "platform/threads.h"
#include "platform/timeouts.h"

// Process-wide until reset; time-outs not named here keep their defaults.
void UseShortTimeouts() {
  SystemTimeouts timeouts;
  timeouts.ioTransferMs = 3000;
  timeouts.poolStartMs = 3000;
  timeouts.progressMs = 10;
  timeouts.bufferWaitMs = 10;
  SetSystemTimeoutsForTest(timeouts);
}

FakeStorage::FakeStorage(const WCHAR* storageName, bool async) : CStorageBase(STORAGE_TYPE_DISK) {
  SetName(storageName);
  asyncCapable = async ? 1 : 0;
}

// Stays open for good. The flag is set under the lock so that a waiter cannot miss the signal
// between testing the flag and going to sleep.
void Latch::Open() {
  std::lock_guard<std::mutex> guard(lock);
  open = true;
  changed.notify_all();
}

void Latch::Wait() {
  std::unique_lock<std::mutex> guard(lock);
  changed.wait(guard, [this] { return open; });
}

bool Latch::IsOpen() {
  std::lock_guard<std::mutex> guard(lock);
  return open;
}

// --- source ----------------------------------------------------------------

namespace {
constexpr DWORD kInFlightLimit = 4;
// Distance between the keys of neighbouring frames, whatever their size; ProcessRequest divides by
// it to get the frame index back.
constexpr UINT64 kBlock = 0x100000;
}  // namespace

// The storage always allows asynchronous I/O, so the number of outstanding I/Os, 2 or 1, is what
// tells the two modes apart.
FakeSource::FakeSource(bool async, const FakeConfig& fakeConfig)
    : CStorageSource(new FakeStorage(L"FakeSource", true), async ? 2 : 1, 1), config(fakeConfig) {}

FakeSource::~FakeSource() = default;

DWORD FakeSource::ThreadCtxInit() {
  ctxInits.fetch_add(1);
  return config.ctxInitError;
}

void FakeSource::ThreadCtxUninit() { ctxUninits.fetch_add(1); }

UINT64 FakeSource::GetTotalSize() {
  return static_cast<UINT64>(config.frames) * config.bytesPerFrame;
}

void FakeSource::Stop() {
  stopCalls.fetch_add(1);
  CStorageSource::Stop();
}

// Frame 2 gets key 0x200000 and a buffer full of bytes of value 2; the byte pattern repeats after
// 256 frames. bytesPerFrame must not exceed the size of the frame's buffer.
void FakeSource::Fill(BASIC_FRAME_HEADER* frame, DWORD index) {
  frame->Key = index * kBlock;
  frame->Offset = frame->Key;
  frame->Length = config.bytesPerFrame;
  frame->ExtentCount = 1;
  frame->Extents[0] = BASIC_FRAME_EXTENT{0, 0, 0, config.bytesPerFrame, config.bytesPerFrame, 0};
  std::memset(frame->Buffer, static_cast<int>(index & 0xFF), config.bytesPerFrame);
}

DWORD FakeSource::ResetStream() {
  if (hook) hook(HookPoint::SourceReset, 0);
  if (config.resetError) return config.resetError;
  nextToRead = 0;
  if (IsAsynchronous() && !config.stall) TopUp();
  return 0;
}

// Keeps a few reads in flight, the way a disk source does.
void FakeSource::TopUp() {
  // TopUp is reached from ResetStream, GetNextFrame and CompleteRequest; the lock keeps two
  // callers from starting the same frame.
  std::lock_guard<std::mutex> guard(startLock);
  while (nextToStart < config.frames && inFlight < kInFlightLimit) {
    FrameRequest* request = GetFreeBuffer(0);
    // Having no free buffer is not an error: the next completion or GetNextFrame tries again.
    if (!request) return;
    request->key = nextToStart * kBlock;
    request->frame.Key = request->key;
    // The index moves on only after a successful post, so a refused frame is tried again and not
    // skipped.
    if (!QueueRequest(request)) {
      PutBuffer(request);
      return;
    }
    ++nextToStart;
    ++inFlight;
  }
}

DWORD FakeSource::ProcessRequest(BASIC_FRAME_HEADER* frame, FrameRequest* request) {
  DWORD index = request ? static_cast<DWORD>(request->key / kBlock) : 0;
  if (hook) hook(HookPoint::ReadFrame, index);
  if (index == config.failAtFrame) return config.failCode;
  Fill(frame, index);
  request->byteCount = config.bytesPerFrame;
  return 0;
}

void FakeSource::CompleteRequest(FrameRequest* request, DWORD rc) {
  {
    // Released before TopUp below, which takes the same non-recursive mutex and would otherwise
    // deadlock. Lowering the count first makes room for the next read.
    std::lock_guard<std::mutex> guard(startLock);
    --inFlight;
  }
  CStorageSource::CompleteRequest(request, rc);
  if (rc == 0) TopUp();
}

DWORD FakeSource::GetNextFrame(FrameRequest** request, DWORD waitMs) {
  if (config.stall) {
    // Uses up the whole wait, so the caller sees a source that makes no progress and reports no
    // error of its own.
    Sleep(waitMs);
    return ERROR_TIMEOUT;
  }
  // Checked before the end of data, so a failed read is reported as such.
  if (DWORD error = GetLastErrorCode()) return error;
  if (delivered.load() >= config.frames) return TASK_RESULT_END_OF_DATA;
  TopUp();
  FrameRequest* ready = PopReadyFrame(waitMs);
  if (!ready) {
    // A read may have failed during the wait; its code must win over the time-out.
    if (DWORD error = GetLastErrorCode()) return error;
    return ERROR_TIMEOUT;
  }
  delivered.fetch_add(1);
  *request = ready;
  return 0;
}

DWORD FakeSource::ReadNextFrame(BASIC_FRAME_HEADER* frame, DWORD* byteCount, UINT64* key) {
  if (nextToRead >= config.frames) return TASK_RESULT_END_OF_DATA;
  DWORD index = nextToRead++;
  if (hook) hook(HookPoint::ReadFrame, index);
  if (index == config.failAtFrame) {
    SetErrorText(errorText, false, L"Fake read of frame %u failed", index);
    return config.failCode;
  }
  Fill(frame, index);
  *byteCount = config.bytesPerFrame;
  *key = frame->Key;
  return 0;
}

// --- target ----------------------------------------------------------------

FakeTarget::FakeTarget(bool async, const FakeConfig& fakeConfig)
    : CStorageTarget(new FakeStorage(L"FakeTarget", true), async ? 2 : 1, 1), config(fakeConfig) {}

FakeTarget::~FakeTarget() = default;

DWORD FakeTarget::ThreadCtxInit() {
  ctxInits.fetch_add(1);
  return config.ctxInitError;
}

void FakeTarget::ThreadCtxUninit() { ctxUninits.fetch_add(1); }

DWORD FakeTarget::ResetStream() {
  if (hook) hook(HookPoint::TargetReset, 0);
  return config.resetError;
}

void FakeTarget::Stop() {
  stopCalls.fetch_add(1);
  CStorageTarget::Stop();
}

// As the real targets do: the result becomes visible only through the gate.
DWORD FakeTarget::Finalize() {
  finalizeCalls.fetch_add(1);
  if (hook) hook(HookPoint::Finalize, 0);
  // Once the gate refuses, nothing is counted as committed. finalizeError is returned only after
  // the commit, so it stands for a failure that comes too late to undo it.
  if (!TryCommit()) return TASK_RESULT_USER_ABORT;
  commits.fetch_add(1);
  if (hook) hook(HookPoint::Committed, 0);
  return config.finalizeError;
}

std::vector<UINT64> FakeTarget::WrittenKeys() {
  std::lock_guard<std::mutex> guard(keysLock);
  return keys;
}

DWORD FakeTarget::Consume(BASIC_FRAME_HEADER* frame) {
  // Counts arrivals, not keys: with failAtFrame 2 the third frame to arrive fails, whichever it
  // is, and its key is not recorded.
  DWORD index = seen.fetch_add(1);
  if (hook) hook(HookPoint::WriteFrame, index);
  if (index == config.failAtFrame) {
    SetErrorText(errorText, false, L"Fake write of frame %u failed", index);
    return config.failCode;
  }
  std::lock_guard<std::mutex> guard(keysLock);
  keys.push_back(frame->Key);
  return 0;
}

DWORD FakeTarget::QueueRequest(FrameRequest* request) {
  if (DWORD error = GetLastErrorCode()) return error;
  if (!PostRequest(request)) return ERROR_INVALID_HANDLE;
  return 0;
}

DWORD FakeTarget::WriteFrame(BASIC_FRAME_HEADER* frame, DWORD byteCount, UINT64 key) {
  DWORD rc = Consume(frame);
  // The synchronous path adds the bytes itself; ProcessRequest only sets byteCount, which
  // CompleteRequest adds. Doing both would count a frame twice.
  if (rc == 0) AddProcessedBytes(byteCount);
  return rc;
}

DWORD FakeTarget::ProcessRequest(BASIC_FRAME_HEADER* frame, FrameRequest* request) {
  DWORD rc = Consume(frame);
  if (rc == 0) request->byteCount = frame->Extents[0].SourceLength;
  return rc;
}

// --- the operation's use of a task -----------------------------------------

TaskOutcome RunTask(CStorageSource& source, CStorageTarget& target, FakeDisplayer& displayer,
                    const std::function<void(CSingleImageTask&)>& before,
                    const std::function<CSingleImageTask*()>& make) {
  TaskOutcome outcome;
  CSingleImageTask* task = make ? make() : new CSingleImageTask(&source, &target, &displayer);
  // Published before the start, so that a cancel sent from before or from a hook reaches this
  // task.
  PublishCurrentTask(task);
  if (before) before(*task);
  outcome.startResult = task->Start(nullptr);
  outcome.result = outcome.startResult;
  if (outcome.startResult == 0) outcome.result = task->WaitForResult();
  // The pool belongs to the task, so its counts have to be read before the delete.
  outcome.freeBuffers = task->GetPool().GetFreeCount();
  outcome.allocatedBuffers = task->GetPool().GetAllocatedCount();
  // Withdrawn first, so that a late cancel cannot reach a deleted task.
  ClearCurrentTask();
  delete task;
  displayer.Finish(outcome.result);
  return outcome;
}
