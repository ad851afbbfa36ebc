// Whether an image path lies on a partition's volume. Volumes are compared by
// identity: the file choosers give host paths ("/home/u/x.hpi") while a
// volume is known by its letter, its mount folders and its GUID name, so no
// comparison of texts could tell.
#include <cwctype>
#include <vector>

#include "platform/types.h"
#include "platform/volumes.h"
#include "ui/controls/storage_snapshot.h"

namespace {

bool SameNameNoCase(const std::wstring& a, const std::wstring& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::towlower(a[i]) != std::towlower(b[i])) return false;
  return true;
}

bool IsVolumeOnList(const std::wstring& volume, const std::vector<PartitionDesc>& list, DWORD partitionSet) {
  for (const PartitionDesc& p : list) {
    if (p.Type == PT_EXTENDED && IsVolumeOnList(volume, p.Children, partitionSet)) return true;
    const DWORD n = p.Entry.PartitionNumber;
    if (n != 0 && (partitionSet & (1u << ((n - 1) % 32))) != 0 && p.Volume != nullptr &&
        SameNameNoCase(p.Volume->Name, volume))
      return true;
  }
  return false;
}

}  // namespace

std::wstring VolumeNameOfPath(const WCHAR* path) {
  if (path == nullptr || *path == 0) return {};
  // Room for the longest path the system knows: the mount point of a long
  // path may be long too, and a path whose volume is not found would pass
  // for one on no partition.
  constexpr DWORD capacity = 32768;
  std::vector<WCHAR> mountPoint(capacity);
  WCHAR name[MAX_PATH];  // a "\\?\Volume{GUID}\" name
  if (!GetVolumePathNameW(path, mountPoint.data(), capacity)) return {};
  if (!GetVolumeNameForVolumeMountPointW(mountPoint.data(), name, MAX_PATH)) return {};
  return name;
}

bool IsPathOnVolume(const WCHAR* path, const VolumeDesc& volume) {
  const std::wstring name = VolumeNameOfPath(path);
  return !name.empty() && SameNameNoCase(name, volume.Name);
}

bool IsPathOnPartitionList(const WCHAR* path, const std::vector<PartitionDesc>& list, DWORD partitionSet) {
  const std::wstring volume = VolumeNameOfPath(path);
  return !volume.empty() && IsVolumeOnList(volume, list, partitionSet);
}

bool CStorageSnapshot::IsPathOnPartitions(const WCHAR* path, int diskNumber, DWORD partitionSet) const {
  const DiskDesc* disk = FindDisk(diskNumber);
  return disk != nullptr && IsPathOnPartitionList(path, disk->Partitions, partitionSet);
}
