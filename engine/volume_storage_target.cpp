/*
 * Restores a volume image in an order that keeps a half-written volume from passing for a finished
 * one. Init opens the volume and prepares the object that holds back its identifying sectors.
 * Worker threads then decode frames and write the extents, the first write clearing the volume's
 * old identity and the held parts being left out. Finalize writes those parts after a flush of the
 * rest, while Abandon clears them after a failure. An error stored in lastError stops further
 * queueing and makes Finalize refuse.
 */
#include "engine/volume_storage_target.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <new>

#include "engine/overlapped_frame_write.h"
#include "engine/target_decode.h"
#include "engine/task_result.h"
#include "engine/thread_contexts.h"
#include "image/codec_table.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/format.h"
#include "storage/error_text.h"
#include "storage/positioned_file_io.h"
#include "storage/trace_log.h"

namespace {
constexpr const WCHAR* kTag = L"ImageLib";
}  // namespace

CVolumeStorageTarget::CVolumeStorageTarget(CVolumeStorage* volumeObject)
    : CStorageTarget(volumeObject, 2, 0), volume(volumeObject) {}

// The pool stops before the volume closes, because its workers write through the volume's handle.
CVolumeStorageTarget::~CVolumeStorageTarget() {
  writePool.Stop();
  if (volume != nullptr) volume->Close();
}

DWORD CVolumeStorageTarget::Init() {
  DWORD rc = volume->Initialize();
  if (rc != 0) {
    SetErrorText(errorText, true, L"Could not initialize object for volume %s\n", volume->GetName());
    return rc;
  }
  // A negative length becomes 0 instead of a huge unsigned size. The held range is computed from
  // the shorter of image and volume: a 300 MB image on a 200 MB volume gives 200 MB, and an image
  // length of 0 gives the whole volume.
  const UINT64 volumeLength = volume->length > 0 ? static_cast<UINT64>(volume->length) : 0;
  // Held in the volume's own sectors: the writes around them must be whole ones.
  identity.reset(new (std::nothrow) CIdentitySectors(
      imageLength != 0 ? std::min(imageLength, volumeLength) : volumeLength, volume->geometry.BytesPerSector));
  if (!identity || !identity->Ready()) return ERROR_NOT_ENOUGH_MEMORY;
  // Opened last, so running out of memory above leaves the volume unopened for writing.
  return volume->OpenForWrite(IsAsynchronous() ? 1 : 0);
}

void CVolumeStorageTarget::CancelStorageIo() {
  // The lock makes the test and the cancel one step, so Abandon cannot begin its clearing writes
  // between them and have them cancelled.
  std::lock_guard<std::mutex> guard(cancelLock);
  if (!clearing) CancelHandleIo(volume->volumeHandle);
}

CIdentitySectors::WriteFn CVolumeStorageTarget::VolumeWriter() {
  return [this](UINT64 offset, const BYTE* data, DWORD length) { return volume->WriteAt(offset, data, length); };
}

CIdentitySectors::ReadFn CVolumeStorageTarget::VolumeReader() {
  // A short read comes back as an end-of-file error, so the caller cannot take a partly filled
  // buffer for a full one.
  return [this](UINT64 offset, BYTE* data, DWORD length) -> DWORD {
    DWORD done = 0;
    const DWORD rc = PositionedFileIo(volume->volumeHandle, offset, data, length, 0, &done, volume->volumeOverlapped);
    return rc == 0 && done != length ? static_cast<DWORD>(ERROR_HANDLE_EOF) : rc;
  };
}

DWORD CVolumeStorageTarget::ClearVolumeOwn() {
  // Once: the file system the volume held stops being one before the first
  // byte of the image lands there; the writes after wait for this one.
  std::lock_guard<std::mutex> guard(clearOwnLock);
  // The clearing is tried once. Later callers get its stored result, so a failed first attempt
  // also fails the writes that follow instead of letting image data land on a volume that still
  // has its old identity.
  if (ownCleared) return identity->ClearOwnResult();
  ownCleared = true;
  // The volume's whole length is used here, not the image's, since the old file system may reach
  // further than the new one.
  const UINT64 volumeLength = volume->length > 0 ? static_cast<UINT64>(volume->length) : 0;
  const DWORD rc = identity->ClearOwn(VolumeReader(), VolumeWriter(), volumeLength);
  if (rc != 0) {
    Trace(kTag, TRACE_ERROR, L"Volume %s, its old boot sector could not be cleared(%u)\n", volume->GetName(), rc);
    return rc;
  }
  // Flushed while the lock is still held, so writers waiting for it start only after the flush
  // call has returned.
  FlushFileBuffers(volume->volumeHandle);
  Trace(kTag, TRACE_NOTICE, L"Volume %s, its old boot sector is cleared\n", volume->GetName());
  return 0;
}

DWORD CVolumeStorageTarget::Finalize() {
  // A stored write error ends the restore before the identifying sectors go out, so an incomplete
  // volume is not given a valid identity.
  const DWORD failed = lastError.load();
  if (failed != 0) {
    SetErrorText(errorText, true, L"Volume %s, a write failed(%u)\n", volume->GetName(), failed);
    return failed;
  }
  if (AbortedBeforeCommit()) return TASK_RESULT_USER_ABORT;
  // Every other byte first: only then may the volume look restored.
  FlushFileBuffers(volume->volumeHandle);
  // From here the volume can be recognized as a file system, so no image data may be written after
  // this step.
  const DWORD rc = identity->WriteKept(VolumeWriter());
  if (rc != 0) {
    SetErrorText(errorText, true, L"Volume %s, its boot sector could not be written(%u)\n", volume->GetName(), rc);
    return rc;
  }
  FlushFileBuffers(volume->volumeHandle);
  // Held bytes count as processed only once they are on the volume. The exchange leaves 0 behind,
  // so a repeated call adds nothing twice.
  AddProcessedBytes(heldBytes.exchange(0));
  return 0;
}

// Nothing needs undoing when Init never got as far as the identity object, when no write was made,
// or when the identifying sectors were completed. In between, the volume holds part of an image
// and its identity is cleared.
void CVolumeStorageTarget::Abandon(DWORD) {
  if (!identity || !identity->Written() || identity->Complete()) return;
  // A Cancel that comes meanwhile must not stop these writes.
  {
    std::lock_guard<std::mutex> guard(cancelLock);
    clearing = true;
  }
  const DWORD rc = identity->Clear(VolumeWriter());
  // Kept for FailureState, which then warns that the volume may still look like a file system.
  uncleared = rc != 0;
  if (rc != 0)
    Trace(kTag, TRACE_ERROR, L"Volume %s is incomplete, its boot sector could not be cleared(%u)\n",
          volume->GetName(), rc);
  else
    Trace(kTag, TRACE_NOTICE, L"Volume %s is incomplete, its boot sector is cleared\n", volume->GetName());
  FlushFileBuffers(volume->volumeHandle);
  // Cancelling works again only after the clearing writes and their flush are over.
  std::lock_guard<std::mutex> guard(cancelLock);
  clearing = false;
}

// An empty text means there is nothing to report: either no identity object was made or the
// restore was completed. Otherwise the text tells an untouched volume from an incomplete one.
std::wstring CVolumeStorageTarget::FailureState() const {
  if (!identity || identity->Complete()) return std::wstring();
  if (!identity->Written()) return FormatString(L"volume %s was not changed", volume->GetName());
  return FormatString(uncleared ? L"volume %s is incomplete and may still look like a file system"
                                : L"volume %s is incomplete",
                      volume->GetName());
}

// Clears the old identity before anything else, so each write path that comes through here keeps
// that order.
template <class Write>
DWORD CVolumeStorageTarget::WriteUnheld(UINT64 offset, BYTE* data, DWORD length, Write&& write) {
  DWORD rc = ClearVolumeOwn();
  if (rc != 0) return rc;
  CIdentitySectors::Pieces pieces;
  DWORD count = 0, held = 0;
  // Take splits the range into the pieces to write now and the number of bytes held back. With no
  // pieces the loop does nothing and the call succeeds; the bytes then show only in heldBytes
  // until Finalize.
  identity->Take(offset, data, length, &pieces, &count, &held);
  heldBytes.fetch_add(held);
  for (DWORD i = 0; rc == 0 && i < count; ++i)
    rc = write(pieces[i].offset, const_cast<BYTE*>(pieces[i].data), pieces[i].length);
  return rc;
}

DWORD CVolumeStorageTarget::ThreadCtxInit() {
  const DWORD rc = InitImageReadContext(GetCompressionType(), GetEncryptAlgorithm(), key);
  if (rc == 0)
    Trace(kTag, TRACE_INFO, L"CVolumeStorageTarget::ThreadCtxInit succeeded\n");
  else
    Trace(kTag, TRACE_ERROR, L"CVolumeStorageTarget::ThreadCtxInit failed(%u)\n", rc);
  return rc;
}

void CVolumeStorageTarget::ThreadCtxUninit() {
  ImageCtxUninit();
  Trace(kTag, TRACE_INFO, L"CVolumeStorageTarget::ThreadCtxUninit\n");
}

DWORD CVolumeStorageTarget::QueueRequest(FrameRequest* request) {
  const DWORD failed = lastError.load();
  if (failed != 0) return failed;
  if (PostRequest(request)) return 0;
  const DWORD rc = GetLastError() != 0 ? GetLastError() : ERROR_NOT_ENOUGH_MEMORY;
  Trace(kTag, TRACE_WARNING, L"Volume storage destination could not queue request(%u)\n", rc);
  lastError.store(rc);
  return rc;
}

// Shared by the direct and the overlapped path, which differ only in the write they pass in. The
// decoded header is read only when decoding succeeded, and the first failing write ends the loop.
template <class Write>
DWORD CVolumeStorageTarget::ForEachExtent(BASIC_FRAME_HEADER* frame, Write&& write) {
  BASIC_FRAME_HEADER output;
  BASIC_FRAME_HEADER* decoded = nullptr;
  DWORD rc = DecodeIntoWorkBuffer(*this, frame, &output, &decoded);
  const UINT64 volumeLength = volume->length > 0 ? static_cast<UINT64>(volume->length) : 0;
  for (DWORD i = 0; rc == 0 && i < decoded->ExtentCount; ++i) {
    const BASIC_FRAME_EXTENT& e = decoded->Extents[i];
    if (e.SourceLength == 0) continue;
    // A sum that wraps past 64 bits comes out below Key and is refused. The length is compared
    // with the room left, not added to the offset, so that test cannot overflow: on a volume of
    // 1048576 bytes, 8192 bytes at 1044480 are refused because only 4096 remain.
    const UINT64 offset = decoded->Key + e.Offset;
    // An image of a larger volume must not write past this one's end.
    if (offset < decoded->Key || offset > volumeLength || e.SourceLength > volumeLength - offset) {
      Trace(kTag, TRACE_ERROR, L"Block %I64u, extent %u(%I64u - %u) lies past the end of volume %s\n", decoded->Key, i,
            offset, e.SourceLength, volume->GetName());
      // Extents before this one may already have been written, so the volume can be changed even
      // though the frame fails.
      return ERROR_INVALID_PARAMETER;
    }
    rc = WriteUnheld(offset, decoded->Buffer + e.Position, e.SourceLength, write);
  }
  return rc;
}

DWORD CVolumeStorageTarget::WriteFrame(BASIC_FRAME_HEADER* frame, DWORD byteCount, UINT64) {
  UINT64 written = 0;
  const UINT64 key = frame != nullptr ? frame->Key : 0;
  const DWORD rc = ForEachExtent(frame, [&](UINT64 offset, BYTE* data, DWORD length) -> DWORD {
    const DWORD result = volume->WriteAt(offset, data, length);
    if (result != 0) {
      Trace(kTag, TRACE_ERROR, L"Block %I64u, could not write frame %I64u - %u to volume %s, (%u)\n", key, offset,
            length, volume->GetName(), result);
      return result;
    }
    Trace(kTag, TRACE_DEBUG, L"Block %I64u, write %I64u - %u to volume %s successfully\n", key, offset, length,
          volume->GetName());
    // Held bytes are not included. A frame of 65536 bytes with 8192 held back counts 57344 and
    // logs a difference below, although nothing was lost.
    written += length;
    return 0;
  });
  // What reached the volume counts, even in a frame that then failed.
  AddProcessedBytes(written);
  if (rc != 0) {
    // Stored only if no error is there yet, so when several writes fail Finalize reports the first
    // code and not a later consequence.
    DWORD none = 0;
    lastError.compare_exchange_strong(none, rc);
    return rc;
  }
  if (written != byteCount)
    Trace(kTag, TRACE_INFO, L"Data to process: %I64u, actually processed: %I64u\n", static_cast<UINT64>(byteCount),
          written);
  return 0;
}

DWORD CVolumeStorageTarget::ProcessRequest(BASIC_FRAME_HEADER* frame, FrameRequest* request) {
  // Without a request there is nothing to track overlapped writes with, so the frame takes the
  // direct path. The 0 passed as its byte count affects only the trace.
  if (request == nullptr || frame == nullptr) return WriteFrame(frame, 0, 0);
  const UINT64 key = frame->Key;
  COverlappedFrameWrite batch(request);
  UINT64 toWrite = 0;
  const DWORD rc = ForEachExtent(frame, [&](UINT64 offset, BYTE* data, DWORD length) -> DWORD {
    const DWORD result = batch.Write(length, volume->volumeHandle, [&](AsyncIoCallback callback, void* user) {
      return volume->SubmitAsyncIo(offset, data, length, 1, callback, user);
    });
    if (result != 0) {
      Trace(kTag, TRACE_ERROR, L"Block %I64u, could not submit write %I64u - %u to volume %s(%u)\n", key, offset,
            length, volume->GetName(), result);
      return result;
    }
    Trace(kTag, TRACE_DEBUG, L"Block %I64u, write %I64u - %u to volume %s submitted successfully\n", key, offset,
          length, volume->GetName());
    toWrite += length;
    return 0;
  });
  // Called even when an extent failed, because earlier extents of the frame may already be
  // submitted. toWrite covers only the writes that were accepted, so held bytes are not expected
  // back.
  return batch.Finish(rc, *frame, toWrite, *this, L"**** Block %I64u, frame data %u bytes, but %u bytes written\n");
}
