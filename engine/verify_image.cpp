#include "engine/verify_image.h"

#include <cstring>
#include <cwctype>
#include <memory>
#include <new>
#include <string>

#include "engine/current_task.h"
#include "engine/image_damage.h"
#include "engine/image_layout_check.h"
#include "engine/image_version_check.h"
#include "engine/image_source.h"
#include "engine/image_task.h"
#include "engine/task_displayer.h"
#include "engine/task_result.h"
#include "engine/verify_target.h"
#include "image/codec_table.h"
#include "image/hbx_image.h"
#include "image/head_region.h"
#include "platform/errors.h"
#include "platform/format.h"
#include "platform/memory.h"
#include "storage/error_text.h"
#include "storage/impersonation.h"
#include "storage/trace_log.h"

namespace {
constexpr const WCHAR* kTag = L"ImageOps";

void Finish(DWORD rc) {
  if (g_TaskDisplayer != nullptr) g_TaskDisplayer->Finish(rc);
}

// A line of the log that the progress interface shows as its message.
void Report(int level, const std::wstring& line) {
  Trace(kTag, level, L"%s", line.c_str());
  std::wstring message = line;
  while (!message.empty() && message.back() == L'\n') message.pop_back();
  if (g_TaskDisplayer != nullptr) g_TaskDisplayer->SetMessageText(message.c_str());
}

// A damaged copy of the head region does not stop the check (the other one
// stands in, as every reader takes it), but the user learns of it while the
// image can still be mended from the whole copy. A copy that cannot be read
// fails the check: 0 or that error.
DWORD WarnOfDamagedCopy(const WCHAR* path) {
  bool head = false, tail = false, written = false;
  const DWORD rc = CheckHeadRegionCopies(path, &head, &tail, &written);
  if (rc != 0) {
    Report(TRACE_ERROR, FormatString(L"Could not read the header copies of image %s(%u)\n", path, rc));
  } else if (head != tail && (!head || written)) {
    Report(TRACE_WARNING,
           head ? FormatString(L"The tail copy of the header of image %s is damaged\n", path)
                : FormatString(L"The head copy of the header of image %s is damaged, its tail copy stands in\n",
                               path));
  }
  return rc;
}

// A check the image's data failed says why in words, unless the job's own
// parts did: a code alone does not tell a damaged image from a disk that
// could not read it. A note shown before (a damaged header copy) stays.
void SayWhyTheDataFailed(const WCHAR* path, DWORD rc, const std::wstring& before) {
  if (g_TaskDisplayer == nullptr || rc == 0 || rc == TASK_RESULT_USER_ABORT) return;
  if (g_TaskDisplayer->GetMessageText() != before) return;
  std::wstring why = ImageDamageWords(path, rc);
  if (why.empty()) why = FormatString(L"The check of image %s stopped: %s(%u)", path, FailureWords(rc), rc);
  Trace(kTag, TRACE_ERROR, L"%s\n", why.c_str());
  const std::wstring message = before.empty() ? why : before + L"\n" + why;
  g_TaskDisplayer->SetMessageText(message.c_str());
}

std::wstring LowerExtension(const std::wstring& path) {
  const size_t dot = path.rfind(L'.');
  if (dot == std::wstring::npos) return L"";
  // A dot inside a folder name is no extension.
  const size_t slash = path.find_last_of(L"\\/");
  if (slash != std::wstring::npos && slash > dot) return L"";
  std::wstring ext = path.substr(dot + 1);
  for (WCHAR& c : ext) c = static_cast<WCHAR>(std::towlower(c));
  return ext;
}
}  // namespace

DWORD VerifyImageObject(CBasicImage* imageObject, const WCHAR* path, char* key, DWORD readsInFlight) {
  // Owners first: every return below frees the image and the source.
  std::unique_ptr<CBasicImage> image(imageObject);
  if (!image) {
    Finish(ERROR_NOT_ENOUGH_MEMORY);
    return ERROR_NOT_ENOUGH_MEMORY;
  }
  std::unique_ptr<CImageStorageSource> source(
      new (std::nothrow) CImageStorageSource(image.get(), 0x8000FFFF, 0, g_Impersonation, readsInFlight));
  if (!source) {
    Finish(ERROR_NOT_ENOUGH_MEMORY);
    return ERROR_NOT_ENOUGH_MEMORY;
  }
  DWORD rc = source->Init();
  if (rc != 0) {
    if (g_TaskDisplayer != nullptr) g_TaskDisplayer->SetMessageText(source->GetErrorText());
    Finish(rc);
    Trace(kTag, TRACE_ERROR, L"Could not initialize image %s(%s)\n", path, source->GetErrorText());
    return rc;
  }
  // A version the image does not hold is refused before any of its data is read.
  std::wstring missing;
  rc = CheckImageVersion(image.get(), path, &missing);
  if (rc != 0) {
    Report(TRACE_ERROR, missing);
    Finish(rc);
    return rc;
  }
  rc = WarnOfDamagedCopy(path);
  if (rc != 0) {
    Finish(rc);
    return rc;
  }
  const DWORD algorithm = image->GetEncryptAlgorithm();
  if (algorithm != 0) {
    PadCipherKey(key, algorithm);
    if (!image->CheckEncryptKey(key)) {
      Finish(TASK_RESULT_INVALID_KEY);
      Trace(kTag, TRACE_ERROR, L"The encryption key is invalid for image %s\n", path);
      return TASK_RESULT_INVALID_KEY;
    }
    source->SetKey(key);
  }
  // What a restore would refuse fails the check too.
  std::wstring why;
  rc = CheckImageTables(image.get(), path, &why);
  if (rc != 0) {
    Report(TRACE_ERROR, why);
    Finish(rc);
    return rc;
  }
  UINT64 total = 0;
  if (!image->GetDataBytes(0x8000FFFF, &total)) {
    // A chain without the version (or without any) stores nothing to count.
    Report(TRACE_WARNING, FormatString(L"No data is stored in image %s\n", path));
    total = 0;
  } else {
    total = source->GetTotalSize();
  }
  if (g_TaskDisplayer != nullptr) g_TaskDisplayer->SetTotal(total);

  std::unique_ptr<CVerifyTarget> target(new (std::nothrow) CVerifyTarget());
  if (!target) {
    Finish(ERROR_NOT_ENOUGH_MEMORY);
    return ERROR_NOT_ENOUGH_MEMORY;
  }
  target->SetCompressionType(image->GetCompressionType());
  // An algorithm it cannot decrypt is logged; its frames then fail to decode.
  target->SelectCipher(algorithm, key);

  CSingleImageTask* task = new (std::nothrow) CSingleImageTask(source.get(), target.get(), g_TaskDisplayer);
  if (task == nullptr) {
    Trace(kTag, TRACE_ERROR, L"Could not create image task object\n");
    Finish(ERROR_NOT_ENOUGH_MEMORY);
    return ERROR_NOT_ENOUGH_MEMORY;
  }
  const std::wstring before = g_TaskDisplayer != nullptr ? g_TaskDisplayer->GetMessageText() : std::wstring();
  rc = RunPublishedTask(task, nullptr);
  SayWhyTheDataFailed(path, rc, before);
  Trace(kTag, TRACE_NOTICE, L"Total data: %I64u, processed: %u\n",
        g_TaskDisplayer != nullptr ? g_TaskDisplayer->GetTotalBytes() : 0ull,
        static_cast<DWORD>(g_TaskDisplayer != nullptr ? g_TaskDisplayer->GetProcessedBytes() : 0ull));
  Finish(rc);
  return rc;
}

DWORD VerifyFullImage(const WCHAR* path, char* key) {
  return VerifyImageObject(new (std::nothrow) CHbxImage(path, 0, 1, 0), path, key, FULL_IMAGE_READS_IN_FLIGHT);
}

TaskResultCode VerifyImage(VerifyImageParams& params) {
  CJobThreadScope jobThread;
  DWORD rc = ImageLibInit();
  if (rc != 0) {
    SecureZeroMemory(params.key, sizeof params.key);
    Finish(rc);
    return rc;
  }
  const std::wstring ext = LowerExtension(params.imagePath);
  if (ext == L"hpi") {
    rc = VerifyFullImage(params.imagePath.c_str(), params.key);
  } else if (ext == L"hdi") {
    rc = VerifyDiffImage(params.imagePath.c_str(), params.versionIndex, params.key);
  } else {
    rc = TASK_RESULT_RESTORE_REFUSED;
    Finish(rc);
  }
  SecureZeroMemory(params.key, sizeof params.key);
  ImageLibUninit();
  return rc;
}
