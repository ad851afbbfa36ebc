// The differential-image target: opening the image with a new version,
// frame writes, and the finalization of that version.
#include "engine/diff_image_target.h"

#include <cstring>

#include "engine/task_result.h"
#include "image/codec_table.h"
#include "platform/errors.h"
#include "storage/error_text.h"
#include "storage/trace_log.h"

namespace {

template <class... A>
void Log(int level, const WCHAR* format, const A&... args) {
  Trace(L"ImageLib", level, format, args...);
}

}  // namespace

CDiffImageTarget::CDiffImageTarget(CBasicImage* target, IDiffImageVersions* imageVersions, DWORD maxOutstandingIos,
                                   CImpersonation* user)
    : CStorageTarget(target, maxOutstandingIos, 0), image(target), versions(imageVersions), impersonation(user) {}

// Has to succeed before any frame is written, since it opens the image and then creates the
// version the frames go into. When opening fails, no version has been started, so the caller has
// none to delete.
DWORD CDiffImageTarget::Configure(const HBX_IMAGE_CREATE_PARAMS* params, const WCHAR* label) {
  if (image == nullptr || versions == nullptr || params == nullptr) return ERROR_INVALID_PARAMETER;
  if (params->encryptAlgorithm == 1) {
    // Kept in the object because ThreadCtxInit needs the key later, when the caller may already
    // have wiped its parameters.
    std::memcpy(key, params->key, std::min(sizeof(key), sizeof(params->key)));
    encryptAlgorithm = 1;
  } else if (params->encryptAlgorithm != 0) {
    Log(TRACE_WARNING, L"Unsupported encrypt algorithm specified: %u\n", params->encryptAlgorithm);
  }
  DWORD rc = 0;
  {
    // Lives only for this block, so it covers opening the image and is gone before CreateVersion
    // runs.
    ImageTargetImpersonation user(impersonation);
    rc = image->Initialize(nullptr);
  }
  if (rc != 0) {
    const std::wstring why = image->GetInitializeProblem();
    SetErrorText(errorText, true, L"Could not initialize image %s, rc: %u%s%s", image->GetPath(), rc,
                 why.empty() ? L"" : L". ", why);
    return rc;
  }
  return versions->CreateVersion(label != nullptr ? label : L"");
}

// Answered by the opened image, so the compressionId in Configure's parameters plays no part.
DWORD CDiffImageTarget::GetCompressionType() { return image->GetCompressionType(); }

// Depends on Configure having run: the key and algorithm come from there, and the compression from
// the image.
DWORD CDiffImageTarget::ThreadCtxInit() {
  const DWORD rc = InitImageWriteContext(GetCompressionType(), GetEncryptAlgorithm(), key);
  if (rc == 0) {
    Log(TRACE_INFO, L"CDiffImageTarget::ThreadCtxInit succeeded\n");
  } else {
    Log(TRACE_ERROR, L"CDiffImageTarget::ThreadCtxInit failed(%u)\n", rc);
  }
  return rc;
}

void CDiffImageTarget::ThreadCtxUninit() {
  ImageCtxUninit();
  Log(TRACE_INFO, L"CDiffImageTarget::ThreadCtxUninit\n");
}

DWORD CDiffImageTarget::ResetStream() { return 0; }

// A stored failure sticks: later requests are refused with the same code and are not posted.
DWORD CDiffImageTarget::QueueRequest(FrameRequest* request) {
  const DWORD last = lastError.load();
  if (last != 0) return last;
  // Cleared so that the code read after a failed post is not left over from an earlier call. If
  // the post sets none, ERROR_GEN_FAILURE stands in, as 0 would report the request as queued.
  SetLastError(0);
  if (!PostRequest(request)) {
    DWORD rc = GetLastError();
    if (rc == 0) rc = ERROR_GEN_FAILURE;
    Log(TRACE_WARNING, L"Diff image target could not queue request(%u)\n", rc);
    lastError.store(rc);
    return rc;
  }
  return 0;
}

// Progress grows only after the image took the frame, so a failed write is not counted.
DWORD CDiffImageTarget::WriteFrame(BASIC_FRAME_HEADER* frame, DWORD byteCount, UINT64 /*key*/) {
  const DWORD rc = image->WriteFrame(*frame);
  if (rc != 0) return rc;
  AddProcessedBytes(byteCount);
  return 0;
}

// Counterpart of WriteFrame for queued requests: it reports through the request, which must not be
// null, instead of adding to the progress. Completion is all or nothing, so a failed write leaves
// bytesCompleted at 0.
DWORD CDiffImageTarget::ProcessRequest(BASIC_FRAME_HEADER* frame, FrameRequest* request) {
  Log(TRACE_DEBUG, L"Receive HBX extent frame: %I64u(%I64u - %u)\n", frame->Key, frame->Offset, frame->Length);
  request->firstError = 0;
  request->bytesCompleted = 0;
  const DWORD rc = image->WriteFrame(*frame);
  if (rc == 0) request->bytesCompleted = request->byteCount;
  return rc;
}

DWORD CDiffImageTarget::Finalize() {
  ImageTargetImpersonation user(impersonation);
  // A finalized version is a finished backup: a Cancel after it is too late.
  const DWORD finalized = TryCommit() ? versions->FinalizeLatestVersion() : TASK_RESULT_USER_ABORT;
  // The image is closed whatever the finalization gave, and a failing close
  // is not hidden behind a finalized version.
  const DWORD closed = image->Close();
  // The finalization's failure wins over the close's. An abort with a close result of 0 returns
  // the abort, while a finalized version with a close result of 5 returns 5.
  return finalized != 0 ? finalized : closed;
}
