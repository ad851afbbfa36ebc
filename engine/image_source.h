// CImageStorageSource: hands the extents of an image file to a task frame by
// frame, as the image stores them (compressed, encrypted), over the ranges of
// the partitions it was asked for. Used by verify and restore.
#pragma once

#include <atomic>
#include <vector>

#include "engine/storage_source.h"
#include "image/basic_image.h"
#include "platform/types.h"

class CImpersonation;

// One source range to read, in image (source) offsets.
struct IMAGE_SOURCE_EXTENT {
  DWORD partitionNumber;  // 0 for the areas outside partitions
  UINT64 start;
  UINT64 length;
};

// The ranges of a disk image that a partition set selects: the areas outside
// partitions first (bit 31: track 0 and the GPT head, the gaps that hold the
// extended boot records, the GPT tail), then the selected partitions in
// layout order. A set of 0, or one with all of bits 0-15, selects every
// numbered partition, however high its number. Ranges are cut at sourceSize.
std::vector<IMAGE_SOURCE_EXTENT> BuildImageSourceExtents(const void* layout, UINT64 sourceSize,
                                                         DWORD partitionSet);

// Reads a verify or restore keeps in flight on a full image, each at its own
// offset on a read-pool thread.
constexpr DWORD FULL_IMAGE_READS_IN_FLIGHT = 4;

class CImageStorageSource : public CStorageSource {
 public:
  // More than one outstanding I/O reads frames on a read pool, checking
  // their CRCs there, and hands them out in order.
  CImageStorageSource(CBasicImage* image, DWORD partitionSet, int ownsImage,
                      CImpersonation* impersonation, DWORD maxOutstandingIos = 1);
  ~CImageStorageSource() override;

  DWORD GetCompressionType() override;
  DWORD GetEncryptAlgorithm() override;
  DWORD Asynchronize(CBufferPool* pool) override;
  DWORD Init() override;
  DWORD ThreadCtxInit() override;
  void ThreadCtxUninit() override;
  DWORD ResetStream() override;
  DWORD GetNextFrame(FrameRequest** request, DWORD waitMs) override;
  DWORD ReadNextFrame(BASIC_FRAME_HEADER* frame, DWORD* byteCount, UINT64* key) override;
  UINT64 GetTotalSize() override;
  UINT64 GetDataSize() override;
  DWORD ProcessRequest(BASIC_FRAME_HEADER* frame, FrameRequest* request) override;
  void CompleteRequest(FrameRequest* request, DWORD rc) override;

  // Copies the decryption key (after the operation checked it).
  void SetKey(const char* keyText);
  CBasicImage* GetImage() const { return image; }
  const std::vector<IMAGE_SOURCE_EXTENT>& GetExtents() const { return extents; }

  // Asynchronous path: the next range with data, and starting its read.
  DWORD PrepareFrame(BASIC_FRAME_HEADER* frame);
  DWORD StartRequest(DWORD waitMs);

 protected:
  // The read pool's transfers are synchronous on its own threads.
  void CancelStorageIo() override { CancelHandleIo(image->GetTransferHandle()); }

 private:
  // The source ranges the partition set selects in the image, as frames are read over them.
  DWORD SelectExtents(std::vector<IMAGE_SOURCE_EXTENT>* out);
  // The bytes the frames over the selected ranges carry, into framedBytes
  // (~0 when the image stores nothing to count); until Init counts them the
  // total is the image's own count.
  DWORD CountFramedBytes();
  // Moves the current offset on by length, to the next extent when this one
  // is done. False when the last extent is finished.
  bool Advance(UINT64 length);
  DWORD RangeLength(UINT64 unit) const;

  CBasicImage* image;
  DWORD partitionSet;
  CImpersonation* impersonation;
  std::vector<IMAGE_SOURCE_EXTENT> extents;
  DWORD currentExtent = 0;
  UINT64 blockMask = ~static_cast<UINT64>(0xFFFFF);
  UINT64 currentOffset = 0;
  UINT64 framedBytes = ~0ull;
  bool framedCounted = false;
  // Prepared under the lock by whichever read worker starts the next
  // request, read without it by the consumer: hence atomic.
  std::atomic<UINT64> lastPreparedOffset{~0ull};
  UINT64 lastDeliveredOffset = ~0ull;
  std::atomic<DWORD> preparingEnded{0};
  std::atomic<DWORD> refusedStarts{0};
};
