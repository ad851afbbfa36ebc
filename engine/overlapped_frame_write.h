// COverlappedFrameWrite: the overlapped writes of one frame's extents on a
// write-pool thread. Each extent is one submission; the thread then waits
// alertably for every completion and, when a wait step runs out, cancels
// and reaps them all, so the frame's buffer is never touched by a transfer
// after Wait returns and may go back to the pool.
#pragma once

#include <array>

#include "engine/frame_request.h"
#include "engine/storage_target.h"
#include "image/basic_image.h"
#include "platform/types.h"
#include "storage/async_io.h"

class COverlappedFrameWrite {
 public:
  // Clears the request's counters; its workerEvent (may be null) is the
  // wake-up of the waiting thread.
  explicit COverlappedFrameWrite(FrameRequest* request);
  COverlappedFrameWrite(const COverlappedFrameWrite&) = delete;
  COverlappedFrameWrite& operator=(const COverlappedFrameWrite&) = delete;

  // Submits one write of `length` bytes through `submit`, a storage's
  // SubmitAsyncIo(callback, user) bound to its offset and buffer. A refusal
  // is returned (never 0) and ends the frame's submissions.
  template <class Submit>
  DWORD Write(DWORD length, HANDLE cancelHandle, Submit&& submit) {
    Slot* slot = Claim(length, cancelHandle);
    if (slot == nullptr) return ERROR_INVALID_PARAMETER;
    const DWORD rc = submit(&COverlappedFrameWrite::OnWritten, static_cast<void*>(slot));
    if (rc != 0) Refused(slot, rc);
    return rc;
  }

  // Waits for every accepted write: 0 when all wrote their whole length;
  // else the submission's refusal, 1460 when a wait step ran out (the writes
  // were cancelled and reaped), or the first completion error (a short
  // write is 29). The request's bytesCompleted holds the bytes of the writes
  // that completed whole.
  DWORD Wait();

  // Wait, then the frame's outcome in the log as every target writes it;
  // submitResult is the first refusal of the submissions (0 for none). The
  // request's byteCount becomes the bytes written. A failed request counts
  // nothing in the task, so its bytes that did reach the storage are added
  // to the target's processed bytes here. mismatchFormat is the target's
  // "****" line (key, bytes to write, bytes written).
  DWORD Finish(DWORD submitResult, const BASIC_FRAME_HEADER& frame, UINT64 toWrite, CStorageTarget& target,
               const WCHAR* mismatchFormat);

  DWORD Submitted() const { return request->iosSubmitted; }

 private:
  struct Slot {
    COverlappedFrameWrite* owner;
    DWORD expected;
    bool called;
  };
  Slot* Claim(DWORD length, HANDLE cancelHandle);
  void Refused(Slot* slot, DWORD rc);
  static void OnWritten(DWORD error, DWORD bytes, void* user);

  FrameRequest* request;
  DWORD submitError = 0;
  std::array<Slot, BASIC_FRAME_MAX_EXTENTS> slots{};
  std::array<HANDLE, BASIC_FRAME_MAX_EXTENTS> cancelHandles{};
  DWORD handleCount = 0;
};
