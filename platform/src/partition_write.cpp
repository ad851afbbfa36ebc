// Writes a validated drive-layout record to the disk: an MBR with its chain
// of extended boot records, or a GPT (protective MBR, both headers, both
// entry arrays, CRCs). Also makes empty tables and removes them.
#include <algorithm>
#include <cstring>

#include "platform/errors.h"
#include "platform/src/partition_bytes.h"
#include "platform/src/partition_layout.h"
#include "platform/src/partition_table.h"

namespace {

void StoreChs(std::uint8_t* p, std::uint64_t lba) {
  // Beyond what CHS can say, the conventional "maximum" triple.
  constexpr std::uint64_t heads = 255, spt = 63;
  std::uint64_t cyl = lba / (heads * spt);
  if (cyl > 1023) {
    p[0] = 0xFE;
    p[1] = 0xFF;
    p[2] = 0xFF;
    return;
  }
  std::uint64_t head = (lba / spt) % heads, sector = lba % spt + 1;
  p[0] = static_cast<std::uint8_t>(head);
  p[1] = static_cast<std::uint8_t>(sector | ((cyl >> 2) & 0xC0));
  p[2] = static_cast<std::uint8_t>(cyl & 0xFF);
}

void StoreMbrSlot(std::uint8_t* slot, BYTE type, bool boot, std::uint64_t absLba, std::uint64_t relLba, std::uint64_t count) {
  std::memset(slot, 0, 16);
  if (type == 0 || count == 0) return;
  slot[0] = boot ? 0x80 : 0x00;
  StoreChs(slot + 1, absLba);
  slot[4] = type;
  StoreChs(slot + 5, absLba + count - 1);
  StoreLe32(slot + 8, static_cast<std::uint32_t>(relLba));
  StoreLe32(slot + 12, static_cast<std::uint32_t>(count));
}

// Clears a GPT header left at `lba` so that no tool reads a table we replaced.
DWORD WipeGptHeader(SectorDevice& disk, std::uint64_t lba) {
  std::uint32_t ss = disk.SectorSize();
  std::vector<std::uint8_t> s(ss);
  DWORD rc = disk.ReadAt(lba * ss, s.data(), ss);
  if (rc != ERROR_SUCCESS || std::memcmp(s.data(), "EFI PART", 8) != 0) return rc;
  std::fill(s.begin(), s.end(), 0);
  return disk.WriteAt(lba * ss, s.data(), ss);
}

DWORD WipeGptHeaders(SectorDevice& disk) {
  std::uint64_t sectors = disk.Length() / disk.SectorSize();
  // Only sectors the disk has: a disk of one sector holds no GPT header.
  DWORD rc = sectors > 1 ? WipeGptHeader(disk, 1) : ERROR_SUCCESS;
  if (rc == ERROR_SUCCESS && sectors > 2) rc = WipeGptHeader(disk, sectors - 1);
  return rc;
}

DWORD WriteMbrLayout(SectorDevice& disk, const LayoutView& v) {
  std::uint32_t ss = disk.SectorSize();
  std::vector<std::uint8_t> mbr(ss);
  DWORD rc = disk.ReadAt(0, mbr.data(), ss);
  if (rc != ERROR_SUCCESS) return rc;
  // Boot code stays; table, signature and boot mark are ours.
  std::memset(mbr.data() + kMbrTableOffset, 0, 64);
  StoreLe32(mbr.data() + kMbrSignatureOffset, v.head->Mbr.Signature);
  mbr[510] = 0x55;
  mbr[511] = 0xAA;
  std::uint64_t extStart = 0;
  for (DWORD i = 0; i < std::min<DWORD>(4, v.count); ++i) {
    const auto& e = v.Entry(i);
    if (!IsUsedMbrEntry(e)) continue;
    std::uint64_t lba = static_cast<std::uint64_t>(e.StartingOffset.QuadPart) / ss;
    std::uint64_t n = static_cast<std::uint64_t>(e.PartitionLength.QuadPart) / ss;
    StoreMbrSlot(mbr.data() + kMbrTableOffset + 16 * i, e.Mbr.PartitionType, e.Mbr.BootIndicator, lba, lba, n);
    if (IsMbrContainerType(e.Mbr.PartitionType)) extStart = lba;
  }

  std::vector<std::uint8_t> ebr(ss);
  std::uint64_t ebrLba = extStart;
  // A container without logical drives still gets an empty record, so no
  // older chain is found below it.
  DWORD groups = v.count / 4;
  for (DWORD group = 1; extStart != 0 && (group < groups || group == 1); ++group) {
    std::fill(ebr.begin(), ebr.end(), 0);
    ebr[510] = 0x55;
    ebr[511] = 0xAA;
    std::uint64_t next = 0;
    for (DWORD k = 0; group < groups && k < 4; ++k) {
      const auto& e = v.Entry(group * 4 + k);
      if (!IsUsedMbrEntry(e)) continue;
      std::uint64_t lba = static_cast<std::uint64_t>(e.StartingOffset.QuadPart) / ss;
      std::uint64_t n = static_cast<std::uint64_t>(e.PartitionLength.QuadPart) / ss;
      bool link = IsMbrContainerType(e.Mbr.PartitionType);
      std::uint64_t rel = lba - (link ? extStart : ebrLba);
      StoreMbrSlot(ebr.data() + kMbrTableOffset + 16 * k, e.Mbr.PartitionType, e.Mbr.BootIndicator, lba, rel, n);
      if (link) next = lba;
    }
    rc = disk.WriteAt(ebrLba * ss, ebr.data(), ss);
    if (rc != ERROR_SUCCESS) return rc;
    if (next == 0) break;
    ebrLba = next;
  }
  rc = WipeGptHeaders(disk);
  if (rc != ERROR_SUCCESS) return rc;
  return disk.WriteAt(0, mbr.data(), ss);
}

// Partitions without a GUID get one derived from the disk's, so a layout
// written twice comes out the same.
GUID DerivedPartitionId(const GUID& disk, DWORD index) {
  GUID g = disk;
  g.Data1 ^= 0x5A5A0000u + index + 1;
  g.Data3 = static_cast<std::uint16_t>((g.Data3 & 0x0FFF) | 0x4000);
  g.Data4[0] = static_cast<std::uint8_t>((g.Data4[0] & 0x3F) | 0x80);
  return g;
}

void FillGptHeader(std::uint8_t* h, std::uint64_t myLba, std::uint64_t altLba, std::uint64_t entriesLba, const GptGeometry& g,
                   const GUID& diskId, std::uint32_t arrayCrc) {
  std::memcpy(h, "EFI PART", 8);
  StoreLe32(h + 8, 0x00010000);
  StoreLe32(h + 12, 92);
  StoreLe64(h + 24, myLba);
  StoreLe64(h + 32, altLba);
  StoreLe64(h + 40, g.firstUsable);
  StoreLe64(h + 48, g.lastUsable);
  StoreGuid(h + 56, diskId);
  StoreLe64(h + 72, entriesLba);
  StoreLe32(h + 80, g.entryCount);
  StoreLe32(h + 84, 128);
  StoreLe32(h + 88, arrayCrc);
  StoreLe32(h + 16, GptCrc32(h, 92));
}

DWORD WriteGptLayout(SectorDevice& disk, const LayoutView& v) {
  std::uint32_t ss = disk.SectorSize();
  std::uint64_t sectors = disk.Length() / ss;
  GptGeometry g;
  if (!ComputeGptGeometry(v.head->Gpt, ss, sectors, g)) return ERROR_INVALID_PARAMETER;
  const GUID& diskId = v.head->Gpt.DiskId;

  std::vector<std::uint8_t> array(g.arraySectors * ss, 0);
  DWORD slot = 0;
  for (DWORD i = 0; i < v.count; ++i) {
    const auto& e = v.Entry(i);
    if (!IsUsedGptEntry(e)) continue;
    std::uint8_t* p = array.data() + 128 * slot;
    std::uint64_t first = static_cast<std::uint64_t>(e.StartingOffset.QuadPart) / ss;
    std::uint64_t n = static_cast<std::uint64_t>(e.PartitionLength.QuadPart) / ss;
    StoreGuid(p, e.Gpt.PartitionType);
    StoreGuid(p + 16, IsNullGuid(e.Gpt.PartitionId) ? DerivedPartitionId(diskId, slot) : e.Gpt.PartitionId);
    StoreLe64(p + 32, first);
    StoreLe64(p + 40, first + n - 1);
    StoreLe64(p + 48, e.Gpt.Attributes);
    for (int c = 0; c < 36; ++c) StoreLe16(p + 56 + 2 * c, e.Gpt.Name[c]);
    ++slot;
  }
  std::uint32_t arrayCrc = GptCrc32(array.data(), static_cast<size_t>(g.entryCount) * 128);

  std::vector<std::uint8_t> primary(ss, 0), backup(ss, 0);
  FillGptHeader(primary.data(), 1, g.backupHeaderLba, 2, g, diskId, arrayCrc);
  FillGptHeader(backup.data(), g.backupHeaderLba, 1, g.backupArrayLba, g, diskId, arrayCrc);

  std::vector<std::uint8_t> mbr(ss);
  DWORD rc = disk.ReadAt(0, mbr.data(), ss);
  if (rc != ERROR_SUCCESS) return rc;
  std::memset(mbr.data() + kMbrTableOffset, 0, 64);
  std::uint8_t* pm = mbr.data() + kMbrTableOffset;
  pm[2] = 0x02;  // CHS 0/0/2: the sector after the MBR
  pm[4] = PARTITION_GPT_PROTECTIVE;
  pm[5] = pm[6] = pm[7] = 0xFF;
  StoreLe32(pm + 8, 1);
  StoreLe32(pm + 12, static_cast<std::uint32_t>(std::min<std::uint64_t>(sectors - 1, 0xFFFFFFFFull)));
  mbr[510] = 0x55;
  mbr[511] = 0xAA;

  auto size = static_cast<std::uint32_t>(array.size());
  if ((rc = disk.WriteAt(2 * static_cast<std::uint64_t>(ss), array.data(), size)) != ERROR_SUCCESS) return rc;
  if ((rc = disk.WriteAt(g.backupArrayLba * ss, array.data(), size)) != ERROR_SUCCESS) return rc;
  if ((rc = disk.WriteAt(g.backupHeaderLba * ss, backup.data(), ss)) != ERROR_SUCCESS) return rc;
  if ((rc = disk.WriteAt(ss, primary.data(), ss)) != ERROR_SUCCESS) return rc;
  return disk.WriteAt(0, mbr.data(), ss);
}

// Passes every transfer on and counts the writes that went through.
class CountingWrites : public SectorDevice {
 public:
  explicit CountingWrites(SectorDevice& disk) : disk_(disk) {}
  DWORD SectorSize() const override { return disk_.SectorSize(); }
  std::uint64_t Length() const override { return disk_.Length(); }
  DWORD ReadAt(std::uint64_t offset, void* buffer, std::uint32_t length) override {
    return disk_.ReadAt(offset, buffer, length);
  }
  DWORD WriteAt(std::uint64_t offset, const void* buffer, std::uint32_t length) override {
    const DWORD rc = disk_.WriteAt(offset, buffer, length);
    if (rc == ERROR_SUCCESS) ++writes;
    return rc;
  }
  unsigned writes = 0;

 private:
  SectorDevice& disk_;
};

}  // namespace

DWORD WriteDriveLayout(SectorDevice& disk, const void* layout, size_t size) {
  DWORD rc = ValidateDriveLayout(disk, layout, size);
  if (rc != ERROR_SUCCESS) return rc;
  LayoutView v;
  v.Bind(layout, size);
  CountingWrites counted(disk);
  rc = v.head->PartitionStyle == PARTITION_STYLE_GPT ? WriteGptLayout(counted, v) : WriteMbrLayout(counted, v);
  // A table that stopped half-way (a backup GPT header, records of a chain,
  // under the old boot record) must not be found as one: what it wrote goes
  // again, best effort, and the write's error stands.
  if (rc != ERROR_SUCCESS && counted.writes > 0) DeleteDiskTable(disk);
  return rc;
}

DWORD CreateDiskTable(SectorDevice& disk, const CREATE_DISK& request) {
  std::vector<std::uint8_t> record(DriveLayoutSize(0), 0);
  auto* head = reinterpret_cast<DRIVE_LAYOUT_INFORMATION_EX*>(record.data());
  if (request.PartitionStyle == PARTITION_STYLE_MBR) {
    head->PartitionStyle = PARTITION_STYLE_MBR;
    head->Mbr.Signature = request.Mbr.Signature;
  } else if (request.PartitionStyle == PARTITION_STYLE_GPT) {
    head->PartitionStyle = PARTITION_STYLE_GPT;
    head->Gpt.DiskId = request.Gpt.DiskId;
    head->Gpt.MaxPartitionCount = request.Gpt.MaxPartitionCount;
  } else {
    return ERROR_INVALID_PARAMETER;
  }
  return WriteDriveLayout(disk, record.data(), record.size());
}

DWORD DeleteDiskTable(SectorDevice& disk) {
  std::uint32_t ss = disk.SectorSize();
  std::vector<std::uint8_t> mbr(ss);
  DWORD rc = disk.ReadAt(0, mbr.data(), ss);
  if (rc != ERROR_SUCCESS) return rc;
  std::memset(mbr.data() + kMbrTableOffset, 0, 66);
  rc = WipeGptHeaders(disk);
  return rc != ERROR_SUCCESS ? rc : disk.WriteAt(0, mbr.data(), ss);
}

DWORD GrowPartition(SectorDevice& disk, const DISK_GROW_PARTITION& request) {
  std::vector<std::uint8_t> layout;
  DWORD rc = ReadDriveLayout(disk, layout);
  if (rc != ERROR_SUCCESS) return rc;
  LayoutView v;
  if (!v.Bind(layout.data(), layout.size()) || request.PartitionNumber == 0 || request.BytesToGrow.QuadPart < 0)
    return ERROR_INVALID_PARAMETER;
  auto* entries = reinterpret_cast<PARTITION_INFORMATION_EX*>(layout.data() + 48);
  for (DWORD i = 0; i < v.count; ++i) {
    if (entries[i].PartitionNumber != request.PartitionNumber) continue;
    LONGLONG& len = entries[i].PartitionLength.QuadPart;
    if (request.BytesToGrow.QuadPart > INT64_MAX - len) return ERROR_INVALID_PARAMETER;
    len += request.BytesToGrow.QuadPart;
    // The validator refuses growth into a neighbour or past the disk.
    return WriteDriveLayout(disk, layout.data(), layout.size());
  }
  return ERROR_INVALID_PARAMETER;
}
