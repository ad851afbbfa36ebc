// The storage snapshot's life, its refresh from a manager of its own and the
// lookups the windows ask.
#include "ui/controls/storage_snapshot.h"

#include <new>

#include "engine/layout_alignment.h"
#include "platform/errors.h"
#include "storage/disk_storage.h"
#include "storage/partition_storage.h"
#include "storage/product_settings.h"
#include "storage/system_storage.h"
#include "storage/trace_log.h"
#include "storage/volume_storage.h"

// Copies what a short-lived storage manager finds into plain records, then discards the manager.
// Refresh empties the old lists, lets a new manager scan, and under its lock copies volumes before
// disks, because CopyPartition links each partition to its volume by searching the finished list.
// Those links are raw pointers into volumes, so that list must not change while partition records
// refer to it. The lookups are linear searches that return pointers into the lists, or null when
// nothing matches.
CStorageSnapshot* g_StorageSnapshot = nullptr;

namespace {

constexpr const WCHAR* kTag = L"trovex";

// Strings and extents are copied by value, so the record outlives the manager's volume object.
VolumeDesc DescribeVolume(const CVolumeStorage& v) {
  VolumeDesc d;
  d.Name = v.guidRoot;
  d.Label = v.label;
  d.MountPath = v.driveRoot;
  d.Length = static_cast<UINT64>(v.length);
  d.Flags = static_cast<DWORD>(v.flags);
  d.System = (v.flags & 3) != 0 ? 1 : 0;
  d.FileSystemKind = static_cast<DWORD>(v.fileSystemCode);
  d.UsedBytes = v.usedBytes;
  d.Extents.reserve(v.extents.size());
  for (const DISK_EXTENT& e : v.extents)
    d.Extents.push_back({e.DiskNumber, e.StartingOffset.QuadPart, e.ExtentLength.QuadPart});
  return d;
}

}  // namespace

DWORD DiskDesc::Assign(const DiskDesc& other) {
  // Without this test, self-assignment would clear the very partitions it is about to copy.
  if (&other == this) return ERROR_SUCCESS;
  // Cleared before the layout copy, so a failure cannot leave old partitions beside a missing
  // layout. The other members keep their former values in that case.
  Partitions.clear();
  const DWORD rc = Layout.Assign(other.Layout);
  if (rc != ERROR_SUCCESS) return rc;
  Number = other.Number;
  DiskId = other.DiskId;
  Description = other.Description;
  TracksPerCylinder = other.TracksPerCylinder;
  SectorsPerTrack = other.SectorsPerTrack;
  BytesPerSector = other.BytesPerSector;
  Length = other.Length;
  HasSystem = other.HasSystem;
  Alignment = other.Alignment;
  Partitions = other.Partitions;
  return ERROR_SUCCESS;
}

CStorageSnapshot::CStorageSnapshot() {
  TraceInit();
  InitProductPaths();
  // The create operation reads g_RamdiskBootDetected, which the product
  // paths' set-up has just decided; nothing is copied.
}

CStorageSnapshot::~CStorageSnapshot() {
  Clear();
  TraceShutdown();
}

// Does nothing when no manager is held, so Clear can call it at any time. Resetting
// g_SystemStorage keeps the global from pointing at the deleted object.
void CStorageSnapshot::DestroyManager() {
  if (manager == nullptr) return;
  manager->Destroy();
  delete manager;
  manager = nullptr;
  g_SystemStorage = nullptr;
}

void CStorageSnapshot::Clear() {
  // Disks go first because their partition records point into volumes.
  disks.clear();
  volumes.clear();
  DestroyManager();
}

TaskResultCode CStorageSnapshot::Refresh() {
  // Also destroys a manager still held, before the next one is created.
  Clear();
  manager = CSystemStorage::Create();
  if (manager == nullptr) {
    Trace(kTag, TRACE_ERROR, L"Could not instance system storage\n");
    return ERROR_NOT_ENOUGH_MEMORY;
  }
  DWORD rc = manager->Refresh();
  if (rc != ERROR_SUCCESS) {
    // A manager kept after a failure would stay g_SystemStorage while the
    // next backup makes its own: one live manager at a time.
    Trace(kTag, TRACE_ERROR, L"Could not refresh system storage(%u)\n", rc);
    DestroyManager();
    return rc;
  }
  EnterCriticalSection(&manager->lock);
  // Volumes first, so that partitions can be linked to them.
  volumes.reserve(manager->volumes.size());
  for (const auto& [device, volume] : manager->volumes) volumes.push_back(DescribeVolume(*volume));
  for (const auto& [number, disk] : manager->disks) {
    // A disk without a layout gets no record, so FindDisk answers null for its number.
    if (disk->layout == nullptr) continue;
    DiskDesc d;
    rc = CopyDisk(d, *disk);
    // Leaves the loop instead of returning, so that the lock is released below; the partly filled
    // lists are cleared after that.
    if (rc != ERROR_SUCCESS) break;
    // Moving the record keeps its Volume links valid, since they point into volumes and not into
    // the disk.
    disks.push_back(std::move(d));
  }
  LeaveCriticalSection(&manager->lock);
  if (rc != ERROR_SUCCESS) {
    Clear();
    return rc;
  }
  DestroyManager();
  return ERROR_SUCCESS;
}

// Expects a disk with a layout; Refresh filters out the others. On failure the output is only
// partly filled, and Refresh drops it.
DWORD CStorageSnapshot::CopyDisk(DiskDesc& out, CDiskStorage& disk) const {
  out.Number = static_cast<int>(disk.diskNumber);
  out.Description = disk.GetName();
  out.TracksPerCylinder = disk.geometry.TracksPerCylinder;
  out.SectorsPerTrack = disk.geometry.SectorsPerTrack;
  out.BytesPerSector = disk.geometry.BytesPerSector;
  out.Length = static_cast<UINT64>(disk.length);
  out.HasSystem = 0;
  const DWORD rc = out.Layout.AssignBytes(disk.layout, disk.layoutSize);
  if (rc != ERROR_SUCCESS) return rc;
  const LayoutGeometry geometry{out.TracksPerCylinder, out.SectorsPerTrack, out.BytesPerSector};
  // Computed from the copied layout, so the copy has to succeed first.
  out.Alignment = static_cast<DWORD>(GetLayoutAlignment(out.Layout.layout, out.Layout.Size(), geometry));
  out.Partitions.clear();
  out.Partitions.reserve(disk.topLevel.size());
  for (CPartitionStorage* partition : disk.topLevel) {
    PartitionDesc p;
    CopyPartition(p, *partition);
    if (p.System) out.HasSystem = 1;
    out.Partitions.push_back(std::move(p));
  }
  return ERROR_SUCCESS;
}

void CStorageSnapshot::CopyPartition(PartitionDesc& out, CPartitionStorage& partition) const {
  out.FileSystem = partition.fileSystemName;
  out.Hidden = partition.IsHidden() ? 1 : 0;
  out.System = partition.IsSystem() ? 1 : 0;
  out.Index = partition.index;
  out.Entry = partition.entry;
  // The link is found by disk number and exact start offset, so it stays null for a partition
  // whose volume has several extents.
  out.Volume = FindVolumeByExtent(static_cast<int>(partition.disk->diskNumber), partition.entry.StartingOffset.QuadPart);
  // The volume's flags can mark a partition as system even when the partition itself does not
  // report it.
  if (out.Volume != nullptr && out.Volume->System) out.System = 1;
  out.Children.clear();
  if (!partition.isContainer) {
    // Provisional for a logical drive: the recursive caller replaces it with PT_LOGICAL.
    out.Type = PT_PRIMARY;
    return;
  }
  out.Type = PT_EXTENDED;
  out.Children.reserve(partition.children.size());
  for (CPartitionStorage* child : partition.children) {
    PartitionDesc c;
    CopyPartition(c, *child);
    c.Type = PT_LOGICAL;
    // Passes the mark upwards: a system logical drive marks its extended partition, and CopyDisk
    // then sets HasSystem on the disk.
    if (c.System) out.System = 1;
    out.Children.push_back(std::move(c));
  }
}

const DiskDesc* CStorageSnapshot::FindDisk(int number) const {
  for (const DiskDesc& d : disks)
    if (d.Number == number) return &d;
  return nullptr;
}

const VolumeDesc* CStorageSnapshot::FindVolumeByName(const std::wstring& name) const {
  for (const VolumeDesc& v : volumes)
    if (v.Name == name) return &v;
  return nullptr;
}

const VolumeDesc* CStorageSnapshot::FindVolumeByExtent(int diskNumber, INT64 startingOffset) const {
  // A volume with two or more extents never matches, even if one of them starts at this offset.
  for (const VolumeDesc& v : volumes)
    if (v.Extents.size() == 1 && static_cast<int>(v.Extents[0].DiskNumber) == diskNumber &&
        v.Extents[0].StartingOffset == startingOffset)
      return &v;
  return nullptr;
}
