/*
 * Feeds an image's stored frames to a task over the ranges a partition set selects. Init opens the
 * image, derives the block mask and counts the bytes to come; ResetStream then selects the ranges,
 * puts the cursor (currentExtent and currentOffset) on the first and, when asynchronous, starts
 * the first requests. RangeLength and Advance move that cursor for the synchronous ReadNextFrame
 * and the asynchronous PrepareFrame alike. ThreadCtxInit uses the key and the image's algorithm,
 * so SetKey and Init come before it.
 */
#include "engine/image_source.h"

#include <cstring>

#include "engine/image_damage.h"
#include "image/codec_table.h"
#include "image/hbx_image.h"
#include "image/image_format.h"
#include "image/image_records.h"
#include "platform/memory.h"
#include "storage/error_text.h"
#include "storage/impersonation.h"
#include "engine/task_result.h"
#include "engine/thread_contexts.h"
#include "storage/trace_log.h"

namespace {
constexpr const WCHAR* kTag = L"ImageLib";
// The synchronous path steps by this fixed 1 MiB; the asynchronous one steps by the size held in
// blockMask.
constexpr DWORD kUnit = 0x100000;

// Acts as the impersonated user for the lifetime of the object, when there is one.
class ScopedImpersonation {
 public:
  explicit ScopedImpersonation(CImpersonation* who) : who_(who) {
    if (who_ != nullptr) who_->Impersonate();
  }
  ~ScopedImpersonation() {
    if (who_ != nullptr) who_->Revert();
  }

 private:
  CImpersonation* who_;
};
}  // namespace

CImageStorageSource::CImageStorageSource(CBasicImage* imageObject, DWORD set, int ownsImage,
                                         CImpersonation* who, DWORD maxOutstandingIos)
    : CStorageSource(imageObject, maxOutstandingIos, ownsImage), image(imageObject), partitionSet(set),
      impersonation(who) {}

CImageStorageSource::~CImageStorageSource() = default;

DWORD CImageStorageSource::GetCompressionType() {
  return image != nullptr ? image->GetCompressionType() : 0;
}

DWORD CImageStorageSource::GetEncryptAlgorithm() {
  return image != nullptr ? image->GetEncryptAlgorithm() : 0;
}

void CImageStorageSource::SetKey(const char* keyText) {
  // Clearing the whole field first keeps the tail of a longer earlier key from surviving behind a
  // shorter one, and leaves the last byte zero as terminator. A null text just clears the key.
  SecureZeroMemory(key, sizeof(key));
  if (keyText != nullptr) std::strncpy(key, keyText, sizeof(key) - 1);
}

DWORD CImageStorageSource::Asynchronize(CBufferPool* pool) {
  if (image != nullptr) perWorkerBufferSize = image->GetFrameReadContextSize(true);
  return CStorageSource::Asynchronize(pool);
}

DWORD CImageStorageSource::Init() {
  if (image == nullptr) return ERROR_INVALID_PARAMETER;
  DWORD rc;
  {
    // The inner scope limits the impersonation to the opening: it is reverted before the error
    // text is built and the extents are counted.
    ScopedImpersonation as(impersonation);
    rc = image->Initialize(nullptr);
  }
  if (rc != 0) {
    const std::wstring why = image->GetInitializeProblem();
    SetErrorText(errorText, false, L"Could not initialize image, rc: %u%s%s", rc, why.empty() ? L"" : L". ", why);
    return rc;
  }
  // The mask rounds an offset down to its block: a size of 0x10000 gives ~0xFFFF, which takes
  // 0x12345 to 0x10000. PrepareFrame gets the size back from the mask.
  const DWORD blockSize = image->GetBlockSize();
  // A block size that is not a power of two cannot make a mask; keep 1 MiB.
  if (blockSize != 0 && (blockSize & (blockSize - 1)) == 0)
    blockMask = ~static_cast<UINT64>(blockSize - 1);
  // Counted once, here: an image whose tables cannot be read fails before
  // anything is written.
  rc = CountFramedBytes();
  if (rc != 0) {
    // Extents that cannot be read for the image's own bytes are its damage.
    const std::wstring damaged = ImageDamageWords(image->GetPath(), rc);
    if (!damaged.empty()) SetErrorText(errorText, false, L"%s", damaged);
    else SetErrorText(errorText, false, L"Could not read the extents of image, rc: %u", rc);
    return rc;
  }
  return 0;
}

DWORD CImageStorageSource::ThreadCtxInit() {
  const DWORD rc = InitImageReadContext(GetCompressionType(), GetEncryptAlgorithm(), key);
  if (rc == 0)
    Trace(kTag, TRACE_INFO, L"CImageStorageSource::ThreadCtxInit succeeded\n");
  else
    Trace(kTag, TRACE_ERROR, L"CImageStorageSource::ThreadCtxInit failed(%u)\n", rc);
  // Reported: a thread without its contexts would fail every frame later
  // with a code that hides why.
  return rc;
}

void CImageStorageSource::ThreadCtxUninit() {
  ImageCtxUninit();
  Trace(kTag, TRACE_INFO, L"CImageStorageSource::ThreadCtxUninit\n");
}

DWORD CImageStorageSource::CountFramedBytes() {
  // Reset first, so that after a failed count GetTotalSize falls back to the image's own figure.
  framedBytes = ~0ull;
  framedCounted = false;
  UINT64 bytes = 0;
  // Asked here for its yes or no. On no, the total counts as settled at ~0, meaning unknown, and
  // Init goes on.
  if (!image->GetDataBytes(partitionSet, &bytes)) {
    framedCounted = true;
    return 0;
  }
  // The image's counts take in the zeros that fill its extents out to whole
  // units, and past the end of a partition those are never read: the total
  // is what the frames over the chosen ranges carry.
  std::vector<IMAGE_SOURCE_EXTENT> ranges;
  DWORD rc = SelectExtents(&ranges);
  if (rc != 0) return rc;
  // Steps of 1 GiB keep the length within a DWORD: a range of 2.5 GiB takes three calls, of 1, 1
  // and 0.5 GiB.
  constexpr UINT64 kStep = 1ull << 30;
  UINT64 held = 0;
  std::vector<IMAGE_HELD_RANGE> found;
  for (const IMAGE_SOURCE_EXTENT& e : ranges) {
    for (UINT64 at = e.start; at < e.start + e.length; at += kStep) {
      const UINT64 left = e.start + e.length - at;
      rc = image->GetHeldRanges(at, static_cast<DWORD>(left < kStep ? left : kStep), &found);
      if (rc != 0) return rc;
      for (const IMAGE_HELD_RANGE& r : found) held += r.Length;
    }
  }
  framedBytes = held;
  framedCounted = true;
  return 0;
}

UINT64 CImageStorageSource::GetTotalSize() {
  if (framedCounted) return framedBytes;
  UINT64 bytes = 0;
  return image != nullptr && image->GetDataBytes(partitionSet, &bytes) ? bytes : ~0ull;
}

UINT64 CImageStorageSource::GetDataSize() { return GetTotalSize(); }

DWORD CImageStorageSource::SelectExtents(std::vector<IMAGE_SOURCE_EXTENT>* out) {
  out->clear();
  if (image == nullptr) return ERROR_INVALID_PARAMETER;
  HBX_BACKUP_INFO info{};
  DWORD rc = image->GetBackupInfo(&info);
  if (rc != 0) {
    if (info.Layout != nullptr) FreeDriveLayout(info.Layout);
    return rc;
  }
  if (image->IsDiskImage()) {
    if (info.Layout == nullptr) {
      Trace(kTag, TRACE_ERROR, L"Could not setup partition extents\n");
      return ERROR_INVALID_PARAMETER;
    }
    *out = BuildImageSourceExtents(info.Layout, info.SourceSize, partitionSet);
    // The ranges are plain numbers taken from the layout, so it is not needed once they are built.
    FreeDriveLayout(info.Layout);
  } else {
    if (info.Layout != nullptr) FreeDriveLayout(info.Layout);
    // A volume image is one range from 0 to its source size, whatever the partition set says. A
    // size of 0 gives no range, and ReadNextFrame then reports the end at once.
    if (info.SourceSize != 0) out->push_back({0, 0, info.SourceSize});
  }
  return 0;
}

DWORD CImageStorageSource::ResetStream() {
  DWORD rc = SelectExtents(&extents);
  if (rc != 0) return rc;
  if (image->IsDiskImage())
    for (const IMAGE_SOURCE_EXTENT& e : extents)
      Trace(kTag, TRACE_INFO, L"Partition extent, Number: %u, %I64u - %I64u\n", e.partitionNumber,
            e.start, e.start + e.length);
  // All of this state is set before the first StartRequest, which prepares from the cursor
  // straight away and would stop at once on a preparingEnded left from an earlier pass.
  currentExtent = 0;
  currentOffset = extents.empty() ? 0 : extents[0].start;
  // Equal start values let GetNextFrame see a stream without data as fully delivered.
  lastPreparedOffset = ~0ull;
  lastDeliveredOffset = ~0ull;
  preparingEnded = 0;
  queue.SetLastInserted(false);
  refusedStarts = 0;
  lastError.store(0);
  if (!IsAsynchronous()) return 0;
  DWORD first = 0;
  bool started = false;
  const DWORD threads = GetMaxOutstandingIos();
  for (DWORD i = 0; i < threads; ++i) {
    rc = StartRequest(0);
    if (rc == 0)
      started = true;
    else if (first == 0)
      first = rc;
  }
  // One started request is enough, because CompleteRequest starts the next. With four tries and
  // two blocks of data, two start, two meet the end, and the result is 0.
  return started ? 0 : first;
}

DWORD CImageStorageSource::RangeLength(UINT64 unit) const {
  const IMAGE_SOURCE_EXTENT& e = extents[currentExtent];
  // Runs to the next unit boundary or the end of the range, whichever is nearer. With a unit of
  // 0x100000 and the cursor at 0x180000 the length is 0x80000; if the range ends at 0x190000 it is
  // 0x10000. The cursor must lie inside a range.
  UINT64 length = unit - (currentOffset % unit);
  const UINT64 left = e.start + e.length - currentOffset;
  if (length > left) length = left;
  return static_cast<DWORD>(length);
}

// The length must come from RangeLength, which stops at the range's end: an excess would not carry
// over into the next range.
bool CImageStorageSource::Advance(UINT64 length) {
  currentOffset += length;
  if (currentOffset < extents[currentExtent].start + extents[currentExtent].length) return true;
  ++currentExtent;
  if (currentExtent >= extents.size()) return false;
  currentOffset = extents[currentExtent].start;
  return true;
}

DWORD CImageStorageSource::ReadNextFrame(BASIC_FRAME_HEADER* frame, DWORD* byteCount, UINT64* frameKey) {
  if (frame == nullptr || byteCount == nullptr || frameKey == nullptr) return ERROR_INVALID_PARAMETER;
  for (;;) {
    if (currentExtent >= extents.size()) {
      Trace(kTag, TRACE_NOTICE, L"Image storage source, get next frame, %u = %u, end of image\n",
            currentExtent, static_cast<DWORD>(extents.size()));
      return TASK_RESULT_END_OF_DATA;
    }
    const UINT64 offset = currentOffset;
    const DWORD length = RangeLength(kUnit);
    const DWORD rc = image->ReadFrame(offset, length, frame);
    if (rc == HBX_ERROR_NO_DATA) {
      // The result can be ignored, as the top of the loop tests for the end.
      Advance(length);
      continue;
    }
    // The cursor has not moved yet, so another call after an error reads the same range again.
    if (rc != 0) return rc;
    UINT64 bytes = 0;
    // A count above the limit is taken as 0, which keeps the loop within the limit and reports no
    // bytes.
    const DWORD count = frame->ExtentCount <= BASIC_FRAME_MAX_EXTENTS ? frame->ExtentCount : 0;
    for (DWORD i = 0; i < count; ++i) bytes += frame->Extents[i].SourceLength;
    *byteCount = static_cast<DWORD>(bytes);
    *frameKey = frame->Key;
    Advance(length);
    return 0;
  }
}
