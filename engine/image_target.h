// CImageStorageTarget: the target of a backup into a new full image. Frames
// are compressed and encrypted by the image through the calling thread's
// codec and cipher contexts, which this target sets up. Queued frames are
// encoded on the write pool's threads at once, placed in the file one at a
// time in the order they were queued, and written with several in flight.
#pragma once

#include <condition_variable>
#include <mutex>

#include "engine/storage_target.h"
#include "engine/thread_contexts.h"
#include "image/basic_image.h"
#include "image/image_records.h"
#include "platform/types.h"
#include "storage/impersonation.h"


// Acts as the impersonated user for its scope when one is given.
class ImageTargetImpersonation {
 public:
  explicit ImageTargetImpersonation(CImpersonation* impersonation) : impersonation_(impersonation) {
    if (impersonation_ != nullptr) impersonation_->Impersonate();
  }
  ~ImageTargetImpersonation() {
    if (impersonation_ != nullptr) impersonation_->Revert();
  }
  ImageTargetImpersonation(const ImageTargetImpersonation&) = delete;
  ImageTargetImpersonation& operator=(const ImageTargetImpersonation&) = delete;

 private:
  CImpersonation* impersonation_;
};

class CImageStorageTarget : public CStorageTarget {
 public:
  // The image stays the caller's.
  CImageStorageTarget(CBasicImage* image, DWORD maxOutstandingIos, CImpersonation* impersonation = nullptr);

  // Takes the compression and cipher of the parameters and creates the file.
  DWORD Configure(const HBX_IMAGE_CREATE_PARAMS* params);

  DWORD ThreadCtxInit() override;
  void ThreadCtxUninit() override;
  DWORD ResetStream() override;
  DWORD QueueRequest(FrameRequest* request) override;
  // 0 only when the image took the whole frame; any other code, 997
  // included, is a failed write.
  DWORD WriteFrame(BASIC_FRAME_HEADER* frame, DWORD byteCount, UINT64 key) override;
  DWORD ProcessRequest(BASIC_FRAME_HEADER* frame, FrameRequest* request) override;
  void CompleteRequest(FrameRequest* request, DWORD rc) override;
  // Flushes and closes the image: 0 or the first failure (with the error text).
  DWORD Finalize() override;

  CBasicImage* GetImage() const { return image; }

 protected:
  // The write pool's transfers are synchronous on its own threads.
  void CancelStorageIo() override { CancelHandleIo(image->GetTransferHandle()); }

  CBasicImage* image;
  CImpersonation* impersonation;

 private:
  // Waits until every frame queued before this one is placed, then places
  // it; 995 when the order was broken (a frame failed or went unserved)
  // or the transfers were cancelled.
  DWORD PlaceInTurn(FrameRequest* request);
  void BreakOrder(DWORD cause);

  UINT64 queuedCount = 0;  // the poll thread's alone
  std::mutex orderLock;
  std::condition_variable turn;
  UINT64 placedCount = 0;
  bool orderBroken = false;
};
