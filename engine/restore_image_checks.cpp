/*
 * Carries a restore from its refusal checks to the end of its task, for disk and volume
 * destinations alike. A job's manager is opened first, then its image source, and the task runs
 * last with a target the caller supplies; RestoreJobBase holds the manager and source and takes
 * them down in its destructor. Refusals meet in RestoreReportState, which writes standard output,
 * the trace log and the progress message. A thread-local pointer, set by CUnchangedDestination,
 * lets RestoreReport add that the destination is untouched until the scope is ended.
 */
#include "engine/restore_image_checks.h"

#include <cstdio>
#include <cstring>
#include <cwctype>
#include <new>
#include <utility>

#include "engine/current_task.h"
#include "engine/decode_frame.h"
#include "engine/image_damage.h"
#include "engine/image_version_check.h"
#include "engine/image_task.h"
#include "engine/task_displayer.h"
#include "engine/task_result.h"
#include "image/codec_table.h"
#include "image/hbx_diff_image.h"
#include "image/hbx_image.h"
#include "image/image_paths.h"
#include "platform/errors.h"
#include "platform/strings.h"
#include "platform/volumes.h"
#include "storage/disk_storage.h"
#include "storage/error_text.h"
#include "storage/impersonation.h"
#include "storage/partition_mask.h"
#include "storage/partition_storage.h"
#include "storage/system_storage.h"
#include "storage/system_utils_layout.h"
#include "storage/trace_log.h"

namespace {
constexpr const WCHAR* kTag = L"ImageOps";
// More partitions than a layout record of the image can describe sensibly.
constexpr DWORD kFlatCapacity = 256;

std::wstring FoldPath(const WCHAR* path) {
  std::wstring folded = path != nullptr ? path : L"";
  for (WCHAR& c : folded) c = c == L'/' ? L'\\' : static_cast<WCHAR>(std::towupper(c));
  return folded;
}

// Expects the path already folded and folds only the root. The closing backslash keeps the match
// on whole folder names: root "D:\Data" becomes "D:\DATA\", which matches "D:\DATA\A.HPI" but not
// "D:\DATABASE\A.HPI". An empty root matches nothing.
bool StartsWithRoot(const std::wstring& foldedPath, const WCHAR* root) {
  std::wstring folded = FoldPath(root);
  if (folded.empty()) return false;
  if (folded.back() != L'\\') folded += L'\\';
  return foldedPath.compare(0, folded.size(), folded) == 0;
}
}  // namespace

namespace {
// Points into the live CUnchangedDestination and owns nothing, so the object must clear it before
// its name goes away. Being per thread, it does not affect reports made on other threads.
thread_local const std::wstring* t_unchanged = nullptr;
}  // namespace

CUnchangedDestination::CUnchangedDestination(std::wstring destination) : name(std::move(destination)) {
  t_unchanged = &name;
}

// Runs again from the destructor, so it must bear being called twice; it clears the pointer only
// while that still names this object.
void CUnchangedDestination::Written() {
  if (t_unchanged == &name) t_unchanged = nullptr;
}

void RestoreReport(int level, const std::wstring& text) {
  RestoreReportState(level, text,
                     t_unchanged != nullptr && !t_unchanged->empty() ? *t_unchanged + L" was not changed" : L"");
}

// With line "Bad key\n" and state "disk 3 was not changed", the message becomes "Bad key; disk 3
// was not changed", while the console and log get "Bad key" and then "Disk 3 was not changed" on
// separate lines.
void RestoreReportState(int level, const std::wstring& line, const std::wstring& destinationState) {
  // The refusal's own line stands as it is; the state of the destination
  // follows it on a line of its own, and both make the message.
  const std::wstring text = line.empty() || line.back() == L'\n' ? line : line + L"\n";
  std::wstring message = text;
  while (!message.empty() && message.back() == L'\n') message.pop_back();
  std::wstring state = destinationState;
  if (!state.empty()) {
    // Joined before the first letter is raised, as the state continues a sentence here but opens
    // its own line below.
    message += L"; " + state;
    state[0] = static_cast<WCHAR>(std::towupper(state[0]));
    state += L"\n";
  }
  std::fputs(WideToUtf8(text + state).c_str(), stdout);
  std::fflush(stdout);
  // The text goes in as an argument, not as the format, so a percent sign in a path is printed as
  // it stands.
  Trace(kTag, level, L"%s", text.c_str());
  if (!state.empty()) Trace(kTag, level, L"%s", state.c_str());
  if (g_TaskDisplayer != nullptr) g_TaskDisplayer->SetMessageText(message.c_str());
}

DWORD CheckSystemVolumes(CDiskStorage* disk, DWORD partitionSet) {
  for (DWORD number = 1; number <= 16; ++number) {
    if ((partitionSet & PartitionMaskBit(static_cast<int>(number))) == 0) continue;
    CPartitionStorage* partition = disk->FindPartition(number);
    // A number in the set with no partition on the disk is passed over here, not refused.
    if (partition == nullptr || (!partition->IsSystem() && !partition->HoldsPageFile())) continue;
    const std::wstring shown =
        partition->driveText[0] != 0 ? std::wstring(partition->driveText) + L"\\" : std::wstring(partition->shortName);
    RestoreSay(TRACE_WARNING, L"Could not restore system volume %s(%s)\n", partition->volumeName, shown.c_str());
    return ERROR_INVALID_PARAMETER;
  }
  return 0;
}

// Matches entry.number against index + 1 and stores that entry's partitionNumber: number 3 picks
// the flat entry with index 2, whatever its layout number is. The entries are changed as the loop
// goes, so after an error the earlier ones are already numbered and the list must not be used.
DWORD MapSourcePartitions(const void* layout, size_t layoutBytes, std::vector<PartitionEntry>& entries) {
  if (entries.empty()) return 0;
  std::vector<FlatPartitionEntry> flat(kFlatCapacity);
  DWORD count = 0;
  DWORD rc = FlattenDriveLayout(layout, layoutBytes, flat.data(), kFlatCapacity, &count);
  // A layout with more partitions than the buffer holds does not fail by itself; a wanted number
  // that is not found is refused below.
  if (rc != 0 && rc != ERROR_INSUFFICIENT_BUFFER) return rc;
  for (PartitionEntry& entry : entries) {
    if (entry.number == 0) {
      entry.layoutNumber = 0;
      continue;
    }
    const FlatPartitionEntry* found = nullptr;
    for (DWORD i = 0; i < count && found == nullptr; ++i)
      if (flat[i].index + 1 == entry.number) found = &flat[i];
    if (found == nullptr) {
      RestoreSay(TRACE_ERROR, L"Could not found restore source partition %u\n", entry.number);
      return ERROR_INVALID_PARAMETER;
    }
    if (found->isExtendedContainer || found->partitionNumber == 0) {
      RestoreSay(TRACE_ERROR, L"Restore source partition %u is an extended partition\n", entry.number);
      return TASK_RESULT_EXTENDED_PARTITION;
    }
    entry.layoutNumber = found->partitionNumber;
  }
  return 0;
}

std::wstring ListSetPartitions(const void* layout, size_t layoutBytes, DWORD partitionSet) {
  std::vector<FlatPartitionEntry> flat(kFlatCapacity);
  DWORD count = 0;
  const DWORD rc = FlattenDriveLayout(layout, layoutBytes, flat.data(), kFlatCapacity, &count);
  if (rc != 0 && rc != ERROR_INSUFFICIENT_BUFFER) count = 0;
  std::wstring list;
  for (DWORD i = 0; i < count; ++i) {
    const FlatPartitionEntry& e = flat[i];
    // Two numberings meet here: the set is tested by partitionNumber, but the list shows index +
    // 1. An entry with index 2 and partitionNumber 2 is chosen by the bit for 2 and printed as
    // "3".
    if (e.isExtendedContainer || e.partitionNumber == 0 ||
        (partitionSet & PartitionMaskBit(static_cast<int>(e.partitionNumber))) == 0)
      continue;
    if (!list.empty()) list += L", ";
    list += std::to_wstring(e.index + 1);
  }
  return list.empty() ? L"no partition" : list;
}

bool ImagePathOnVolume(const WCHAR* imagePath, const WCHAR* volumeName) {
  if (imagePath == nullptr || volumeName == nullptr || volumeName[0] == 0) return false;
  const std::wstring path = FoldPath(imagePath);
  std::wstring root = volumeName;
  if (root.back() != L'\\') root += L'\\';
  // The GUID root is tried first, which settles paths written in that form without asking the
  // system for mount points.
  if (StartsWithRoot(path, root.c_str())) return true;
  // The letters and folders it is mounted on name the same files.
  std::vector<WCHAR> names(1024);
  DWORD needed = 0;
  if (!GetVolumePathNamesForVolumeNameW(root.c_str(), names.data(), static_cast<DWORD>(names.size()), &needed)) {
    // ERROR_MORE_DATA brings the needed length in characters; one retry is made with a buffer of
    // that size, up to 65536.
    if (GetLastError() != ERROR_MORE_DATA || needed == 0 || needed > 0x10000) return false;
    names.assign(needed + 1, 0);
    if (!GetVolumePathNamesForVolumeNameW(root.c_str(), names.data(), static_cast<DWORD>(names.size()), &needed))
      return false;
  }
  names.back() = 0;
  // The names lie one after another, each with its own terminator, and an empty name ends the
  // list.
  for (const WCHAR* name = names.data(); *name != 0; name += std::wcslen(name) + 1)
    if (StartsWithRoot(path, name)) return true;
  return false;
}

bool ImagePathOnDisk(const WCHAR* imagePath, CDiskStorage* disk, DWORD partitionSet) {
  if (disk == nullptr) return false;
  const bool wholeDisk = (partitionSet & 0x80000000u) != 0;
  for (auto& [index, partition] : disk->partitions) {
    if (partition == nullptr || partition->isContainer) continue;
    const DWORD number = partition->PartitionNumber();
    // Partition number 0 has no bit in the set, so such a partition counts only when the whole
    // disk is being restored.
    if (!wholeDisk && (number == 0 || (partitionSet & PartitionMaskBit(static_cast<int>(number))) == 0)) continue;
    if (ImagePathOnVolume(imagePath, partition->volumeName)) return true;
  }
  return false;
}

CBasicImage* NewRestoreImage(const WCHAR* path, int versionIndex) {
  if (HbxIsFullImagePath(path)) return new (std::nothrow) CHbxImage(path, 0, 1, 0);
  return new (std::nothrow) CHbxDiffImage(path, versionIndex, HBX_DIFF_OPEN_CHECK_ALL, 0, 1, 0);
}

namespace {
// Pads the caller's key in place, so the same buffer later serves SelectCipher in RunRestoreTask
// in its padded form. The source receives the key only after the image has accepted it; with
// algorithm 0 the key is neither padded nor checked.
DWORD CheckRestoreKey(CBasicImage* image, CImageStorageSource* source, char* key, const WCHAR* path) {
  const DWORD algorithm = image->GetEncryptAlgorithm();
  if (algorithm == 0) return 0;
  PadCipherKey(key, algorithm);
  if (!image->CheckEncryptKey(key)) {
    RestoreSay(TRACE_ERROR, L"The encryption key is invalid for image %s\n", path);
    return TASK_RESULT_INVALID_KEY;
  }
  source->SetKey(key);
  return 0;
}
}  // namespace

// The source goes before the manager, and takes the image with it, so job.image must not be used
// or deleted separately once a source exists. The global is cleared because the manager is deleted
// here.
RestoreJobBase::~RestoreJobBase() {
  if (source) source->SetKey(nullptr);
  source.reset();
  if (manager != nullptr) {
    manager->Destroy();
    delete manager;
    g_SystemStorage = nullptr;
  }
}

DWORD OpenRestoreManager(RestoreJobBase& job) {
  job.manager = CSystemStorage::Create();
  if (job.manager == nullptr) {
    RestoreSay(TRACE_ERROR, L"Could not instance system storage\n");
    return ERROR_NOT_ENOUGH_MEMORY;
  }
  const DWORD rc = job.manager->Refresh();
  if (rc != 0) RestoreSay(TRACE_ERROR, L"Could not refresh system storage(%u)\n", rc);
  return rc;
}

// The steps build on each other: the image must be initialized before its version and key can be
// checked, and the total is announced only once all have passed. After a failure, whatever was
// already stored in the job is left for its destructor.
DWORD OpenRestoreSource(RestoreJobBase& job, const WCHAR* path, int versionIndex, DWORD partitionSet, char* key) {
  job.image = NewRestoreImage(path, versionIndex);
  if (job.image == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
  const DWORD reads = HbxIsFullImagePath(path) ? FULL_IMAGE_READS_IN_FLIGHT : 1;
  job.source.reset(new (std::nothrow) CImageStorageSource(job.image, partitionSet, 1, g_Impersonation, reads));
  if (!job.source) {
    // No source exists to own the image yet, so it has to be freed here.
    delete job.image;
    job.image = nullptr;
    return ERROR_NOT_ENOUGH_MEMORY;
  }
  DWORD rc = job.source->Init();
  if (rc != 0) {
    Trace(kTag, TRACE_ERROR, L"Could not initialize image %s(%s)\n", path, job.source->GetErrorText());
    // The image's own words (damaged, cut short, a missing base), and that
    // the destination was not changed.
    RestoreReport(TRACE_ERROR, job.source->GetErrorText());
    return rc;
  }
  std::wstring missing;
  rc = CheckImageVersion(job.image, path, &missing);
  if (rc != 0) {
    RestoreReport(TRACE_ERROR, missing);
    return rc;
  }
  rc = CheckRestoreKey(job.image, job.source.get(), key, path);
  if (rc != 0) return rc;
  if (g_TaskDisplayer != nullptr) g_TaskDisplayer->SetTotal(job.source->GetTotalSize());
  return 0;
}

// Must be called while the CUnchangedDestination scope is still open, so that "User abort" also
// says the destination was not changed. Any error other than ERROR_OPERATION_ABORTED returns
// before the stop request is looked at, and so keeps its own code.
DWORD EndRestoreChecks(DWORD rc) {
  if (rc != 0 && rc != ERROR_OPERATION_ABORTED) return rc;
  if (!TakeCurrentTaskCancel()) return rc;
  Trace(kTag, TRACE_NOTICE, L"Restore stopped before its task\n");
  RestoreReport(TRACE_NOTICE, L"User abort\n");
  return TASK_RESULT_USER_ABORT;
}

// RunRestoreJob calls this after its body has returned, so a job local to the body is destroyed
// before the library is shut down. When ImageLibInit failed there is nothing to undo, but Finish
// still gets the error.
void EndRestoreJob(DWORD rc, bool libraryReady) {
  if (g_TaskDisplayer != nullptr) g_TaskDisplayer->Finish(rc);
  if (libraryReady) ImageLibUninit();
}

DWORD RunRestoreTask(RestoreJobBase& job, CStorageTarget* target, const char* key) {
  target->SetCompressionType(job.image->GetCompressionType());
  target->SelectCipher(job.image->GetEncryptAlgorithm(), key);
  // This value stands as the result when the task object cannot be allocated.
  DWORD result = ERROR_NOT_ENOUGH_MEMORY;
  CSingleImageTask* task = new (std::nothrow) CSingleImageTask(job.source.get(), target, g_TaskDisplayer);
  if (task == nullptr) RestoreSay(TRACE_ERROR, L"Could not create image task object\n");
  else result = RunPublishedTask(task, nullptr);
  // Reached whether or not the task could be created, so the target does not keep the key on
  // either path.
  target->SelectCipher(job.image->GetEncryptAlgorithm(), nullptr);
  // A transfer that failed under way leaves its text with the side that
  // failed, or the task gave it to the message; either way the message says
  // what failed in words and the state the destination is left in.
  const std::wstring state = result != 0 ? target->FailureState() : std::wstring();
  if (result != 0 && g_TaskDisplayer != nullptr) {
    std::wstring why = g_TaskDisplayer->GetMessageText();
    if (result == TASK_RESULT_USER_ABORT) {
      if (!state.empty()) RestoreReportState(TRACE_WARNING, why.empty() ? std::wstring(L"User abort") : why, state);
    } else {
      // A read of the image that failed on its own bytes, or a block the
      // target could not decode, is the image's fault, not the disk's: said
      // so, with the state the disk is left in.
      const bool targetFailed = target->GetLastErrorCode() != 0 || target->GetErrorText()[0] != 0;
      // The image is considered when the source holds an error, when the target reports none, or
      // when decoding failed. ImageDamageWords may still return nothing for the result, and then
      // the general wording below is used.
      const std::wstring damaged = job.source->GetLastErrorCode() != 0 || !targetFailed || result == DECODE_FRAME_FAILED
                                       ? ImageDamageWords(job.image->GetPath(), result)
                                       : std::wstring();
      if (!damaged.empty()) {
        RestoreReportState(TRACE_ERROR, damaged + L"\n", state);
      } else {
        // The message already shown wins, then the target's text, then the source's; the generic
        // sentence with the code is used only when all are empty.
        if (why.empty()) why = target->GetErrorText()[0] != 0 ? target->GetErrorText() : job.source->GetErrorText();
        while (!why.empty() && why.back() == L'\n') why.pop_back();
        if (why.empty())
          why = FormatString(L"The restore stopped: a transfer failed(%u), the destination is not complete", result);
        // Passed on as the state, so the message reads in order: what failed, the words for the
        // result code, then the state of the destination.
        std::wstring words = FailureWords(result);
        if (!state.empty()) words += L"; " + state;
        RestoreReportState(TRACE_ERROR, why + L"\n", words);
      }
    }
  }
  Trace(kTag, TRACE_NOTICE, L"Total data: %I64u, processed: %u\n",
        g_TaskDisplayer != nullptr ? g_TaskDisplayer->GetTotalBytes() : 0ull,
        static_cast<DWORD>(g_TaskDisplayer != nullptr ? g_TaskDisplayer->GetProcessedBytes() : 0ull));
  return result;
}

