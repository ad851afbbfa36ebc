// Disk and partition records from a drive layout: the disk an image
// describes, a planned layout, and the lookups over such records. Layouts
// come from image files, so a table never reads past the entries its record
// holds and a chain of extended boot records is walked once.
#include <wx/debug.h>
#include <wx/translation.h>

#include "engine/image_file_systems.h"
#include "engine/layout_alignment.h"
#include "platform/errors.h"
#include "ui/app/trx_util.h"

namespace {

// A boot record's partition table has four slots, so the entries of an MBR layout are taken in
// groups of four.
constexpr DWORD kTableEntries = 4;

// `index` is the caller's counter, used and then advanced, so the numbering runs on through nested
// tables.
PartitionDesc NewRecord(int type, const PARTITION_INFORMATION_EX& entry, DWORD& index) {
  PartitionDesc p;
  p.Type = type;
  p.Entry = entry;
  p.Index = index++;
  return p;
}

// Rebuilds the records from disk.Layout, which must already hold a layout. The first record gets
// index 1.
void ListLayoutPartitions(DiskDesc& disk) {
  disk.Partitions.clear();
  DWORD index = 1;
  const DRIVE_LAYOUT_INFORMATION_EX* layout = disk.Layout.layout;
  TrxLayoutToPartitionList(disk.Partitions, static_cast<int>(layout->PartitionStyle), layout->PartitionEntry,
                           layout->PartitionCount, nullptr, index);
}

// What a disk described from an image has before its layout: no number, the
// image's geometry and size.
void DescribeImageDisk(DiskDesc& out, const ImageBackupInfo& info, const std::wstring& id, const wxString& description) {
  out.Number = -1;
  out.DiskId = id;
  out.Description = description.ToStdWstring();
  out.TracksPerCylinder = info.TracksPerCylinder;
  out.SectorsPerTrack = info.SectorsPerTrack;
  out.BytesPerSector = info.BytesPerSector;
  out.Length = info.SourceSize;
  out.HasSystem = 0;
  // TrxBackupStorageToDisk replaces this once the layout is in place; a disk made from a volume
  // image keeps it.
  out.Alignment = LAYOUT_ALIGN_UNDECIDED;
  out.Partitions.clear();
}

// One body for the const and the mutable lookup. The result points into the disk's own vectors, so
// it is good until its partitions are rebuilt.
template <class Disk, class Partition>
Partition* FindPartitionIn(Disk& disk, int number, int index) {
  for (Partition& p : disk.Partitions) {
    const DWORD n = p.Entry.PartitionNumber;
    // A record with a number is matched by that number alone. One without is matched by index, and
    // just when the caller passes number 0, so asking for number 5 cannot hit an unnumbered record
    // whose index is 5.
    if (n != 0 ? static_cast<INT64>(n) == number : number == 0 && static_cast<INT64>(p.Index) == index) return &p;
    // Children are tried before the next top-level record, and by number alone.
    for (Partition& c : p.Children)
      if (c.Entry.PartitionNumber != 0 && static_cast<INT64>(c.Entry.PartitionNumber) == number) return &c;
  }
  return nullptr;
}

}  // namespace

PartitionDesc* FindExtendedPartition(std::vector<PartitionDesc>& list) {
  for (PartitionDesc& p : list)
    if (p.Type == PT_EXTENDED) return &p;
  return nullptr;
}

void TrxLayoutToPartitionList(std::vector<PartitionDesc>& list, int style, const PARTITION_INFORMATION_EX* entries,
                              DWORD count, PartitionDesc* extended, DWORD& index) {
  const bool mbr = style == PARTITION_STYLE_MBR;
  // With 12 MBR entries this call reads 0 to 3. If they hold a container entry, the next call
  // reads 4 to 7, and one more container there leads to 8 to 11. Other styles are read in one go.
  const DWORD table = mbr && count > kTableEntries ? kTableEntries : count;
  bool linked = false;
  for (DWORD i = 0; i < table; ++i) {
    const PARTITION_INFORMATION_EX& e = entries[i];
    // An empty slot makes no record and uses up no index.
    if (e.PartitionLength.QuadPart == 0) continue;
    if (mbr && IsMbrContainerType(e.Mbr.PartitionType)) {
      // A second link in one table would walk the same chain again.
      if (linked) continue;
      linked = true;
      // At the top level `extended` is null and a record is made to own the logical drives. Deeper
      // links reuse that record, so all the drives of the chain land in one Children list instead
      // of nesting level by level.
      PartitionDesc* chain = extended;
      if (chain == nullptr) {
        list.push_back(NewRecord(PT_EXTENDED, e, index));
        // Looked up after the push, because growing the vector can move its records. The recursion
        // appends to chain->Children and not to this list, so the pointer stays good during it.
        chain = FindExtendedPartition(list);
      }
      // The chain goes on in the tables after this one; none after the last.
      if (count > kTableEntries)
        TrxLayoutToPartitionList(chain->Children, PARTITION_STYLE_MBR, entries + kTableEntries, count - kTableEntries,
                                 chain, index);
      continue;
    }
    // Only a table inside an extended partition holds logical drives.
    list.push_back(NewRecord(extended != nullptr ? PT_LOGICAL : PT_PRIMARY, e, index));
  }
}

DWORD TrxBackupStorageToDisk(DiskDesc& out, const ImageBackupInfo& Storage) {
  wxASSERT(Storage.PartitionSet != 0);
  DescribeImageDisk(out, Storage, Storage.DiskId, _("Backed up disk"));
  // The layout goes in before the alignment, which is worked out from its entries and the image's
  // geometry. If this fails, Alignment stays undecided.
  const DWORD rc = TrxSetDiskLayout(out, Storage.Layout);
  if (rc != ERROR_SUCCESS) return rc;
  const LayoutGeometry geometry{out.TracksPerCylinder, out.SectorsPerTrack, out.BytesPerSector};
  out.Alignment = static_cast<DWORD>(GetLayoutAlignment(out.Layout.layout, out.Layout.Size(), geometry));
  return ERROR_SUCCESS;
}

DWORD TrxReadImageFileSystems(DiskDesc& disk, const WCHAR* path, int versionIndex, const char* key) {
  std::vector<ImagePartitionFileSystem> found;
  const DWORD rc = ReadImageFileSystems(path, versionIndex, key, found);
  // Runs after a failed read too, so each record is set from what `found` holds now and keeps
  // nothing from an earlier read.
  for (PartitionDesc& p : disk.Partitions) {
    p.FileSystem = FileSystemOfPartition(found, p.Entry.PartitionNumber);
    for (PartitionDesc& c : p.Children) c.FileSystem = FileSystemOfPartition(found, c.Entry.PartitionNumber);
  }
  return rc;
}

DWORD TrxBackupStorageVolumeToDisk(DiskDesc& out, const ImageBackupInfo& Storage) {
  wxASSERT(Storage.PartitionSet == 0);
  DescribeImageDisk(out, Storage, Storage.VolumeName, _("Backed up volume"));
  const DWORD rc = out.Layout.Allocate(1);
  if (rc != ERROR_SUCCESS) return rc;
  DRIVE_LAYOUT_INFORMATION_EX* layout = out.Layout.layout;
  // As an int this style is -1 and so differs from PARTITION_STYLE_MBR. The entry's MBR type is
  // therefore not looked at, and an entry of non-zero length is listed as one primary partition
  // with index 1.
  layout->PartitionStyle = TRX_VOLUME_LAYOUT_STYLE;
  layout->PartitionEntry[0].PartitionLength.QuadPart = static_cast<LONGLONG>(Storage.SourceSize);
  layout->PartitionEntry[0].PartitionNumber = 1;
  ListLayoutPartitions(out);
  return ERROR_SUCCESS;
}

DWORD TrxSetDiskLayout(DiskDesc& disk, const DriveLayoutHolder& layout) {
  // Cleared before anything can fail, so an error return does not leave records of the previous
  // layout behind.
  disk.Partitions.clear();
  if (layout.Empty()) {
    disk.Layout.Free();
    return ERROR_INVALID_DATA;
  }
  const DWORD rc = disk.Layout.Assign(layout);
  if (rc != ERROR_SUCCESS) return rc;
  ListLayoutPartitions(disk);
  return ERROR_SUCCESS;
}

// Partition cannot be deduced from the arguments, so both template types are spelled out.
const PartitionDesc* TrxFindPartition(const DiskDesc& disk, int number, int index) {
  return FindPartitionIn<const DiskDesc, const PartitionDesc>(disk, number, index);
}

PartitionDesc* TrxFindPartition(DiskDesc& disk, int number, int index) {
  return FindPartitionIn<DiskDesc, PartitionDesc>(disk, number, index);
}

DWORD TrxPartitionNumberMask(const std::vector<PartitionDesc>& list) {
  DWORD mask = 0;
  for (const PartitionDesc& p : list) {
    if (p.Type == PT_EXTENDED) {
      // Both levels share the same 32 bits, so the children's mask is simply merged in.
      mask |= TrxPartitionNumberMask(p.Children);
      continue;
    }
    const DWORD n = p.Entry.PartitionNumber;
    // Number 1 sets bit 0, 32 sets bit 31 and 33 sets bit 0 again, so one bit can stand for
    // several partitions. 0 is left out because n - 1 would wrap and set bit 31.
    if (n != 0) mask |= 1u << ((n - 1) % 32);
  }
  return mask;
}
