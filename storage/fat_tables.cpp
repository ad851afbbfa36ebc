// FAT used clusters from every table copy, and the checks that the boot
// sector, its backup and the tables agree.
#include "storage/fat_tables.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "platform/errors.h"
#include "storage/partition_factory.h"

namespace {
// The tables are read in pieces of this many sectors.
constexpr DWORD kTablePieceSectors = 8;

// Boot-sector bytes that say where things lie; a backup boot sector agrees
// with them all. Hidden sectors (28) and the table flags (40) are left out:
// moving a partition or the driver may change them in one copy only.
constexpr struct {
  size_t from, to;
} kGeometryBytes[] = {{11, 24}, {32, 40}, {44, 52}};

bool HasFat32Fields(const BYTE* b) { return FsU16(b, 22) == 0 && FsU32(b, 36) != 0; }

// Why the boot sector's backup (FAT32 only) disagrees with it, or null.
const WCHAR* BackupProblem(const BYTE* b, const FatGeometry& g, const FatSectorReader& read, BYTE* sector,
                           DWORD* result) {
  if (!HasFat32Fields(b)) return nullptr;
  const DWORD backup = FsU16(b, 50);
  if (backup == 0 || backup == 0xFFFF) return nullptr;
  if (backup >= g.reservedSectors) return L"backup boot sector outside the reserved sectors";
  *result = read(backup, sector, 1);
  if (*result != ERROR_SUCCESS) return nullptr;
  for (const auto& r : kGeometryBytes)
    if (std::memcmp(b + r.from, sector + r.from, r.to - r.from) != 0) return L"boot sector differs from its backup";
  return nullptr;
}

// What entry 0 of every copy holds: the media byte, the other bits set.
bool StartsAsTable(const BYTE* b, const FatGeometry& g, const BYTE* table) {
  if (g.fatType == FAT_TYPE_FAT32) return (FsU32(table, 0) & 0x0FFFFFFF) == (0x0FFFFF00u | b[21]);
  return FsU16(table, 0) == (0xFF00u | b[21]);
}

// Why entries of a table piece contradict the boot sector's clusters:
// clusters in use past the last one, or chains that lead past it.
const WCHAR* EntriesProblem(const FatGeometry& g, const BYTE* table, DWORD bytes, UINT64 firstEntry) {
  const bool wide = g.fatType == FAT_TYPE_FAT32;
  const DWORD width = wide ? 4 : 2;
  const UINT64 lastEntry = g.dataClusters + 1;
  const uint32_t bad = wide ? 0x0FFFFFF7 : 0xFFF7;
  for (DWORD at = 0; at + width <= bytes; at += width) {
    const UINT64 n = firstEntry + at / width;
    if (n < 2) continue;
    const uint32_t v = wide ? FsU32(table, at) & 0x0FFFFFFF : FsU16(table, at);
    if (v == 0) continue;
    if (n > lastEntry) return L"FAT marks clusters past the last one";
    if (v >= bad) continue;  // bad cluster or end of chain
    if (v < 2 || v > lastEntry) return L"FAT chain leads past the last cluster";
  }
  return nullptr;
}
}  // namespace

const WCHAR* FatGeometryProblem(const FatGeometry& g) {
  if (!std::has_single_bit(g.sectorsPerCluster)) return L"sectors per cluster not a power of two";
  UINT64 entries = g.fatSectors * 512 / 2;
  if (g.fatType == FAT_TYPE_FAT12) entries = g.fatSectors * 512 * 2 / 3;
  if (g.fatType == FAT_TYPE_FAT32) entries = g.fatSectors * 512 / 4;
  if (entries < g.dataClusters + 2) return L"FAT too small for its clusters";
  return nullptr;
}

DWORD MarkFatTables(const BYTE* b, const FatGeometry& g, const FatSectorReader& read, CStorageBitmap* bitmap,
                    const WCHAR** problem) {
  *problem = nullptr;
  if (g.fatType == FAT_TYPE_FAT12) {
    // 12-bit entries straddle sectors; such small volumes are copied whole.
    SetAllBits(bitmap);
    return ERROR_SUCCESS;
  }
  const UINT64 c = g.sectorsPerCluster;
  const UINT64 headBits = (g.firstDataSector + c - 1) / c;
  bitmap->SetRange(0, static_cast<uint32_t>(std::min<UINT64>(headBits, bitmap->bitCount)));
  AlignedBuffer piece(kTablePieceSectors * 512);
  if (!piece) return ERROR_NOT_ENOUGH_MEMORY;
  DWORD result = ERROR_SUCCESS;
  *problem = BackupProblem(b, g, read, piece.get(), &result);
  if (result != ERROR_SUCCESS || *problem != nullptr) return result;
  // Each copy starts where the boot sector says and none follows the last:
  // a wrong table size, count or reserved area moves every cluster. Entry 1
  // holds flags a driver may set in one copy, so only entry 0 is compared.
  for (DWORD k = 0; k <= g.fatCount; ++k) {
    result = read(g.reservedSectors + k * g.fatSectors, piece.get(), 1);
    if (result != ERROR_SUCCESS) return result;
    const bool table = StartsAsTable(b, g, piece.get());
    if (k < g.fatCount && !table) *problem = L"a FAT copy does not start with the media byte";
    if (k == g.fatCount && table) *problem = L"another FAT follows the last one";
    if (*problem != nullptr) return ERROR_SUCCESS;
  }
  const DWORD width = g.fatType == FAT_TYPE_FAT32 ? 4 : 2;
  const UINT64 tableBytes = g.fatSectors * 512;
  for (DWORD k = 0; k < g.fatCount; ++k) {
    const UINT64 table = g.reservedSectors + k * g.fatSectors;
    for (UINT64 done = 0; done < tableBytes; done += kTablePieceSectors * 512) {
      const UINT64 left = (tableBytes - done) / 512;
      const DWORD sectors = left < kTablePieceSectors ? static_cast<DWORD>(left) : kTablePieceSectors;
      result = read(table + done / 512, piece.get(), sectors);
      if (result != ERROR_SUCCESS) return result;
      *problem = EntriesProblem(g, piece.get(), sectors * 512, done / width);
      if (*problem != nullptr) return ERROR_SUCCESS;
      MarkFatEntries(g, piece.get(), sectors * 512, done / width, bitmap);
    }
  }
  return ERROR_SUCCESS;
}
