// The per-thread workers of the read and write pools: each sets up its
// owner's codec contexts on its own thread and owns the event that overlapped
// completion routines use to wake it.
#pragma once

#include "engine/frame_stages.h"
#include "platform/types.h"

class CStorageSource;
class CStorageTarget;

class CReadFrameWorker {
 public:
  using Owner = CStorageSource;
  // The stage of a request while this worker serves it, and after.
  static constexpr FrameStage kServingStage = FRAME_STAGE_READING;
  static constexpr FrameStage kServedStage = FRAME_STAGE_READ_DONE;
  CReadFrameWorker() = default;
  virtual ~CReadFrameWorker();
  virtual DWORD Init(CStorageSource* owner);
  virtual void Uninit();
  HANDLE GetEvent() const { return event; }
  CStorageSource* GetOwner() const { return owner; }
  // The calling read worker's page-aligned buffer (null on other threads).
  static void* CurrentBuffer(DWORD* size);

 private:
  CStorageSource* owner = nullptr;
  HANDLE event = nullptr;
  void* buffer = nullptr;
  DWORD bufferSize = 0;
  bool contextMade = false;
};

class CWriteFrameWorker {
 public:
  using Owner = CStorageTarget;
  static constexpr FrameStage kServingStage = FRAME_STAGE_WRITING;
  static constexpr FrameStage kServedStage = FRAME_STAGE_WRITING;
  CWriteFrameWorker() = default;
  virtual ~CWriteFrameWorker();
  virtual DWORD Init(CStorageTarget* owner);
  virtual void Uninit();
  HANDLE GetEvent() const { return event; }
  CStorageTarget* GetOwner() const { return owner; }

 private:
  CStorageTarget* owner = nullptr;
  HANDLE event = nullptr;
  bool contextMade = false;
};
