// CDiffImageTarget: the target of a backup into a new version of a
// differential image. It works with any image object that also offers the
// version calls below, so the engine does not depend on one image class.
#pragma once

#include "engine/image_target.h"
#include "engine/storage_target.h"
#include "image/basic_image.h"
#include "image/image_records.h"
#include "platform/types.h"
#include "storage/impersonation.h"

// What a differential image offers beyond CBasicImage: a new version to
// write into, and marking it complete.
class IDiffImageVersions {
 public:
  virtual ~IDiffImageVersions() = default;
  virtual DWORD CreateVersion(const WCHAR* label) = 0;
  virtual DWORD FinalizeLatestVersion() = 0;
};

class CDiffImageTarget : public CStorageTarget {
 public:
  // Neither the image nor its versions are owned; usually both are the same
  // object.
  CDiffImageTarget(CBasicImage* image, IDiffImageVersions* versions, DWORD maxOutstandingIos,
                   CImpersonation* impersonation = nullptr);

  // Opens the existing image and starts a version named label; the cipher
  // comes from the parameters, the compression from the image.
  DWORD Configure(const HBX_IMAGE_CREATE_PARAMS* params, const WCHAR* label);

  DWORD GetCompressionType() override;
  DWORD ThreadCtxInit() override;
  void ThreadCtxUninit() override;
  DWORD ResetStream() override;
  DWORD QueueRequest(FrameRequest* request) override;
  // 0 only when the image took the whole frame.
  DWORD WriteFrame(BASIC_FRAME_HEADER* frame, DWORD byteCount, UINT64 key) override;
  DWORD ProcessRequest(BASIC_FRAME_HEADER* frame, FrameRequest* request) override;
  // Marks the version complete and closes the image: the first failure of
  // the two, or 0.
  DWORD Finalize() override;

 protected:
  CBasicImage* image;
  IDiffImageVersions* versions;
  CImpersonation* impersonation;
};
