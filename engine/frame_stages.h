// Where a task's frames spend their time: every request carries the stage it
// is in (reading, waiting for a coder, coding, waiting for its turn to be
// placed, writing) and the moment it entered it; the clock sums the frame
// time of each stage, so a run can tell which stage waits for which.
#pragma once

#include <atomic>
#include <string>

#include "platform/types.h"

struct FrameRequest;

enum FrameStage : DWORD {
  FRAME_STAGE_FREE = 0,        // in the buffer pool
  FRAME_STAGE_READ_QUEUED,     // taken for a read that has not started
  FRAME_STAGE_READING,         // its read in flight
  FRAME_STAGE_READ_DONE,       // read, on its way to the target (ordered queue, task port)
  FRAME_STAGE_CODER_QUEUED,    // with the target, waiting for a coding thread
  FRAME_STAGE_CODING,          // being compressed and encrypted
  FRAME_STAGE_TURN_WAIT,       // coded, waiting for the frames before it to be placed
  FRAME_STAGE_WRITING,         // placed, its write queued or in flight
  FRAME_STAGE_COUNT,
};

class CFrameStageClock {
 public:
  // Starts a new run: the sums go back to zero.
  void Reset();
  // The request leaves its stage for another; the time it spent there is
  // added to that stage. Only the thread holding the request calls it.
  void Enter(FrameRequest* request, FrameStage stage);
  // One line: for each stage the frames in it on average over the run and
  // the mean time a frame spent there.
  std::wstring Summary();

 private:
  std::atomic<UINT64> started{0};
  std::atomic<UINT64> nanoseconds[FRAME_STAGE_COUNT] = {};
  std::atomic<UINT64> entries[FRAME_STAGE_COUNT] = {};
};

// The process's clock: one task runs at a time in it.
CFrameStageClock& FrameStageClock();
