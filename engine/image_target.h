// CImageStorageTarget: the target of a backup into a new full image. Frames
// are compressed and encrypted by the image through the calling thread's
// codec and cipher contexts, which this target sets up. Queued frames are
// encoded on the write pool's threads at once; a coded frame waits for its
// turn without holding its thread, the frames are placed in the file in the
// order they were queued by whichever thread completes that order, and
// compressed ones are written by writer threads of their own.
#pragma once

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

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
  ~CImageStorageTarget() override;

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
  // A compressed or encrypted image also gets its writer threads.
  DWORD Asynchronize(CBufferPool* pool) override;
  void Stop() override;
  // Flushes and closes the image: 0 or the first failure (with the error text).
  DWORD Finalize() override;

  CBasicImage* GetImage() const { return image; }

 protected:
  // The write pool's transfers are synchronous on its own threads.
  void CancelStorageIo() override { CancelHandleIo(image->GetTransferHandle()); }

  CBasicImage* image;
  CImpersonation* impersonation;

 private:
  class CPlacedWriters;

  // Leaves the coded frame to be placed in its turn: its own result when
  // this thread placed and wrote it, kRequestHandedOn when another thread
  // finishes it (the request is no longer the caller's), 995 when the order
  // was broken.
  DWORD PlaceInTurn(FrameRequest* request);
  // Places the frames whose turn has come, one after the other; the caller
  // holds the placing role and the lock, which is let go around each frame.
  void PlaceReadyFrames(std::unique_lock<std::mutex>& guard, FrameRequest* own, DWORD* ownResult,
                        std::vector<FrameRequest*>* placed);
  // Writes a placed frame and finishes it (writer threads, or the placer
  // when there are none).
  void WritePlaced(FrameRequest* request);
  DWORD WriteBlock(FrameRequest* request);
  void Finish(FrameRequest* request, DWORD rc);
  void BreakOrder(DWORD cause);

  UINT64 queuedCount = 0;  // the poll thread's alone
  std::mutex orderLock;
  std::condition_variable turn;
  UINT64 placedCount = 0;
  bool orderBroken = false;
  bool placing = false;                        // one thread places at a time
  std::map<UINT64, FrameRequest*> coded;       // coded frames waiting for their turn, by sequence
  std::unique_ptr<CPlacedWriters> writers;
};
