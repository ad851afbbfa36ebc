#include "engine/volume_storage_target.h"

#include <cstring>

#include "engine/target_decode.h"
#include "engine/thread_contexts.h"
#include "image/codec_table.h"
#include "platform/errors.h"
#include "storage/error_text.h"
#include "storage/trace_log.h"

namespace {
constexpr const WCHAR* kTag = L"ImageLib";
}  // namespace

CVolumeStorageTarget::CVolumeStorageTarget(CVolumeStorage* volumeObject)
    : CStorageTarget(volumeObject, 1, 0), volume(volumeObject) {}

CVolumeStorageTarget::~CVolumeStorageTarget() {
  writePool.Stop();
  std::memset(key, 0, sizeof(key));
  if (volume != nullptr) volume->Close();
}

DWORD CVolumeStorageTarget::Init() {
  DWORD rc = volume->Initialize();
  if (rc != 0) {
    SetErrorText(errorText, true, L"Could not initialize object for volume %s\n", volume->GetName());
    return rc;
  }
  return volume->OpenForWrite(IsAsynchronous() ? 1 : 0);
}

DWORD CVolumeStorageTarget::Finalize() {
  const DWORD failed = lastError.load();
  if (failed != 0) {
    SetErrorText(errorText, true, L"Volume %s, a write failed(%u)\n", volume->GetName(), failed);
    return failed;
  }
  return 0;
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

DWORD CVolumeStorageTarget::WriteExtents(BASIC_FRAME_HEADER* frame, UINT64* written) {
  *written = 0;
  BASIC_FRAME_HEADER output;
  BASIC_FRAME_HEADER* decoded = nullptr;
  DWORD rc = DecodeIntoWorkBuffer(*this, frame, &output, &decoded);
  if (rc != 0) return rc;
  const UINT64 volumeLength = volume->length > 0 ? static_cast<UINT64>(volume->length) : 0;
  for (DWORD i = 0; i < decoded->ExtentCount; ++i) {
    const BASIC_FRAME_EXTENT& e = decoded->Extents[i];
    if (e.SourceLength == 0) continue;
    const UINT64 offset = decoded->Key + e.Offset;
    // An image of a larger volume must not write past this one's end.
    rc = offset < decoded->Key || offset > volumeLength || e.SourceLength > volumeLength - offset
             ? static_cast<DWORD>(ERROR_INVALID_PARAMETER)
             : volume->WriteAt(offset, decoded->Buffer + e.Position, e.SourceLength);
    if (rc != 0) {
      Trace(kTag, TRACE_ERROR, L"Block %I64u, could not write frame %I64u - %u to volume %s, (%u)\n", decoded->Key,
            offset, e.SourceLength, volume->GetName(), rc);
      return rc;
    }
    Trace(kTag, TRACE_DEBUG, L"Block %I64u, write %I64u - %u to volume %s successfully\n", decoded->Key, offset,
          e.SourceLength, volume->GetName());
    *written += e.SourceLength;
  }
  return 0;
}

DWORD CVolumeStorageTarget::WriteFrame(BASIC_FRAME_HEADER* frame, DWORD byteCount, UINT64) {
  UINT64 written = 0;
  const DWORD rc = WriteExtents(frame, &written);
  AddProcessedBytes(written);
  if (rc != 0) {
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
  if (request == nullptr) return WriteFrame(frame, 0, 0);
  UINT64 written = 0;
  const DWORD rc = WriteExtents(frame, &written);
  request->bytesCompleted = static_cast<DWORD>(written);
  if (rc != 0) {
    Trace(kTag, TRACE_ERROR, L"Block %I64u, write frame data failed, bytes completed %u(%u)\n", frame->Key,
          request->bytesCompleted, rc);
    AddProcessedBytes(written);
    return rc;
  }
  request->byteCount = request->bytesCompleted;
  return 0;
}
