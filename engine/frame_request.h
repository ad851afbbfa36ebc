// FrameRequest: one frame of data with its buffer, moved by address between the
// task's threads, worker pools, completion ports and the ordered queue. The
// overlapped record comes first so a completion port hands the request back.
#pragma once

#include "image/basic_image.h"
#include "platform/files.h"
#include "platform/types.h"

// Size of every pool buffer: one 1 MiB block plus room for codec overhead.
constexpr DWORD FRAME_BUFFER_SIZE = 0x101000;
// Requests (and buffers) owned by one task.
constexpr DWORD FRAME_POOL_SIZE = 64;

struct FrameRequest {
  OVERLAPPED overlapped;
  BASIC_FRAME_HEADER frame;
  HBX_PREPARED_BLOCK* preparedBlock;  // filled by the image pre-write, consumed by its flush
  BYTE* buffer;                       // null only in the task's end-of-stream request
  UINT64 key;                         // ordering and logging key
  UINT64 sequence;                    // the target's queueing order, for targets that keep it
  DWORD byteCount;                    // data bytes the frame carries
  DWORD firstError;                   // set by overlapped completion routines
  DWORD bytesCompleted;
  DWORD iosSubmitted;
  DWORD iosCompleted;
  HANDLE workerEvent;                 // the pool worker's event while it holds the request
  bool inPool;                        // free-list membership, guards against a double Put
  DWORD stage;                        // a FrameStage, for the stage clock
  UINT64 stageSince;                  // when it entered that stage (steady nanoseconds)
};
static_assert(offsetof(FrameRequest, overlapped) == 0);

inline FrameRequest* RequestFromOverlapped(OVERLAPPED* overlapped) {
  return reinterpret_cast<FrameRequest*>(overlapped);
}
