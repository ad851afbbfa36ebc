#include "engine/create_image.h"

#include <cstdio>
#include <cstring>
#include <new>
#include <thread>

#include "engine/backup_table_check.h"
#include "engine/creator_factory.h"
#include "engine/current_task.h"
#include "engine/image_on_disk.h"
#include "engine/image_target.h"
#include "engine/image_task.h"
#include "engine/snapshot_job_context.h"
#include "engine/task_displayer.h"
#include "image/codec_table.h"
#include "image/hbx_image.h"
#include "platform/errors.h"
#include "platform/format.h"
#include "platform/memory.h"
#include "platform/strings.h"
#include "storage/disk_job_hold.h"
#include "storage/disk_storage.h"
#include "storage/error_text.h"
#include "storage/extended_partition.h"
#include "storage/partition_storage.h"
#include "storage/product_settings.h"
#include "storage/scan_stop.h"
#include "storage/system_storage.h"
#include "storage/system_utils.h"
#include "storage/trace_log.h"

namespace {
constexpr const WCHAR* kTag = L"ImageOps";
constexpr DWORD kExtendedChosen = 0x7000000F;

template <class... A>
void Refuse(int level, const WCHAR* format, const A&... args) {
  ReportCreateRefusal(level, FormatString(format, args...));
}

void CopyMessage(const WCHAR* text) {
  if (g_TaskDisplayer && text && *text) g_TaskDisplayer->SetMessageText(text);
}

DWORD BackupWriteThreads(DWORD compression) {
  constexpr DWORD kWritesInFlight = 4;
  const DWORD processors = std::thread::hardware_concurrency();
  return compression != 0 && processors > kWritesInFlight ? processors : kWritesInFlight;
}

// A line for standard output and the trace log.
void SayCreateLine(int level, const std::wstring& text) {
  std::fputs(WideToUtf8(text).c_str(), stdout);
  std::fflush(stdout);
  Trace(kTag, level, L"%s", text.c_str());
}

// The image is put at its path once it is complete: a path that is one of
// the machine's disks would put the image in that disk's place.
DWORD RefuseImageOnADisk(CSystemStorage* manager, const std::wstring& imagePath) {
  for (auto& [number, disk] : manager->disks) {
    if (!ImageLiesOnDisk(imagePath.c_str(), disk, 0)) continue;
    Refuse(TRACE_ERROR, L"Image %s is disk %u itself; no image was made\n", imagePath, number);
    return ERROR_INVALID_PARAMETER;
  }
  return 0;
}

}  // namespace

// A refusal goes to standard output, the trace log and the message text,
// so a caller without a console still learns why.
void ReportCreateRefusal(int level, const std::wstring& message) {
  std::wstring text = message;
  SayCreateLine(level, text);
  while (!text.empty() && text.back() == L'\n') text.pop_back();
  if (g_TaskDisplayer) g_TaskDisplayer->SetMessageText(text.c_str());
}

// Runs the task the way every operation does; the task is published only
// while it exists.
DWORD RunCreateTask(CStorageSource* source, CStorageTarget* target) {
  CSingleImageTask* task = new (std::nothrow) CSingleImageTask(source, target, g_TaskDisplayer);
  if (!task) {
    Refuse(TRACE_ERROR, L"Could not create image task object\n");
    return ERROR_NOT_ENOUGH_MEMORY;
  }
  return RunPublishedTask(task, JobAbortEventName());
}

DWORD BackupDiskToFullImage(CDiskStorageSource* source, const std::wstring& imagePath, DWORD compression,
                            DWORD encryption, const char* keyText) {
  // Each write-pool thread writes at its block's own offset, so several
  // writes are in flight; the same threads compress, so a compressed image
  // takes one per processor.
  CHbxImage* image = new (std::nothrow) CHbxImage(imagePath.c_str(), 0, 0, 0);
  CImageStorageTarget* target =
      image ? new (std::nothrow) CImageStorageTarget(image, BackupWriteThreads(compression)) : nullptr;
  if (!image || !target) {
    delete image;
    return ERROR_NOT_ENOUGH_MEMORY;
  }
  DWORD result = source->Init();
  if (result != 0) {
    CopyMessage(source->GetErrorText());
    delete target;
    delete image;
    return result;
  }
  if (g_TaskDisplayer) g_TaskDisplayer->SetTotal(source->GetTotalSize());

  CDiskStorage* disk = source->GetDisk();
  int systemPartition = 0, bootManagerPartition = 0;
  int systemDisk = g_SystemStorage ? g_SystemStorage->GetSystemDisk(&systemPartition, &bootManagerPartition) : -1;

  HBX_IMAGE_CREATE_PARAMS params{};
  params.kind = HBX_IMAGE_KIND_DISK;
  params.compressionId = compression;
  params.encryptAlgorithm = encryption;
  if (keyText) std::strncpy(params.key, keyText, sizeof params.key - 1);
  // Verify and restore pad the typed key before checking it; the image is
  // made with the same form, or it could never be opened again.
  PadCipherKey(params.key, encryption);
  params.backupTime = g_JobContext ? (static_cast<UINT64>(g_JobContext->backupTime.dwHighDateTime) << 32) |
                                         g_JobContext->backupTime.dwLowDateTime
                                   : 0;
  params.sourceSize = static_cast<UINT64>(disk->length);
  params.tracksPerCylinder = disk->geometry.TracksPerCylinder;
  params.sectorsPerTrack = disk->geometry.SectorsPerTrack;
  params.bytesPerSector = disk->geometry.BytesPerSector;
  params.osVersionCode = static_cast<DWORD>(GetOsVersionCode());
  if (systemDisk >= 0 && static_cast<DWORD>(systemDisk) == disk->diskNumber) {
    params.bootManagerPartition = static_cast<WORD>((bootManagerPartition & 0x7FFF) | 0x8000);
    params.systemPartition = static_cast<WORD>(systemPartition & 0x7FFF);
    params.systemFlag = 1;
  }
  // The query's result only says whether it was answered: the bus it found
  // is the disk's (other, when it was not).
  disk->QueryBusType();
  params.busType = disk->busType;
  params.diskId = disk->idText;
  params.partitionSet = source->GetPartitionSet();
  BYTE* layout = disk->layout ? CloneDriveLayout(disk->layout) : nullptr;
  params.driveLayout = layout;

  // Creates the file; the target takes the codec and the cipher.
  result = target->Configure(&params);
  SecureZeroMemory(params.key, sizeof params.key);
  if (result != 0) CopyMessage(target->GetErrorText());
  if (result == 0) result = RunCreateTask(source, target);

  if (result != 0) {
    image->Close();
    // Until the image is complete only its temporary file exists: a file
    // that was at the path before stays.
    if (image->Delete()) {
      Trace(kTag, TRACE_NOTICE, L"Delete image file %s successfully\n", imagePath.c_str());
    } else {
      DWORD error = GetLastError();
      if (error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND)
        Trace(kTag, TRACE_ERROR, L"Could not delete image file %s(%u)\n", imagePath.c_str(), error);
    }
  }
  if (layout) FreeDriveLayout(layout);
  delete target;
  delete image;
  return result;
}

TaskResultCode CreateDiskImage(CreateImageParams& params) {
  Trace(kTag, TRACE_NOTICE, L"Create image for disk %u:%08X to %s, compress: %u, encrypt: %u, take snapshot: %s\n",
        params.diskNumber, params.PartitionSet, params.imagePath.c_str(), params.compressionId,
        params.encryptAlgorithm, L"No");
  CJobThreadScope jobThread;
  ImageLibInit();
  DWORD result = 0;
  CDiskStorageSource* source = nullptr;
  CSystemStorage* manager = CSystemStorage::Create();
  if (!manager) {
    Trace(kTag, TRACE_WARNING, L"Could not instance system storage\n");
    result = ERROR_NOT_ENOUGH_MEMORY;
  }
  // Held from before its first read to the end: a disk that another job
  // writes would give an image of neither its old nor its new data.
  CDiskJobHold hold;
  if (result == 0 && hold.Take(params.diskNumber, false) != 0) {
    Refuse(TRACE_ERROR, L"Disk %u is in use by another job; no image was made\n", params.diskNumber);
    result = ERROR_LOCK_VIOLATION;
  }
  if (result == 0) {
    // The disks are looked at before anything is made: a Cancel ends a read
    // there that a disk does not answer.
    CStoppableReadsScope stoppable;
    result = manager->Refresh();
    if (result != 0) Refuse(TRACE_ERROR, L"Could not refresh system storage(%u)\n", result);
  }
  CDiskStorage* disk = nullptr;
  if (result == 0) {
    const DWORD reached = manager->ReachDisk(params.diskNumber, &disk);
    if (reached == ERROR_FILE_NOT_FOUND && !disk) {
      Refuse(TRACE_ERROR, L"Disk %u is not found\n", params.diskNumber);
      result = ERROR_FILE_NOT_FOUND;
    } else if (reached == ERROR_OPERATION_ABORTED) {
      result = reached;
    } else if (reached != 0) {
      // A disk that did not answer its controls is neither a missing nor an empty disk.
      Refuse(TRACE_ERROR, L"Disk %u could not be read: %s(%u)\n", params.diskNumber, FailureWords(reached), reached);
      result = reached;
    } else if (disk->HasUnsupportedSectorSize()) {
      Refuse(TRACE_ERROR, UNSUPPORTED_SECTOR_SIZE_TEXT, params.diskNumber, disk->geometry.BytesPerSector);
      result = TRX_ERROR_UNSUPPORTED;
    }
  }
  if (result == 0) {
    for (PartitionEntry& entry : params.partitions) {
      if (entry.number == 0) {
        entry.layoutNumber = 0;
        continue;
      }
      CPartitionStorage* partition = disk->FindPartition(entry.number);
      if (!partition) {
        // A table the layout cannot list may be why the partition is missing: that is said, not only that it is.
        // The set is not yet made from the entries; one naming a missing partition never takes the whole disk.
        std::wstring why;
        CStoppableReadsScope stoppable;
        if (CheckTableForBackup(disk, PartitionMaskBit(static_cast<int>(entry.number)), &why) ==
            BackupTableVerdict::kRefused)
          ReportCreateRefusal(TRACE_ERROR, why);
        else
          Refuse(TRACE_ERROR, L"Disk %u partition %u does not exist\n", params.diskNumber, entry.number);
        result = ERROR_INVALID_PARAMETER;
        break;
      }
      if (dynamic_cast<CExtendedPartition*>(partition)) {
        Refuse(TRACE_ERROR, L"Disk %u partition %u is an extended partition\n", params.diskNumber, entry.number);
        result = kExtendedChosen;
        break;
      }
      entry.layoutNumber = partition->PartitionNumber();
    }
  }
  if (result == 0) result = RefuseImageOnADisk(manager, params.imagePath);
  if (result == 0) NormalizeCreateImageParams(params);
  // A differential version adds to a full image that already holds the layout.
  std::wstring copiedWhole;  // what the message of the backup, once made, notes
  if (result == 0 && !params.differential) {
    std::wstring why;
    CStoppableReadsScope stoppable;
    const BackupTableVerdict verdict = CheckTableForBackup(disk, params.PartitionSet, &why, &copiedWhole);
    if (verdict == BackupTableVerdict::kRefused) {
      ReportCreateRefusal(TRACE_ERROR, why);
      result = TRX_ERROR_UNSUPPORTED;
    } else if (verdict == BackupTableVerdict::kCopyWhole) {
      // Said at once, but kept out of the job's message: a backup that
      // fails later says why it failed, one that succeeds says Success.
      SayCreateLine(TRACE_WARNING, why);
      result = disk->TakeWithoutTable();
    }
  }
  if (result == 0) {
    source = new (std::nothrow) CDiskStorageSource(disk, params.PartitionSet, params.dataSet,
                                                   g_RamdiskBootDetected ? 0 : 1, params.differential,
                                                   g_JobContext ? g_JobContext->notify : 0);
    if (!source) result = ERROR_NOT_ENOUGH_MEMORY;
  }
  if (result == 0) {
    if (params.differential) {
      result = BackupDiskToDiffImage(source, params.imagePath, MakeDiffVersionLabel(), params.compressionId,
                                     params.encryptAlgorithm, params.key);
    } else {
      result = BackupDiskToFullImage(source, params.imagePath, params.compressionId, params.encryptAlgorithm,
                                     params.key);
    }
    source->NotifyBackupDone(result == 0);
    // What the backup could not keep of a file system is said with its success.
    std::wstring notes = copiedWhole;
    if (!disk->usedDataNotes.empty()) notes += (notes.empty() ? L"" : L"\n") + disk->usedDataNotes;
    if (result == 0 && !notes.empty() && g_TaskDisplayer) g_TaskDisplayer->SetMessageText((L"Success\n" + notes).c_str());
    // A transfer that failed without a text of its own still says what
    // failed, in words, and that no image was made.
    if (result != 0 && result != TASK_RESULT_USER_ABORT && g_TaskDisplayer &&
        g_TaskDisplayer->GetMessageText().empty()) {
      std::wstring why = source->GetErrorText();
      while (!why.empty() && why.back() == L'\n') why.pop_back();
      if (why.empty()) why = FormatString(L"The backup of disk %u stopped: a transfer failed(%u)", params.diskNumber, result);
      Refuse(TRACE_ERROR, L"%s; %s; no image was made\n", why, FailureWords(result));
    }
  }
  if (g_TaskDisplayer)
    Trace(kTag, TRACE_NOTICE, L"Total data: %I64u, processed: %I64u\n", g_TaskDisplayer->GetTotalBytes(),
          g_TaskDisplayer->GetProcessedBytes());
  delete source;
  hold.Release();
  if (manager) {
    manager->Destroy();
    delete manager;
    g_SystemStorage = nullptr;
  }
  delete g_CreatorFactory;
  g_CreatorFactory = nullptr;
  // A Cancel that found no task belongs to this job: it must not abort the
  // next. One that stopped the job's work before its task (the scan of used
  // blocks gives up at its next read) ended the job: a stop, not a failure.
  if (TakeCurrentTaskCancel() && result == ERROR_OPERATION_ABORTED) {
    Trace(kTag, TRACE_NOTICE, L"Create image for disk %u stopped before its task\n", params.diskNumber);
    result = TASK_RESULT_USER_ABORT;
    if (g_TaskDisplayer) g_TaskDisplayer->SetMessageText(L"User abort");
  }
  // The record's key is not needed once the image is made.
  SecureZeroMemory(params.key, sizeof params.key);
  if (g_TaskDisplayer) g_TaskDisplayer->Finish(result);
  ImageLibUninit();
  return result;
}
