/*
 * Names the file systems in a disk image by reading the head of its partitions through the image
 * and letting a partition object built on those bytes probe them. The path overload sets up the
 * library, opens the image and checks the key, then hands over to the overload for an opened
 * image. That one checks the stored layout, sets up the thread's read context, walks the partition
 * table and tears the context down again.
 */
#include "engine/image_file_systems.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "engine/image_layout_check.h"
#include "engine/restore_image_checks.h"
#include "engine/storage_source.h"
#include "engine/task_result.h"
#include "engine/thread_contexts.h"
#include "image/codec_table.h"
#include "image/hbx_image.h"
#include "platform/devices.h"
#include "platform/errors.h"
#include "platform/memory.h"
#include "storage/partition_factory.h"
#include "storage/partition_mask.h"
#include "storage/partition_storage.h"

namespace {

// What the partition probe reads of a partition's head.
constexpr DWORD kHeadBytes = 4096;

// The probe's name for a partition whose first bytes are `head`.
std::wstring ProbeName(const PARTITION_INFORMATION_EX& entry, DWORD index, const BYTE* head) {
  // An empty name comes back both when no object can be made and when the probe gives 0; the
  // partition is still listed.
  std::unique_ptr<CPartitionStorage> partition(CreatePartitionStorage(nullptr, entry, index, head));
  if (!partition || partition->ProbeFileSystem() == 0) return std::wstring();
  return partition->fileSystemName;
}

}  // namespace

// A failed read ends the walk but leaves the entries found so far in `out`, so look at the return
// code before using the list.
DWORD ReadImageFileSystems(CBasicImage* image, const char* key, std::vector<ImagePartitionFileSystem>& out) {
  out.clear();
  HBX_BACKUP_INFO info{};
  DWORD rc = image->GetBackupInfo(&info);
  DriveLayoutHolder layout;
  std::wstring why;
  if (rc == 0 && info.Layout == nullptr) rc = ERROR_INVALID_DATA;  // an image of a volume
  if (rc == 0) rc = CheckStoredLayout(L"", info, layout, &why);
  // The holder has its own copy by now, so the stored record can go whether the check passed or
  // not.
  if (info.Layout != nullptr) FreeDriveLayout(info.Layout);
  if (rc != 0) return rc;

  rc = InitImageReadContext(image->GetCompressionType(), image->GetEncryptAlgorithm(), key);
  if (rc != 0) {
    ImageCtxUninit();
    return rc;
  }
  // Raw disk reads want a page-aligned buffer of whole sectors.
  BYTE* head = static_cast<BYTE*>(VirtualAlloc(nullptr, kHeadBytes, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
  if (head == nullptr) rc = ERROR_NOT_ENOUGH_MEMORY;
  const DRIVE_LAYOUT_INFORMATION_EX* table = layout.layout;
  // With rc in the condition, a failed allocation skips the walk and falls through to the shared
  // clean-up.
  for (DWORD i = 0; rc == 0 && i < table->PartitionCount; ++i) {
    const PARTITION_INFORMATION_EX& e = table->PartitionEntry[i];
    const DWORD number = e.PartitionNumber;
    if (number == 0 || e.PartitionLength.QuadPart <= 0) continue;
    if (e.PartitionStyle == PARTITION_STYLE_MBR && IsMbrContainerType(e.Mbr.PartitionType)) continue;
    // A partition the image does not hold has no bytes to tell by.
    if (number > 31 || (info.PartitionSet & PartitionMaskBit(static_cast<int>(number))) == 0) continue;
    // Cleared for each partition, or a short one would be probed with its predecessor's bytes: a
    // partition of 1024 bytes fills 1024 and leaves 3072 zeros.
    std::memset(head, 0, kHeadBytes);
    const DWORD want = static_cast<DWORD>(std::min<LONGLONG>(kHeadBytes, e.PartitionLength.QuadPart));
    DWORD done = 0;
    rc = image->Read(static_cast<UINT64>(e.StartingOffset.QuadPart), head, want, &done);
    if (rc != 0) break;
    // The probe gets the entry's position in the table counted from 1, skipped entries included,
    // while the list keeps the partition number.
    out.push_back({number, ProbeName(e, i + 1, head)});
  }
  if (head != nullptr) {
    SecureZeroMemory(head, kHeadBytes);
    VirtualFree(head, 0, MEM_RELEASE);
  }
  ImageCtxUninit();
  return rc;
}

DWORD ReadImageFileSystems(const WCHAR* path, int versionIndex, const char* key,
                           std::vector<ImagePartitionFileSystem>& out) {
  out.clear();
  DWORD rc = ImageLibInit();
  if (rc != 0) return rc;
  std::unique_ptr<CBasicImage> image(NewRestoreImage(path, versionIndex));
  if (!image) rc = ERROR_NOT_ENOUGH_MEMORY;
  if (rc == 0) rc = image->Initialize(nullptr);
  char padded[STORAGE_KEY_BYTES] = {};
  if (rc == 0 && image->GetEncryptAlgorithm() != 0) {
    // A longer key is cut, so the zero-filled array keeps its terminator.
    if (key != nullptr) std::strncpy(padded, key, sizeof padded - 1);
    PadCipherKey(padded, image->GetEncryptAlgorithm());
    if (!image->CheckEncryptKey(padded)) rc = TASK_RESULT_INVALID_KEY;
  }
  if (rc == 0) rc = ReadImageFileSystems(image.get(), padded, out);
  SecureZeroMemory(padded, sizeof padded);
  // Destroyed by hand, since the pointer would otherwise live until the return, past
  // ImageLibUninit.
  image.reset();
  ImageLibUninit();
  return rc;
}

// The first match wins. An empty result can also mean a listed partition whose probe gave no name.
std::wstring FileSystemOfPartition(const std::vector<ImagePartitionFileSystem>& list, DWORD number) {
  for (const ImagePartitionFileSystem& p : list)
    if (p.partitionNumber == number) return p.name;
  return std::wstring();
}
