// Reads MBR, EBR chains and GPT into the drive-layout record the way Windows
// lists it: four MBR slots, then four entries per extended boot record in
// chain order; containers and links carry number 0. Everything read from the
// disk is checked before it sizes a buffer or points at another sector.
#include <cstring>
#include <set>

#include "platform/errors.h"
#include "platform/src/partition_bytes.h"
#include "platform/src/partition_table.h"

namespace {

// Largest GPT entry array we agree to read (Windows itself stops far below).
constexpr std::uint64_t kMaxGptArrayBytes = 1u << 20;

struct Geometry {
  std::uint32_t ss;
  std::uint64_t sectors;
};

PARTITION_INFORMATION_EX EmptyMbrEntry() {
  PARTITION_INFORMATION_EX e;
  std::memset(&e, 0, sizeof e);
  e.PartitionStyle = PARTITION_STYLE_MBR;
  return e;
}

PARTITION_INFORMATION_EX MbrEntry(const std::uint8_t* slot, std::uint64_t absoluteLba, std::uint32_t ss) {
  PARTITION_INFORMATION_EX e = EmptyMbrEntry();
  e.StartingOffset.QuadPart = static_cast<LONGLONG>(absoluteLba * ss);
  e.PartitionLength.QuadPart = static_cast<LONGLONG>(static_cast<std::uint64_t>(LoadLe32(slot + 12)) * ss);
  e.Mbr.PartitionType = slot[4];
  e.Mbr.BootIndicator = slot[0] == 0x80;
  e.Mbr.RecognizedPartition = IsRecognizedMbrType(slot[4]);
  e.Mbr.HiddenSectors = LoadLe32(slot + 8);
  return e;
}

bool Inside(std::uint64_t start, std::uint64_t count, std::uint64_t lo, std::uint64_t hi) {
  return start >= lo && start <= hi && count <= hi - start;
}

void AppendRecord(std::vector<std::uint8_t>& out, DWORD style, const std::uint8_t head[40],
                  const std::vector<PARTITION_INFORMATION_EX>& entries) {
  out.assign(DriveLayoutSize(entries.size()), 0);
  StoreLe32(out.data(), style);
  StoreLe32(out.data() + 4, static_cast<std::uint32_t>(entries.size()));
  std::memcpy(out.data() + 8, head, 40);
  if (!entries.empty()) std::memcpy(out.data() + 48, entries.data(), entries.size() * sizeof(PARTITION_INFORMATION_EX));
}

void NumberPartitions(std::vector<PARTITION_INFORMATION_EX>& entries) {
  DWORD next = 1;
  for (auto& e : entries) {
    bool used = e.PartitionLength.QuadPart != 0;
    if (e.PartitionStyle == PARTITION_STYLE_MBR) used = used && e.Mbr.PartitionType != 0 && !IsMbrContainerType(e.Mbr.PartitionType);
    e.PartitionNumber = used ? next++ : 0;
  }
}

// Follows the chain of extended boot records of one container. Each record
// contributes four entries; the walk stops at a loop, at a record outside
// the container or without a boot signature, and after the chain limit.
DWORD ReadEbrChain(SectorDevice& disk, const Geometry& g, std::uint64_t extStart, std::uint64_t extCount,
                   std::vector<PARTITION_INFORMATION_EX>& entries) {
  std::vector<std::uint8_t> sector(g.ss);
  std::uint64_t extEnd = extStart + extCount;  // one past the container
  std::set<std::uint64_t> visited;
  std::uint64_t ebr = extStart;
  while (visited.size() < kMaxExtendedBootRecords) {
    if (ebr < extStart || ebr >= extEnd || !visited.insert(ebr).second) break;
    DWORD rc = disk.ReadAt(ebr * g.ss, sector.data(), g.ss);
    if (rc != ERROR_SUCCESS) return rc;
    if (!HasBootSignature(sector.data())) break;
    std::uint64_t next = 0;
    bool haveNext = false;
    for (int i = 0; i < 4; ++i) {
      const std::uint8_t* slot = sector.data() + kMbrTableOffset + 16 * i;
      std::uint64_t rel = LoadLe32(slot + 8);
      std::uint64_t count = LoadLe32(slot + 12);
      BYTE type = slot[4];
      if (type == 0 || count == 0) {
        entries.push_back(EmptyMbrEntry());
        continue;
      }
      // Links count from the container's start, logical drives from their record.
      std::uint64_t base = IsMbrContainerType(type) ? extStart : ebr;
      std::uint64_t start = base + rel;
      bool ok = rel != 0 && Inside(start, count, extStart, extEnd);
      if (!ok) {
        entries.push_back(EmptyMbrEntry());
        continue;
      }
      entries.push_back(MbrEntry(slot, start, g.ss));
      if (IsMbrContainerType(type) && !haveNext) {
        next = start;
        haveNext = true;
      }
    }
    if (!haveNext) break;
    ebr = next;
  }
  return ERROR_SUCCESS;
}

DWORD ReadMbr(SectorDevice& disk, const Geometry& g, const std::uint8_t* mbr, std::vector<std::uint8_t>& out) {
  std::vector<PARTITION_INFORMATION_EX> entries;
  std::uint64_t extStart = 0, extCount = 0;
  for (int i = 0; i < 4; ++i) {
    const std::uint8_t* slot = mbr + kMbrTableOffset + 16 * i;
    std::uint64_t start = LoadLe32(slot + 8);
    std::uint64_t count = LoadLe32(slot + 12);
    // Slots that point outside the disk are listed as unused.
    if (slot[4] == 0 || count == 0 || start == 0 || !Inside(start, count, 1, g.sectors)) {
      entries.push_back(EmptyMbrEntry());
      continue;
    }
    entries.push_back(MbrEntry(slot, start, g.ss));
    if (IsMbrContainerType(slot[4]) && extCount == 0) {
      extStart = start;
      extCount = count;
    }
  }
  if (extCount != 0) {
    DWORD rc = ReadEbrChain(disk, g, extStart, extCount, entries);
    if (rc != ERROR_SUCCESS) return rc;
  }
  NumberPartitions(entries);
  std::uint8_t head[40] = {};
  StoreLe32(head, LoadLe32(mbr + kMbrSignatureOffset));
  StoreLe32(head + 4, MbrChecksum(mbr));
  AppendRecord(out, PARTITION_STYLE_MBR, head, entries);
  return ERROR_SUCCESS;
}

struct GptHeader {
  std::uint64_t firstUsable, lastUsable, entriesLba;
  std::uint32_t entryCount, entrySize, entriesCrc;
  GUID diskId;
};

// 0 with the header when the sector at `lba` holds a sound GPT header.
bool ReadGptHeader(SectorDevice& disk, const Geometry& g, std::uint64_t lba, GptHeader& h) {
  std::vector<std::uint8_t> s(g.ss);
  if (disk.ReadAt(lba * g.ss, s.data(), g.ss) != ERROR_SUCCESS) return false;
  if (std::memcmp(s.data(), "EFI PART", 8) != 0) return false;
  std::uint32_t headerSize = LoadLe32(&s[12]);
  if (headerSize < 92 || headerSize > g.ss) return false;
  std::uint32_t crc = LoadLe32(&s[16]);
  StoreLe32(&s[16], 0);
  if (GptCrc32(s.data(), headerSize) != crc) return false;
  if (LoadLe64(&s[24]) != lba) return false;
  h.firstUsable = LoadLe64(&s[40]);
  h.lastUsable = LoadLe64(&s[48]);
  h.diskId = LoadGuid(&s[56]);
  h.entriesLba = LoadLe64(&s[72]);
  h.entryCount = LoadLe32(&s[80]);
  h.entrySize = LoadLe32(&s[84]);
  h.entriesCrc = LoadLe32(&s[88]);
  if (h.entrySize < 128 || h.entrySize % 8 != 0 || h.entrySize > g.ss) return false;
  if (static_cast<std::uint64_t>(h.entryCount) * h.entrySize > kMaxGptArrayBytes) return false;
  if (h.firstUsable > h.lastUsable || h.lastUsable >= g.sectors) return false;
  std::uint64_t arraySectors = (static_cast<std::uint64_t>(h.entryCount) * h.entrySize + g.ss - 1) / g.ss;
  return h.entriesLba >= 1 && Inside(h.entriesLba, arraySectors, 1, g.sectors);
}

// The header at `lba` with its entry array, when both are sound.
bool ReadGptCopy(SectorDevice& disk, const Geometry& g, std::uint64_t lba, GptHeader& h, std::vector<std::uint8_t>& array) {
  if (!ReadGptHeader(disk, g, lba, h)) return false;
  std::uint64_t arrayBytes = static_cast<std::uint64_t>(h.entryCount) * h.entrySize;
  std::uint64_t arraySectors = (arrayBytes + g.ss - 1) / g.ss;
  array.assign(arraySectors * g.ss, 0);
  if (!array.empty() && disk.ReadAt(h.entriesLba * g.ss, array.data(), static_cast<std::uint32_t>(array.size())) != ERROR_SUCCESS)
    return false;
  return GptCrc32(array.data(), arrayBytes) == h.entriesCrc;
}

bool ReadGpt(SectorDevice& disk, const Geometry& g, std::vector<std::uint8_t>& out) {
  GptHeader h{};
  std::vector<std::uint8_t> array;
  // Either copy alone vouches for the table: a rewrite changes one copy,
  // header and array, before it touches the other.
  if (!ReadGptCopy(disk, g, 1, h, array) && !ReadGptCopy(disk, g, g.sectors - 1, h, array)) return false;

  // Entries stand at their slots: an unused slot before a used one is
  // listed as an unused entry (number 0), so a record written back puts
  // every partition where it was.
  std::vector<PARTITION_INFORMATION_EX> entries;
  size_t listed = 0;
  for (std::uint32_t i = 0; i < h.entryCount; ++i) {
    const std::uint8_t* p = array.data() + static_cast<size_t>(i) * h.entrySize;
    PARTITION_INFORMATION_EX e;
    std::memset(&e, 0, sizeof e);
    e.PartitionStyle = PARTITION_STYLE_GPT;
    entries.push_back(e);
    GUID type = LoadGuid(p);
    if (IsNullGuid(type)) continue;
    std::uint64_t first = LoadLe64(p + 32), last = LoadLe64(p + 40);
    // An entry that ends before it starts or leaves the disk is not listed.
    if (first > last || last >= g.sectors) continue;
    PARTITION_INFORMATION_EX& used = entries.back();
    used.StartingOffset.QuadPart = static_cast<LONGLONG>(first * g.ss);
    used.PartitionLength.QuadPart = static_cast<LONGLONG>((last - first + 1) * g.ss);
    used.Gpt.PartitionType = type;
    used.Gpt.PartitionId = LoadGuid(p + 16);
    used.Gpt.Attributes = LoadLe64(p + 48);
    for (int c = 0; c < 36; ++c) used.Gpt.Name[c] = LoadLe16(p + 56 + 2 * c);
    listed = entries.size();
  }
  entries.resize(listed);
  NumberPartitions(entries);
  std::uint8_t head[40] = {};
  StoreGuid(head, h.diskId);
  StoreLe64(head + 16, h.firstUsable * g.ss);
  StoreLe64(head + 24, (h.lastUsable - h.firstUsable + 1) * g.ss);
  StoreLe32(head + 32, h.entryCount);
  AppendRecord(out, PARTITION_STYLE_GPT, head, entries);
  return true;
}

}  // namespace

std::uint64_t PrimaryGptArrayLba(SectorDevice& disk) {
  Geometry g{disk.SectorSize(), 0};
  if (g.ss < 512 || (g.ss & (g.ss - 1)) != 0) return 0;
  g.sectors = disk.Length() / g.ss;
  GptHeader h{};
  std::vector<std::uint8_t> array;
  return g.sectors > 2 && ReadGptCopy(disk, g, 1, h, array) ? h.entriesLba : 0;
}

DWORD ReadDriveLayout(SectorDevice& disk, std::vector<std::uint8_t>& layout) {
  Geometry g{disk.SectorSize(), 0};
  if (g.ss < 512 || (g.ss & (g.ss - 1)) != 0) return ERROR_INVALID_PARAMETER;
  g.sectors = disk.Length() / g.ss;
  std::uint8_t rawHead[40] = {};
  AppendRecord(layout, PARTITION_STYLE_RAW, rawHead, {});
  if (g.sectors < 2) return ERROR_SUCCESS;

  std::vector<std::uint8_t> mbr(g.ss);
  DWORD rc = disk.ReadAt(0, mbr.data(), g.ss);
  if (rc != ERROR_SUCCESS) return rc;
  if (!HasBootSignature(mbr.data())) return ERROR_SUCCESS;
  for (int i = 0; i < 4; ++i) {
    if (mbr[kMbrTableOffset + 16 * i + 4] == PARTITION_GPT_PROTECTIVE) {
      // A protective MBR over a GPT that neither copy can vouch for lists as RAW.
      if (!ReadGpt(disk, g, layout)) AppendRecord(layout, PARTITION_STYLE_RAW, rawHead, {});
      return ERROR_SUCCESS;
    }
  }
  return ReadMbr(disk, g, mbr.data(), layout);
}
