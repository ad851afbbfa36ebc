/*
 * Completes the parameter records before an operation reads them. The normalizing functions turn
 * partition lists into bit sets and give empty selections their defaults; the copy functions fill
 * fixed-size text fields that always end in a zero. The sets come from layoutNumber, so those
 * numbers must be filled in before normalizing.
 */
#include "engine/operation_params.h"

#include <cstring>
#include <cwchar>

#include "engine/task_displayer.h"
#include "engine/task_result.h"
#include "platform/memory.h"

CTaskDisplayer* g_TaskDisplayer = nullptr;

const WCHAR* TaskResultPlainText(TaskResultCode result) {
  if (result == TASK_RESULT_SUCCESS) return L"Success";
  if (result == TASK_RESULT_USER_ABORT) return L"User abort";
  return L"Failure";
}

// Duplicates do no harm, as the bits are combined with OR. An empty list gives 0, which is why
// callers handle that case themselves.
PartitionMask PartitionSetFromEntries(const std::vector<PartitionEntry>& entries) {
  PartitionMask set = 0;
  for (const PartitionEntry& entry : entries)
    set |= entry.layoutNumber == 0 ? PARTITION_MASK_OUTSIDE
                                   : PartitionMaskBit(static_cast<int>(entry.layoutNumber));
  return set;
}

void NormalizeCreateImageParams(CreateImageParams& params) {
  if (params.partitions.empty()) {
    if (params.PartitionSet == 0) params.PartitionSet = 0xFFFFFFFFu;
  } else {
    params.PartitionSet = PartitionSetFromEntries(params.partitions);
  }
  // Runs after PartitionSet is final, because the default is derived from it. A data set the
  // caller chose is kept.
  if (params.dataSet == 0 && params.PartitionSet != 0)
    params.dataSet = params.PartitionSet & ~PARTITION_MASK_OUTSIDE;
}

namespace {
void NormalizeRestoreSide(const std::vector<PartitionEntry>& entries, DWORD& set) {
  if (entries.empty()) {
    if (set == 0) set = PARTITION_MASK_ALL;
  } else {
    set = PartitionSetFromEntries(entries);
  }
}

void CopyCut(WCHAR (&field)[VOLUME_NAME_CHARS], const WCHAR* text) {
  // Clearing the whole field removes the rest of a longer earlier text and supplies the
  // terminator; a null text leaves the field empty.
  std::wmemset(field, 0, VOLUME_NAME_CHARS);
  if (!text) return;
  size_t length = std::wcslen(text);
  if (length > VOLUME_NAME_CHARS - 1) length = VOLUME_NAME_CHARS - 1;
  std::wmemcpy(field, text, length);
}
}  // namespace

void NormalizeDiskRestoreParams(DiskRestoreParams& params) {
  NormalizeRestoreSide(params.sourcePartitions, params.sourcePartitionSet);
  NormalizeRestoreSide(params.destinationPartitions, params.destinationPartitionSet);
  // Tested after both sides are complete, since the source set may only now have gained this bit
  // from its list or default.
  if (params.sourcePartitionSet & PARTITION_MASK_OUTSIDE)
    params.destinationPartitionSet = params.sourcePartitionSet;
}

void SetVolumeRestoreNames(VolumeRestoreParams& params, const WCHAR* volumeName,
                           const WCHAR* displayPath) {
  CopyCut(params.volumeName, volumeName);
  CopyCut(params.volumeDisplayPath, displayPath);
}

void CopyKeyText(char (&field)[OPERATION_KEY_BYTES], const char* text) {
  // Wipes an earlier key completely, even when text is null. The copy stops at 63 bytes, so the
  // last byte stays zero.
  SecureZeroMemory(field, OPERATION_KEY_BYTES);
  if (text) std::strncpy(field, text, OPERATION_KEY_BYTES - 1);
}
