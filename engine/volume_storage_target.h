// CVolumeStorageTarget: writes decoded frames of a volume image to one
// volume, opened for writing and locked for the whole restore. The volume
// object stays its owner's; the destructor closes (unlocks) it.
// The volume is written with one outstanding I/O (the poll thread's
// WriteFrame) until volume storage offers overlapped submissions. Its
// identifying sectors are held back until every other byte is written, and
// cleared when the restore fails after writing anything; the volume's own
// are cleared before its first write.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "engine/identity_sectors.h"
#include "engine/storage_target.h"
#include "image/basic_image.h"
#include "platform/types.h"
#include "storage/volume_storage.h"

class CVolumeStorageTarget : public CStorageTarget {
 public:
  explicit CVolumeStorageTarget(CVolumeStorage* volume);
  ~CVolumeStorageTarget() override;

  // The bytes of the image's file system (0: the volume's length), before Init.
  void SetImageLength(UINT64 bytes) { imageLength = bytes; }
  DWORD Init() override;
  // Refuses to report success after any failed write; else writes the
  // identifying sectors last, after a flush.
  DWORD Finalize() override;
  void Abandon(DWORD result) override;
  std::wstring FailureState() const override;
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
  void CancelStorageIo() override;
  // Hands each piece of the write that is not held back to write.
  template <class Write>
  DWORD WriteUnheld(UINT64 offset, BYTE* data, DWORD length, Write&& write);
  CIdentitySectors::WriteFn VolumeWriter();
  CIdentitySectors::ReadFn VolumeReader();
  // Wipes the volume's own identifying sectors before its first write.
  DWORD ClearVolumeOwn();

  CVolumeStorage* volume;
  UINT64 imageLength = 0;
  std::unique_ptr<CIdentitySectors> identity;
  std::atomic<UINT64> heldBytes{0};
  std::mutex cancelLock;
  std::mutex clearOwnLock;
  bool ownCleared = false;
  bool clearing = false;
  bool uncleared = false;
};
