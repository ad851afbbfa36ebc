// The check-image operations: read every stored extent of one image version
// and decode it, writing nothing. Results are the task's codes; the running
// job's progress interface (g_TaskDisplayer) gets the total and the finish.
#pragma once

#include "engine/operation_params.h"
#include "engine/task_result.h"
#include "image/basic_image.h"
#include "platform/types.h"

// Chooses the operation by the path's extension (".hpi", ".hdi", any case);
// 0x70000041 for anything else. The record's key is padded in place.
TaskResultCode VerifyImage(VerifyImageParams& params);

// key: a writable field of OPERATION_KEY_BYTES bytes, padded in place.
DWORD VerifyFullImage(const WCHAR* path, char* key);
DWORD VerifyDiffImage(const WCHAR* path, int versionIndex, char* key);

// The shared run over an image object not yet opened; deletes the image.
DWORD VerifyImageObject(CBasicImage* image, const WCHAR* path, char* key, DWORD readsInFlight = 1);
