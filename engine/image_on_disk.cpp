/*
 * Tells whether an image path falls on a disk; either of two tests is enough, and no disk gives
 * false.
 */
#include "engine/image_on_disk.h"

#include "engine/restore_image_checks.h"
#include "storage/disk_at_path.h"
#include "storage/disk_storage.h"

bool ImageLiesOnDisk(const WCHAR* path, CDiskStorage* disk, DWORD partitionSet) {
  if (disk == nullptr) return false;
  return FindDiskAtPath(path, {disk->diskNumber}) >= 0 || ImagePathOnDisk(path, disk, partitionSet);
}
