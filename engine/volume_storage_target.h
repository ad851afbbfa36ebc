// CVolumeStorageTarget: writes decoded frames of a volume image to one
// volume, opened for writing and locked for the whole restore. The volume
// object stays its owner's; the destructor closes (unlocks) it.
// The volume is written with one outstanding I/O (the poll thread's
// WriteFrame) until volume storage offers overlapped submissions.
#pragma once

#include "engine/storage_target.h"
#include "image/basic_image.h"
#include "platform/types.h"
#include "storage/volume_storage.h"

class CVolumeStorageTarget : public CStorageTarget {
 public:
  explicit CVolumeStorageTarget(CVolumeStorage* volume);
  ~CVolumeStorageTarget() override;

  DWORD Init() override;
  // Refuses to report success after any failed write.
  DWORD Finalize() override;
  DWORD ThreadCtxInit() override;
  void ThreadCtxUninit() override;
  DWORD ResetStream() override { return 0; }
  DWORD QueueRequest(FrameRequest* request) override;
  DWORD WriteFrame(BASIC_FRAME_HEADER* frame, DWORD byteCount, UINT64 key) override;
  DWORD ProcessRequest(BASIC_FRAME_HEADER* frame, FrameRequest* request) override;

 private:
  // Decodes the frame and hands each extent inside the volume to
  // write(offset, data, length) until one of them fails; 87 for an extent
  // past the volume's end.
  template <class Write>
  DWORD ForEachExtent(BASIC_FRAME_HEADER* frame, Write&& write);
  void CancelStorageIo() override { CancelHandleIo(volume->volumeHandle); }

  CVolumeStorage* volume;
};
