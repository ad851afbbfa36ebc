// The differential backup: a new version of the ".hdi" beside a full image,
// holding what the change scan did not find equal to the chain's newest
// version. A failed backup removes only its own version.
#include <algorithm>
#include <cstring>
#include <new>

#include "engine/create_image.h"
#include "engine/diff_image_target.h"
#include "engine/snapshot_job_context.h"
#include "engine/task_displayer.h"
#include "image/codec_table.h"
#include "image/diff_chain.h"
#include "image/hbx_diff_image.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/format.h"
#include "platform/memory.h"
#include "storage/impersonation.h"
#include "storage/product_settings.h"
#include "storage/trace_log.h"

CJobContext* g_JobContext = nullptr;

const WCHAR* JobAbortEventName() {
  return g_JobContext && !g_JobContext->abortEventName.empty() ? g_JobContext->abortEventName.c_str() : nullptr;
}

namespace {

constexpr const WCHAR* kTag = L"ImageLib";

class DiffVersions : public IDiffImageVersions {
 public:
  explicit DiffVersions(CHbxDiffImage* image) : image(image) {}
  DWORD CreateVersion(const WCHAR* label) override { return image->CreateVersion(label); }
  DWORD FinalizeLatestVersion() override { return image->FinalizeLatestVersion(); }

 private:
  CHbxDiffImage* image;
};

void CopyMessage(const WCHAR* text) {
  if (g_TaskDisplayer && text && *text) g_TaskDisplayer->SetMessageText(text);
}

}  // namespace

std::wstring MakeDiffVersionLabel() {
  const FILETIME* given = g_JobContext ? &g_JobContext->backupTime : nullptr;
  if (given && (given->dwLowDateTime | given->dwHighDateTime) == 0) given = nullptr;
  WCHAR label[kImageLabelChars];
  FormatImageLabel(L"Harborix", given, label);
  return label;
}

DWORD BackupDiskToDiffImage(CDiskStorageSource* source, const std::wstring& basePath, const std::wstring& label,
                            DWORD compression, DWORD encryption, const char* keyText) {
  // The chain's store and the scan's reads check the key in the padded form
  // that verify and restore use.
  char key[OPERATION_KEY_BYTES] = {};
  if (keyText) std::strncpy(key, keyText, sizeof key - 1);
  PadCipherKey(key, encryption);

  std::wstring diffPath;
  DWORD result = 0;
  {
    if (g_Impersonation) g_Impersonation->Impersonate();
    result = HbxCreateDiffImage(basePath.c_str(), &diffPath, compression, encryption, key);
    if (g_Impersonation) g_Impersonation->Revert();
  }
  // A chain this backup starts goes again when it fails: an empty ".hdi"
  // would stand for a chain with no version.
  const bool createdChain = result == 0;
  if (result != 0 && result != ERROR_FILE_EXISTS) {
    // A chain beside a base it was not made on: the chain itself says which
    // base it expects, and the user needs that more than the code.
    std::wstring why;
    if (result == HBX_ERROR_BASE_MISMATCH && !diffPath.empty()) {
      CHbxDiffImage chain(diffPath.c_str(), HBX_DIFF_VERSION_NONE, HBX_DIFF_OPEN_STORE_ONLY, 0, 1, 0);
      if (chain.Initialize(nullptr) != 0) why = chain.GetInitializeProblem();
      chain.Close();
    }
    ReportCreateRefusal(TRACE_ERROR, FormatString(L"Could not create diff image %s based on %s(%u)%s%s\n", diffPath,
                                                  basePath.c_str(), result, why.empty() ? L"" : L". ", why));
    SecureZeroMemory(key, sizeof key);
    return result;
  }
  CHbxDiffImage* image =
      new (std::nothrow) CHbxDiffImage(diffPath.c_str(), HBX_DIFF_VERSION_NONE, HBX_DIFF_OPEN_STORE_ONLY, 0, 0, 0);
  DiffVersions versions(image);
  CDiffImageTarget* target = image ? new (std::nothrow) CDiffImageTarget(image, &versions, 1, g_Impersonation) : nullptr;
  if (!image || !target) {
    delete image;
    SecureZeroMemory(key, sizeof key);
    return ERROR_NOT_ENOUGH_MEMORY;
  }
  bool versionStarted = false;
  result = source->Init();
  if (result != 0) {
    CopyMessage(source->GetErrorText());
  } else {
    result = source->ScanDiffVolumes(diffPath.c_str(), key, g_Impersonation);
    if (result != 0) CopyMessage(source->GetErrorText());
  }
  if (result == 0) {
    if (g_TaskDisplayer) g_TaskDisplayer->SetTotal(source->GetTotalSize());
    HBX_IMAGE_CREATE_PARAMS params{};
    params.kind = 4;  // what a version of the store is recorded as
    params.compressionId = compression;
    params.encryptAlgorithm = encryption;
    std::memcpy(params.key, key, std::min(sizeof params.key, sizeof key));
    result = target->Configure(&params, label.c_str());
    SecureZeroMemory(params.key, sizeof params.key);
    if (result != 0) CopyMessage(target->GetErrorText());
    versionStarted = result == 0;
  }
  if (result == 0) result = RunCreateTask(source, target);
  if (result != 0 && versionStarted) {
    // The earlier versions and the base stay as they were.
    image->DeleteLatestVersion();
  }
  SecureZeroMemory(key, sizeof key);
  delete target;
  delete image;
  if (result != 0 && createdChain) {
    if (g_Impersonation) g_Impersonation->Impersonate();
    if (DeleteFileW(LongPathW(diffPath.c_str()).c_str()))
      Trace(kTag, TRACE_NOTICE, L"Delete diff image file %s successfully\n", diffPath);
    else
      Trace(kTag, TRACE_ERROR, L"Could not delete diff image file %s(%u)\n", diffPath, GetLastError());
    if (g_Impersonation) g_Impersonation->Revert();
  }
  return result;
}
