// The image source's asynchronous path: ranges with data are prepared in
// order, read by the read pool and handed out through the ordered queue.
// A source built with one outstanding I/O is read synchronously instead.
#include "engine/image_source.h"
#include "engine/task_result.h"
#include "image/image_format.h"
#include "storage/trace_log.h"

namespace {
constexpr const WCHAR* kTag = L"ImageLib";
}

// StartRequest calls this under `lock`, because it moves the cursor the read workers share. It
// reads no frame, it just picks the next range that has data.
DWORD CImageStorageSource::PrepareFrame(BASIC_FRAME_HEADER* frame) {
  // Undoes the mask: ~0xFFFFF gives 0xFFFFF + 1 = 0x100000.
  const UINT64 blockSize = ~blockMask + 1;
  while (currentExtent < extents.size()) {
    const UINT64 offset = currentOffset;
    const DWORD length = RangeLength(blockSize);
    // Any nonzero answer counts as data, so a range the image cannot tell about is still read, not
    // passed over in silence.
    const bool hasData = image->HasData(offset, length) != 0;
    const bool more = Advance(length);
    if (!hasData) continue;
    // Key is the start of the block, Offset the start of the read: a range beginning at 0x180000
    // with 1 MiB blocks gets key 0x100000.
    frame->Key = offset & blockMask;
    frame->Offset = offset;
    frame->Length = length;
    frame->ExtentCount = 0;
    lastPreparedOffset = offset;
    if (!more) {
      preparingEnded = 1;
      queue.SetLastInserted(true);
      Trace(kTag, TRACE_NOTICE,
            L"Image source, end of image, this one is just the last block offset: %I64u\n", offset);
    }
    return 0;
  }
  // Reached when the remaining ranges hold no data: the last request went out without the end
  // mark, so it is set here.
  preparingEnded = 1;
  queue.SetLastInserted(true);
  Trace(kTag, TRACE_NOTICE, L"Image source, end of image, last block offset: %I64u\n",
        lastPreparedOffset.load());
  return TASK_RESULT_END_OF_DATA;
}

DWORD CImageStorageSource::StartRequest(DWORD waitMs) {
  // A shortcut without the lock. A worker that slips past it finds the cursor at the end in
  // PrepareFrame and gets the same code.
  if (preparingEnded) return TASK_RESULT_END_OF_DATA;
  FrameRequest* request = GetFreeBuffer(waitMs);
  if (request == nullptr) {
    // Remembered so that GetNextFrame can make up for this start later.
    ++refusedStarts;
    Trace(kTag, TRACE_WARNING, L"Image source could not get a new request to start, queue/free: %u/%u\n",
          queue.Size(), bufferPool != nullptr ? bufferPool->GetFreeCount() : 0u);
    return ERROR_TIMEOUT;
  }
  request->frame.Buffer = request->buffer;
  DWORD rc;
  // Preparing and queueing in one step keeps the queue in range order.
  EnterCriticalSection(&lock);
  rc = PrepareFrame(&request->frame);
  if (rc == 0) {
    // The offset, not the block key, since GetNextFrame compares it with lastPreparedOffset.
    request->key = request->frame.Offset;
    if (!QueueRequest(request)) rc = ERROR_NOT_ENOUGH_MEMORY;
  }
  LeaveCriticalSection(&lock);
  if (rc != 0) {
    if (rc != TASK_RESULT_END_OF_DATA)
      Trace(kTag, TRACE_WARNING, L"Image source could not queue request(%u)\n", rc);
    // The ordinary end of data comes this way too, and its unused buffer must go back as well.
    PutBuffer(request);
  }
  return rc;
}

DWORD CImageStorageSource::ProcessRequest(BASIC_FRAME_HEADER* frame, FrameRequest* request) {
  DWORD rc = image->ReadFrame(frame->Offset, frame->Length, frame);
  // PrepareFrame queued this range because the image claimed data for it, so finding none means
  // the image contradicts itself.
  if (rc == HBX_ERROR_NO_DATA) {
    Trace(kTag, TRACE_ERROR, L"Image source, frame %I64u - %u has not data\n", frame->Offset,
          frame->Length);
    return HBX_ERROR_INVALID_FORMAT;
  }
  if (rc != 0) return rc;
  UINT64 bytes = 0;
  const DWORD count = frame->ExtentCount <= BASIC_FRAME_MAX_EXTENTS ? frame->ExtentCount : 0;
  for (DWORD i = 0; i < count; ++i) bytes += frame->Extents[i].SourceLength;
  if (request != nullptr) request->byteCount = static_cast<DWORD>(bytes);
  return 0;
}

DWORD CImageStorageSource::GetNextFrame(FrameRequest** request, DWORD waitMs) {
  *request = nullptr;
  // A stored error ends the stream at once, ahead of frames that may already be waiting in the
  // queue.
  const DWORD failed = lastError.load();
  if (failed != 0) {
    Trace(kTag, TRACE_ERROR, L"Get next frame, last error: %u\n", failed);
    return failed;
  }
  // Without preparingEnded, a consumer that has merely caught up with the workers would take the
  // pause for the end.
  auto allReturned = [this] {
    return preparingEnded && lastDeliveredOffset == lastPreparedOffset && queue.Size() == 0;
  };
  if (allReturned()) {
    Trace(kTag, TRACE_INFO, L"Get next frame, all frame returned\n");
    return TASK_RESULT_END_OF_DATA;
  }
  // Makes up for starts that found no free buffer, or fewer reads would stay in flight. The zero
  // wait keeps the consumer from blocking here.
  while (refusedStarts > 0 && !preparingEnded) {
    Trace(kTag, TRACE_NOTICE, L"Get next frame, start a new request, out of request count %u\n",
          refusedStarts.load());
    if (StartRequest(0) != 0) break;
    --refusedStarts;
  }
  FrameRequest* ready = PopReadyFrame(waitMs);
  if (ready != nullptr) {
    lastDeliveredOffset = ready->key;
    *request = ready;
    return 0;
  }
  // Asked again because a worker may have found the rest of the ranges empty during the wait,
  // which is an end and not a timeout.
  if (allReturned()) {
    Trace(kTag, TRACE_INFO, L"Get next frame, all frame returned after wait\n");
    return TASK_RESULT_END_OF_DATA;
  }
  Trace(kTag, TRACE_WARNING, L"IS get next frame timeout, queue/free: %u/%u\n", queue.Size(),
        bufferPool != nullptr ? bufferPool->GetFreeCount() : 0u);
  queue.Dump();
  return ERROR_TIMEOUT;
}

void CImageStorageSource::CompleteRequest(FrameRequest* request, DWORD rc) {
  CStorageSource::CompleteRequest(request, rc);
  if (lastError.load() != 0) return;
  // Each finished read starts the next, which keeps the number in flight steady. The end of data
  // is a normal result here, so just the timeout is traced.
  if (StartRequest(2000) == ERROR_TIMEOUT)
    Trace(kTag, TRACE_NOTICE, L"Could not start a new request, out of request count %u\n",
          refusedStarts.load());
}
