// Writes a validated drive-layout record to the disk: an MBR with its chain
// of extended boot records, or a GPT (protective MBR, both headers, both
// entry arrays, CRCs). Also makes empty tables and removes them.
//
// Every change of a table is planned first, sector run by sector run, and
// the runs' current bytes are read before the first write. Runs that already
// hold their bytes are not written, so a change of one record is a single
// write, whole or not at all. The runs are written in an order that keeps a
// table readable after each of them (a GPT shows its old table or its new
// one throughout; a chain is written from its end, each link after the
// record it points to, the boot record last), and a write that fails (an error, a short write, a stall that was
// cancelled) puts the old bytes of every run written back: the disk then
// holds the table it had before the request, and its partitions keep their
// data reachable.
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

// The sector runs of one table change, in the order they are written.
class TablePlan {
 public:
  explicit TablePlan(SectorDevice& disk) : disk_(disk) {}

  void Add(std::uint64_t lba, std::vector<std::uint8_t> bytes) {
    runs_.push_back({lba * disk_.SectorSize(), std::move(bytes), {}});
  }
  bool Covers(std::uint64_t lba) const {
    const std::uint64_t offset = lba * disk_.SectorSize();
    for (const Run& r : runs_)
      if (offset >= r.offset && offset - r.offset < r.bytes.size()) return true;
    return false;
  }

  // 0, or the first failed write's code with the disk as it was; a read
  // that fails before any write gives its own code.
  DWORD Commit() {
    for (Run& r : runs_) {
      r.old.resize(r.bytes.size());
      DWORD rc = disk_.ReadAt(r.offset, r.old.data(), static_cast<std::uint32_t>(r.old.size()));
      if (rc != ERROR_SUCCESS) return rc;
    }
    std::erase_if(runs_, [](const Run& r) { return r.old == r.bytes; });
    for (size_t i = 0; i < runs_.size(); ++i) {
      const Run& r = runs_[i];
      DWORD rc = disk_.WriteAt(r.offset, r.bytes.data(), static_cast<std::uint32_t>(r.bytes.size()));
      if (rc == ERROR_SUCCESS) continue;
      // The failed run too: a write cut short left part of it. Newest
      // first, each on its own, whatever the others give.
      for (size_t j = i + 1; j-- > 0;)
        disk_.WriteAt(runs_[j].offset, runs_[j].old.data(), static_cast<std::uint32_t>(runs_[j].old.size()));
      return rc;
    }
    return ERROR_SUCCESS;
  }

 private:
  struct Run {
    std::uint64_t offset;
    std::vector<std::uint8_t> bytes, old;
  };
  SectorDevice& disk_;
  std::vector<Run> runs_;
};

// Clears the GPT headers that the plan does not overwrite, so that no tool
// reads a table we replaced.
DWORD PlanGptHeaderWipes(SectorDevice& disk, TablePlan& plan) {
  const std::uint32_t ss = disk.SectorSize();
  const std::uint64_t sectors = disk.Length() / ss;
  std::vector<std::uint8_t> s(ss);
  // Only sectors the disk has: a disk of one sector holds no GPT header.
  std::vector<std::uint64_t> headers;
  if (sectors > 1) headers.push_back(1);
  if (sectors > 2) headers.push_back(sectors - 1);
  for (std::uint64_t lba : headers) {
    if (plan.Covers(lba)) continue;
    DWORD rc = disk.ReadAt(lba * ss, s.data(), ss);
    if (rc != ERROR_SUCCESS) return rc;
    if (std::memcmp(s.data(), "EFI PART", 8) == 0) plan.Add(lba, std::vector<std::uint8_t>(ss, 0));
  }
  return ERROR_SUCCESS;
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

  // The chain's records, in chain order.
  std::vector<std::pair<std::uint64_t, std::vector<std::uint8_t>>> chain;
  std::uint64_t ebrLba = extStart;
  // A container without logical drives still gets an empty record, so no
  // older chain is found below it.
  DWORD groups = v.count / 4;
  for (DWORD group = 1; extStart != 0 && (group < groups || group == 1); ++group) {
    std::vector<std::uint8_t> ebr(ss, 0);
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
    chain.emplace_back(ebrLba, std::move(ebr));
    if (next == 0) break;
    ebrLba = next;
  }

  // The chain from its end, so that a link is written only after the record
  // it points to; the boot record, which makes the new chain the disk's,
  // after all of them; last the headers of a GPT this table replaces, which
  // a reader no longer looks for once the boot record is not protective.
  TablePlan plan(disk);
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) plan.Add(it->first, std::move(it->second));
  plan.Add(0, std::move(mbr));
  rc = PlanGptHeaderWipes(disk, plan);
  return rc != ERROR_SUCCESS ? rc : plan.Commit();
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

// One copy of a GPT: its array and its header in one run when they lie side
// by side (either way round), else the array first.
void AddGptCopy(TablePlan& plan, std::uint64_t headerLba, std::vector<std::uint8_t> header, std::uint64_t arrayLba,
                std::vector<std::uint8_t> array, std::uint32_t ss) {
  const std::uint64_t arraySectors = array.size() / ss;
  if (arrayLba + arraySectors == headerLba) {
    array.insert(array.end(), header.begin(), header.end());
    plan.Add(arrayLba, std::move(array));
  } else if (headerLba + 1 == arrayLba) {
    header.insert(header.end(), array.begin(), array.end());
    plan.Add(headerLba, std::move(header));
  } else {
    plan.Add(arrayLba, std::move(array));
    plan.Add(headerLba, std::move(header));
  }
}

DWORD WriteGptLayout(SectorDevice& disk, const LayoutView& v) {
  std::uint32_t ss = disk.SectorSize();
  std::uint64_t sectors = disk.Length() / ss;
  GptGeometry g;
  if (!ComputeGptGeometry(v.head->Gpt, ss, sectors, g)) return ERROR_INVALID_PARAMETER;
  const GUID& diskId = v.head->Gpt.DiskId;

  // Each entry keeps its slot: the record lists unused slots between used
  // ones, and what names a partition by its slot (a boot loader's
  // configuration, a mount table) still finds it after a restore.
  std::vector<std::uint8_t> array(g.arraySectors * ss, 0);
  for (DWORD slot = 0; slot < v.count; ++slot) {
    const auto& e = v.Entry(slot);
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
  }
  std::uint32_t arrayCrc = GptCrc32(array.data(), static_cast<size_t>(g.entryCount) * 128);

  // A table rewritten keeps its primary array where the disk's own header
  // has it (a table moved to leave room before it), as long as the new
  // table's head area holds it there; anywhere else it goes to sector 2.
  std::uint64_t arrayLba = PrimaryGptArrayLba(disk);
  if (arrayLba < 2 || arrayLba > g.firstUsable || g.arraySectors > g.firstUsable - arrayLba) arrayLba = 2;

  std::vector<std::uint8_t> primary(ss, 0), backup(ss, 0);
  FillGptHeader(primary.data(), 1, g.backupHeaderLba, arrayLba, g, diskId, arrayCrc);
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

  // The backup copy first: while the backup changes, the old primary copy
  // stands; while the primary changes, the new backup does. A header and
  // the array beside it go in one write, so neither copy is ever a header
  // over an array it does not vouch for; apart, the array goes first. The
  // protective record last, so a disk that held an MBR table shows it until
  // the GPT is whole.
  TablePlan plan(disk);
  AddGptCopy(plan, g.backupHeaderLba, std::move(backup), g.backupArrayLba, array, ss);
  AddGptCopy(plan, 1, std::move(primary), arrayLba, std::move(array), ss);
  plan.Add(0, std::move(mbr));
  return plan.Commit();
}

}  // namespace

DWORD WriteDriveLayout(SectorDevice& disk, const void* layout, size_t size) {
  DWORD rc = ValidateDriveLayout(disk, layout, size);
  if (rc != ERROR_SUCCESS) return rc;
  LayoutView v;
  v.Bind(layout, size);
  return v.head->PartitionStyle == PARTITION_STYLE_GPT ? WriteGptLayout(disk, v) : WriteMbrLayout(disk, v);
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
  // The GPT headers first, the primary one before the backup: until the
  // boot record goes, a reader finds the old table or none.
  TablePlan plan(disk);
  rc = PlanGptHeaderWipes(disk, plan);
  if (rc != ERROR_SUCCESS) return rc;
  plan.Add(0, std::move(mbr));
  return plan.Commit();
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
