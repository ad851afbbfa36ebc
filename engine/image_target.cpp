// The full-image target: creating the file, the per-thread codec contexts,
// direct and queued frame writes, and the flush that completes the file.
#include "engine/image_target.h"

#include <chrono>
#include <cstring>

#include "engine/frame_stages.h"
#include "engine/task_result.h"
#include "image/codec_table.h"
#include "platform/errors.h"
#include "platform/memory.h"
#include "storage/error_text.h"
#include "storage/trace_log.h"

namespace {

// Writes of compressed frames in flight at once.
constexpr DWORD kPlacedWriters = 4;

template <class... A>
void Log(int level, const WCHAR* format, const A&... args) {
  Trace(L"ImageLib", level, format, args...);
}


}  // namespace

CImageStorageTarget::CImageStorageTarget(CBasicImage* target, DWORD maxOutstandingIos, CImpersonation* user)
    : CStorageTarget(target, maxOutstandingIos, 0), image(target), impersonation(user) {}

DWORD CImageStorageTarget::Configure(const HBX_IMAGE_CREATE_PARAMS* params) {
  if (image == nullptr || params == nullptr) return ERROR_INVALID_PARAMETER;
  compressionType = params->compressionId;
  // An unknown cipher gives a plain image: the image is told so too, rather
  // than refusing a cipher this target will never use.
  HBX_IMAGE_CREATE_PARAMS create = *params;
  if (params->encryptAlgorithm == 1) {
    std::memcpy(key, params->key, std::min(sizeof(key), sizeof(params->key)));
    encryptAlgorithm = 1;
  } else if (params->encryptAlgorithm != 0) {
    Log(TRACE_WARNING, L"Unsupported encrypt algorithm specified: %u\n", params->encryptAlgorithm);
    create.encryptAlgorithm = 0;
    SecureZeroMemory(create.key, sizeof(create.key));
  }
  DWORD rc = 0;
  {
    ImageTargetImpersonation user(impersonation);
    rc = image->Initialize(&create);
  }
  SecureZeroMemory(create.key, sizeof(create.key));
  if (rc != 0) SetErrorText(errorText, true, L"Could not initialize image %s, rc: %u", image->GetPath(), rc);
  return rc;
}

DWORD CImageStorageTarget::ThreadCtxInit() {
  const DWORD rc = InitImageWriteContext(GetCompressionType(), GetEncryptAlgorithm(), key);
  if (rc == 0) {
    Log(TRACE_INFO, L"CImageStorageTarget::ThreadCtxInit succeeded\n");
  } else {
    Log(TRACE_ERROR, L"CImageStorageTarget::ThreadCtxInit failed(%u)\n", rc);
  }
  return rc;
}

void CImageStorageTarget::ThreadCtxUninit() {
  ImageCtxUninit();
  Log(TRACE_INFO, L"CImageStorageTarget::ThreadCtxUninit\n");
}

DWORD CImageStorageTarget::ResetStream() { return image->StartWrite(); }

DWORD CImageStorageTarget::QueueRequest(FrameRequest* request) {
  const DWORD last = lastError.load();
  if (last != 0) return last;
  request->preparedBlock = nullptr;
  request->sequence = queuedCount++;
  FrameStageClock().Enter(request, FRAME_STAGE_CODER_QUEUED);
  SetLastError(0);
  if (!PostRequest(request)) {
    DWORD rc = GetLastError();
    if (rc == 0) rc = ERROR_GEN_FAILURE;
    Log(TRACE_WARNING, L"Image storage target could not queue request(%u)\n", rc);
    // The frames after this one would wait for it forever.
    BreakOrder(rc);
    return rc;
  }
  return 0;
}

DWORD CImageStorageTarget::WriteFrame(BASIC_FRAME_HEADER* frame, DWORD byteCount, UINT64 /*key*/) {
  const DWORD rc = image->WriteFrame(*frame);
  if (rc != 0) return rc;
  AddProcessedBytes(byteCount);
  return 0;
}

// The threads that write compressed frames once they are placed, so that
// no coding thread waits for a write.
class CImageStorageTarget::CPlacedWriters : public CWorkerPoolCore {
 public:
  explicit CPlacedWriters(CImageStorageTarget* target) : CWorkerPoolCore(kWriterWaitMs), owner(target) {}
  ~CPlacedWriters() override { Stop(); }

 protected:
  DWORD WorkerBody() override {
    ReportStarted(0);
    ServeRequests([](void* context, FrameRequest* request) {
      static_cast<CImageStorageTarget*>(context)->WritePlaced(request);
    }, owner);
    return 0;
  }
  void CancelStuckTransfers() override {
    if (owner->TransfersCancelled()) owner->CancelTransfers();
  }

 private:
  static constexpr DWORD kWriterWaitMs = 36000;
  CImageStorageTarget* owner;
};

CImageStorageTarget::~CImageStorageTarget() {
  // The coders hand frames to the writers: they stop first.
  writePool.Stop();
  writers.reset();
}

DWORD CImageStorageTarget::Asynchronize(CBufferPool* pool) {
  DWORD rc = CStorageTarget::Asynchronize(pool);
  if (rc != 0 || (GetCompressionType() == 0 && GetEncryptAlgorithm() == 0)) return rc;
  // A plain frame costs nothing to code: its placer writes it at once. A
  // coded one is written by the writers, while its coder takes the next.
  writers = std::make_unique<CPlacedWriters>(this);
  rc = writers->StartWorkers(kPlacedWriters);
  if (rc != 0) {
    writers.reset();
    CStorageTarget::Stop();
    return rc;
  }
  return 0;
}

void CImageStorageTarget::Stop() {
  CStorageTarget::Stop();
  if (writers) writers->Stop();
}

void CImageStorageTarget::BreakOrder(DWORD cause) {
  // The cause is the target's error before any frame it stops can fail.
  DWORD none = 0;
  lastError.compare_exchange_strong(none, cause);
  std::map<UINT64, FrameRequest*> stranded;
  {
    std::lock_guard<std::mutex> guard(orderLock);
    orderBroken = true;
    stranded.swap(coded);
  }
  turn.notify_all();
  // Coded frames behind the gap will never be placed: they go back now.
  for (auto& entry : stranded) Finish(entry.second, ERROR_OPERATION_ABORTED);
}

DWORD CImageStorageTarget::PlaceInTurn(FrameRequest* request) {
  std::vector<FrameRequest*> placed;
  DWORD ownResult = kRequestHandedOn;
  {
    std::unique_lock<std::mutex> guard(orderLock);
    if (orderBroken || TransfersCancelled()) return ERROR_OPERATION_ABORTED;
    request->workerEvent = nullptr;  // from here on it may be another thread's
    coded.emplace(request->sequence, request);
    // Whoever holds the placing role takes this frame up when its turn comes.
    if (placing) return kRequestHandedOn;
    placing = true;
    PlaceReadyFrames(guard, request, &ownResult, &placed);
    placing = false;
  }
  turn.notify_all();
  // The writes go out after the placing role is given up, so the next
  // frames are placed, and written, beside these.
  for (FrameRequest* next : placed) {
    if (writers && writers->Post(next)) continue;  // the writer finishes it
    if (next == request)
      ownResult = WriteBlock(next);
    else
      WritePlaced(next);
  }
  return ownResult;
}

void CImageStorageTarget::PlaceReadyFrames(std::unique_lock<std::mutex>& guard, FrameRequest* own,
                                           DWORD* ownResult, std::vector<FrameRequest*>* placed) {
  while (!orderBroken && !coded.empty() && coded.begin()->first == placedCount) {
    FrameRequest* next = coded.begin()->second;
    coded.erase(coded.begin());
    guard.unlock();
    // Placing is short (a chunk's meta write at most); the placing role
    // keeps the next frame's from overlapping it.
    const DWORD rc = image->PlaceFrame(next->frame, &next->preparedBlock);
    if (rc != 0) {
      if (next == own) {
        *ownResult = rc;
        BreakOrder(rc);
      } else {
        Finish(next, rc);
      }
      guard.lock();
      return;
    }
    FrameStageClock().Enter(next, FRAME_STAGE_WRITING);
    placed->push_back(next);
    guard.lock();
    ++placedCount;
    turn.notify_all();
  }
}

DWORD CImageStorageTarget::WriteBlock(FrameRequest* request) {
  DWORD rc = TransfersCancelled() ? ERROR_OPERATION_ABORTED
                                  : image->FlushFrame(request->frame, request->preparedBlock);
  request->preparedBlock = nullptr;
  BASIC_FRAME_HEADER* frame = &request->frame;
  if (rc != 0) {
    Log(TRACE_DEBUG, L"Could not write frame %I64u(%u)\n", frame->Key, rc);
    return rc;
  }
  Log(TRACE_DEBUG, L"Write frame %I64u successfully\n", frame->Key);
  DWORD bytes = 0;
  const DWORD count = frame->ExtentCount <= BASIC_FRAME_MAX_EXTENTS ? frame->ExtentCount : BASIC_FRAME_MAX_EXTENTS;
  for (DWORD i = 0; i < count; ++i) bytes += frame->Extents[i].SourceLength;
  request->bytesCompleted = bytes;
  return 0;
}

void CImageStorageTarget::WritePlaced(FrameRequest* request) { Finish(request, WriteBlock(request)); }

DWORD CImageStorageTarget::ProcessRequest(BASIC_FRAME_HEADER* frame, FrameRequest* request) {
  request->firstError = 0;
  request->bytesCompleted = 0;
  FrameStageClock().Enter(request, FRAME_STAGE_CODING);
  const DWORD rc = image->EncodeFrame(*frame, &request->preparedBlock);
  if (rc != 0) {
    BreakOrder(rc);
    return rc;
  }
  // A coded frame may wait for its turn: its bytes wait in its own buffer.
  image->SettleInFrameBuffer(*frame, request->preparedBlock);
  FrameStageClock().Enter(request, FRAME_STAGE_TURN_WAIT);
  return PlaceInTurn(request);
}

void CImageStorageTarget::Finish(FrameRequest* request, DWORD rc) {
  // A frame that failed or went back unserved leaves a gap no later frame
  // may be placed after.
  if (rc != 0) BreakOrder(rc);
  if (request->preparedBlock != nullptr) {
    image->DiscardPreparedBlock(request->preparedBlock);
    request->preparedBlock = nullptr;
  }
  CStorageTarget::CompleteRequest(request, rc);
}

void CImageStorageTarget::CompleteRequest(FrameRequest* request, DWORD rc) {
  // A frame handed on is finished by the thread that writes it.
  if (rc == kRequestHandedOn) return;
  Finish(request, rc);
}

DWORD CImageStorageTarget::Finalize() {
  Log(TRACE_NOTICE, L"Processed image data: %I64u\n", GetProcessedBytes());
  ImageTargetImpersonation user(impersonation);
  DWORD rc = image->Seal();
  if (rc != 0) {
    SetErrorText(errorText, true, L"Could not flush image(%u)", rc);
    return rc;
  }
  // The complete image replaces what is at the path only when no Cancel came
  // first; after that a Cancel is too late, and the backup has succeeded.
  if (!TryCommit()) {
    Log(TRACE_NOTICE, L"Image %s is complete, but the task was aborted: not saved\n", image->GetPath());
    return TASK_RESULT_USER_ABORT;
  }
  rc = image->Publish();
  if (rc == 0) rc = image->Close();
  if (rc != 0) SetErrorText(errorText, true, L"Could not save image, rc: %u", rc);
  return rc;
}
