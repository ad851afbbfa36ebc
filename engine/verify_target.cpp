/*
 * Runs an image's frames through decryption and decompression and only counts the plain bytes, so
 * a check needs no destination. Each worker thread sets up its contexts first, because decoding
 * goes into that thread's own work buffer. A frame then arrives either directly, where its size is
 * added to the running total, or with a queued request, where its size is handed back in the
 * request. The total is logged at the end.
 */
#include "engine/verify_target.h"

#include <cstring>

#include "engine/decode_frame.h"
#include "engine/thread_contexts.h"
#include "image/codec_table.h"
#include "storage/trace_log.h"

namespace {
constexpr const WCHAR* kTag = L"ImageLib";
}

CDummyStorage::CDummyStorage() : CStorageBase(STORAGE_TYPE_DUMMY) {
  SetName(L"ImageVerifyer");
  readOnly = 0;
  asyncCapable = 1;
}

CVerifyTarget::CVerifyTarget() : CStorageTarget(new CDummyStorage(), 2, 1) {}

CVerifyTarget::~CVerifyTarget() = default;

DWORD CVerifyTarget::ThreadCtxInit() {
  const DWORD rc = InitImageReadContext(GetCompressionType(), GetEncryptAlgorithm(), key);
  if (rc == 0)
    Trace(kTag, TRACE_INFO, L"CVerifyTarget::ThreadCtxInit succeeded\n");
  else
    Trace(kTag, TRACE_ERROR, L"CVerifyTarget::ThreadCtxInit failed(%u)\n", rc);
  return rc;
}

void CVerifyTarget::ThreadCtxUninit() {
  ImageCtxUninit();
  Trace(kTag, TRACE_INFO, L"CVerifyTarget::ThreadCtxUninit\n");
}

DWORD CVerifyTarget::Decode(BASIC_FRAME_HEADER* frame, UINT64* decodedBytes) {
  DWORD size = 0;
  BASIC_FRAME_HEADER output{};
  output.Buffer = static_cast<BYTE*>(TlsGetWorkBuffer(1, &size));
  BASIC_FRAME_HEADER* decoded = &output;
  // A thread whose contexts could not be made has no place to decode into.
  if (output.Buffer == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
  const DWORD rc = DecodeFrame(frame, &decoded);
  if (rc != 0) return rc;
  UINT64 bytes = 0;
  // The count comes from the decoded header, so the array's size bounds the loop as well. Extents
  // of 4096 and 512 bytes give 4608.
  for (DWORD i = 0; i < decoded->ExtentCount && i < BASIC_FRAME_MAX_EXTENTS; ++i)
    bytes += decoded->Extents[i].SourceLength;
  *decodedBytes = bytes;
  return 0;
}

DWORD CVerifyTarget::WriteFrame(BASIC_FRAME_HEADER* frame, DWORD byteCount, UINT64) {
  UINT64 decoded = 0;
  const DWORD rc = Decode(frame, &decoded);
  if (rc != 0) return rc;
  // A difference is only logged: the frame still succeeds, and the total takes the decoded size.
  if (decoded != byteCount)
    Trace(kTag, TRACE_INFO, L"Data to process: %I64u, actually processed: %I64u\n",
          static_cast<UINT64>(byteCount), decoded);
  AddProcessedBytes(decoded);
  return 0;
}

DWORD CVerifyTarget::QueueRequest(FrameRequest* request) {
  // Once a failure is stored, later requests get its code back without being posted.
  const DWORD failed = lastError.load();
  if (failed != 0) return failed;
  if (PostRequest(request)) return 0;
  // A failed post must not return 0, which would tell the caller that the request was queued.
  const DWORD rc = GetLastError() != 0 ? GetLastError() : ERROR_NOT_ENOUGH_MEMORY;
  Trace(kTag, TRACE_WARNING, L"Verify target could not queue request(%u)\n", rc);
  lastError.store(rc);
  return rc;
}

DWORD CVerifyTarget::ProcessRequest(BASIC_FRAME_HEADER* frame, FrameRequest* request) {
  UINT64 decoded = 0;
  const DWORD rc = Decode(frame, &decoded);
  if (rc != 0) return rc;
  if (request != nullptr) {
    // No I/O is issued here, so both counts are set alike and the request shows nothing
    // outstanding.
    request->iosSubmitted = frame->ExtentCount;
    request->iosCompleted = frame->ExtentCount;
    request->bytesCompleted = static_cast<DWORD>(decoded);
    request->byteCount = static_cast<DWORD>(decoded);
  }
  return 0;
}

DWORD CVerifyTarget::Finalize() {
  Trace(kTag, TRACE_NOTICE, L"Total image data: %I64u\n", GetProcessedBytes());
  return 0;
}
