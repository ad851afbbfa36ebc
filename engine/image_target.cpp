// The full-image target: creating the file, the per-thread codec contexts,
// direct and queued frame writes, and the flush that completes the file.
#include "engine/image_target.h"

#include <chrono>
#include <cstring>

#include "engine/task_result.h"
#include "image/codec_table.h"
#include "platform/errors.h"
#include "platform/memory.h"
#include "storage/error_text.h"
#include "storage/trace_log.h"

namespace {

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

void CImageStorageTarget::BreakOrder(DWORD cause) {
  // The cause is the target's error before any frame it stops can fail.
  DWORD none = 0;
  lastError.compare_exchange_strong(none, cause);
  {
    std::lock_guard<std::mutex> guard(orderLock);
    orderBroken = true;
  }
  turn.notify_all();
}

DWORD CImageStorageTarget::PlaceInTurn(FrameRequest* request) {
  const DWORD stepMs = 200;
  std::unique_lock<std::mutex> guard(orderLock);
  while (!orderBroken && placedCount != request->sequence) {
    if (TransfersCancelled()) break;
    turn.wait_for(guard, std::chrono::milliseconds(stepMs));
  }
  if (orderBroken || placedCount != request->sequence) return ERROR_OPERATION_ABORTED;
  // Placing is short (a chunk's meta write at most) and must not overlap
  // the next frame's, so it runs under the lock.
  const DWORD rc = image->PlaceFrame(request->frame, &request->preparedBlock);
  if (rc != 0) {
    DWORD none = 0;
    lastError.compare_exchange_strong(none, rc);
    orderBroken = true;
  } else {
    ++placedCount;
  }
  guard.unlock();
  turn.notify_all();
  return rc;
}

DWORD CImageStorageTarget::ProcessRequest(BASIC_FRAME_HEADER* frame, FrameRequest* request) {
  request->firstError = 0;
  request->bytesCompleted = 0;
  DWORD rc = image->EncodeFrame(*frame, &request->preparedBlock);
  if (rc == 0) {
    rc = PlaceInTurn(request);
  } else {
    BreakOrder(rc);
  }
  if (rc == 0) {
    rc = image->FlushFrame(*frame, request->preparedBlock);
  } else {
    image->DiscardPreparedBlock(request->preparedBlock);
  }
  request->preparedBlock = nullptr;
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

void CImageStorageTarget::CompleteRequest(FrameRequest* request, DWORD rc) {
  // A frame that failed or went back unserved leaves a gap no later frame
  // may be placed after.
  if (rc != 0) BreakOrder(rc);
  if (request->preparedBlock != nullptr) {
    image->DiscardPreparedBlock(request->preparedBlock);
    request->preparedBlock = nullptr;
  }
  CStorageTarget::CompleteRequest(request, rc);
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
