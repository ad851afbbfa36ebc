// The pieces both restore operations share: telling the user why a restore is
// refused, numbering the image's partitions as the windows list them, the
// test that a destination does not hold the image file itself, opening the
// image and its key, and running the task.
#pragma once

#include <cstddef>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine/current_task.h"
#include "engine/image_source.h"
#include "engine/operation_params.h"
#include "engine/storage_target.h"
#include "image/basic_image.h"
#include "image/codec_table.h"
#include "platform/format.h"
#include "platform/memory.h"
#include "platform/types.h"

class CDiskStorage;
class CSystemStorage;

// A destination that holds the image being restored.
constexpr DWORD RESTORE_IMAGE_ON_DESTINATION = 0x70000041;

// A refusal or a failure goes to standard output, the trace log ("ImageOps")
// and the progress interface's message text, so a caller without a console
// still learns why.
void RestoreReport(int level, const std::wstring& text);
// The same with the destination's state said after the text ("disk 1 has no
// partition table"), in the message after "; " and on a line of its own.
void RestoreReportState(int level, const std::wstring& text, const std::wstring& state);
template <class... A>
void RestoreSay(int level, const WCHAR* format, const A&... args) {
  RestoreReport(level, FormatString(format, args...));
}

// While a restore has written nothing, every refusal it reports on this
// thread ends by saying that its destination ("disk 3") was not changed.
// The scope ends before the destination's first clean or write (Written) or
// with the restore. Scopes do not nest.
class CUnchangedDestination {
 public:
  explicit CUnchangedDestination(std::wstring destination);
  ~CUnchangedDestination() { Written(); }
  CUnchangedDestination(const CUnchangedDestination&) = delete;
  CUnchangedDestination& operator=(const CUnchangedDestination&) = delete;
  void Written();

 private:
  std::wstring name;
};

// Gives each source entry the layout number of the image partition that the
// windows list under its running number (from 1; an MBR's extended partition
// takes a number itself and its logical drives the numbers after it). Entry 0
// stands for the areas outside partitions. 87 for a number the image does not
// list, 0x7000000F for the extended partition itself (it has no data of its
// own, and its layout number 0 would turn the restore into a whole-disk one),
// 13 for a layout record that does not hold its count.
DWORD MapSourcePartitions(const void* layout, size_t layoutBytes, std::vector<PartitionEntry>& entries);

// The partitions of the layout that the set holds, by the numbers the windows
// list them under, as "1, 2"; "no partition" when it holds none.
std::wstring ListSetPartitions(const void* layout, size_t layoutBytes, DWORD partitionSet);

// True when the path lies below one of the volume's roots: its GUID root or
// any letter or folder it is mounted on (compared without regard to case,
// "/" taken as "\"). volumeName is "\\?\Volume{GUID}" with or without the
// trailing backslash.
bool ImagePathOnVolume(const WCHAR* imagePath, const WCHAR* volumeName);
// True when the path lies on a volume of one of the disk's partitions that
// the set names (bit 31: every partition of the disk, as a whole-disk restore
// deletes them all).
bool ImagePathOnDisk(const WCHAR* imagePath, CDiskStorage* disk, DWORD partitionSet);

// The running system's own volume and the volumes it pages to can be
// neither locked nor dismounted while it runs: a partition restore onto one
// of the set's partitions (bits 0-15) is refused before anything is opened
// for write, as the volume restore refuses the system volume. 87 with
// "Could not restore system volume", else 0.
DWORD CheckSystemVolumes(CDiskStorage* disk, DWORD partitionSet);

// What both restores hold until the job ends: the storage manager and the
// image source (which owns the image). A job's own members (its target)
// go first, as derived members do, so a target never outlives the manager.
struct RestoreJobBase {
  RestoreJobBase() = default;
  RestoreJobBase(const RestoreJobBase&) = delete;
  RestoreJobBase& operator=(const RestoreJobBase&) = delete;
  ~RestoreJobBase();

  CSystemStorage* manager = nullptr;
  CBasicImage* image = nullptr;
  std::unique_ptr<CImageStorageSource> source;
};

// Creates and refreshes the storage manager: 0, 8, or the refresh's error.
DWORD OpenRestoreManager(RestoreJobBase& job);

// The image object a restore reads, not yet opened: a full image for ".hpi"
// in any case, else the differential image at the version. Null without memory.
CBasicImage* NewRestoreImage(const WCHAR* path, int versionIndex);

// Opens the image at the path (a full image for ".hpi" in any case, else the
// differential image at the version, read-only) in a source over the set,
// checks the key (padded for the image's algorithm; 0x70000013 when wrong,
// logged without the key) and reports the total to the progress interface.
DWORD OpenRestoreSource(RestoreJobBase& job, const WCHAR* path, int versionIndex, DWORD partitionSet, char* key);

// Gives the target the image's codec and the key's cipher, runs the task
// (published while it runs), wipes the target's key and logs the totals.
// A failure's message says what failed, in words, and the state the target
// left its destination in. Returns the task's result.
DWORD RunRestoreTask(RestoreJobBase& job, CStorageTarget* target, const char* key);

// Finish(rc) on the progress interface, then ImageLibUninit when the
// library was set up.
void EndRestoreJob(DWORD rc, bool libraryReady);

// After a restore's checks, which ran with stoppable reads: a job asked to
// stop meanwhile (its checks gave up at a read, or all passed) ends as a
// stop, saying so with its destination's state; any other result stands.
DWORD EndRestoreChecks(DWORD rc);

// The frame of every restore job: the image library around the body, the
// key wiped after it and Finish with the result on every path.
template <class Body>
DWORD RunRestoreJob(char (&key)[OPERATION_KEY_BYTES], Body body) {
  CJobThreadScope jobThread;
  const DWORD ready = ImageLibInit();
  const DWORD rc = ready != 0 ? ready : body();
  SecureZeroMemory(key, sizeof key);
  EndRestoreJob(rc, ready == 0);
  return rc;
}
