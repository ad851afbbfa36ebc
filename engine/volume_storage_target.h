// CVolumeStorageTarget: writes decoded frames of a volume image to one
// volume, opened for writing and locked for the whole restore. The volume
// object stays its owner's; the destructor closes (unlocks) it.
#pragma once

#include "engine/storage_target.h"
#include "platform/types.h"
#include "storage/volume_storage.h"

class CVolumeStorageTarget : public CStorageTarget {
 public:
  explicit CVolumeStorageTarget(CVolumeStorage* volume);
  ~CVolumeStorageTarget() override;

  DWORD Init() override;
  DWORD ThreadCtxInit() override;
  void ThreadCtxUninit() override;
  DWORD ResetStream() override { return 0; }
  DWORD QueueRequest(FrameRequest* request) override;
  DWORD WriteFrame(BASIC_FRAME_HEADER* frame, DWORD byteCount, UINT64 key) override;
  DWORD ProcessRequest(BASIC_FRAME_HEADER* frame, FrameRequest* request) override;

  void SetCompressionType(DWORD id) { compressionType = id; }

 private:
  CVolumeStorage* volume;
};
