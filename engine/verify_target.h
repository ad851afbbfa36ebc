// CVerifyTarget: a target that decodes every frame (decryption,
// decompression) and writes nothing, so a check proves an image restorable.
// CDummyStorage is the placeholder storage it stands on.
#pragma once

#include "engine/storage_target.h"
#include "storage/storage_base.h"

class CDummyStorage : public CStorageBase {
 public:
  CDummyStorage();
};

class CVerifyTarget : public CStorageTarget {
 public:
  CVerifyTarget();
  ~CVerifyTarget() override;

  DWORD Finalize() override;
  DWORD ThreadCtxInit() override;
  void ThreadCtxUninit() override;
  DWORD ResetStream() override { return 0; }
  DWORD QueueRequest(FrameRequest* request) override;
  DWORD WriteFrame(BASIC_FRAME_HEADER* frame, DWORD byteCount, UINT64 key) override;
  DWORD ProcessRequest(BASIC_FRAME_HEADER* frame, FrameRequest* request) override;

 private:
  // Decodes into the thread's work buffer 1; *decodedBytes is the plain size.
  DWORD Decode(BASIC_FRAME_HEADER* frame, UINT64* decodedBytes);
};
