// Free space by the file system's own counts: NTFS from its cluster bitmap,
// FAT from the free entries of its first table.
#include <algorithm>
#include <string>
#include <vector>

#include "platform/src/partition_bytes.h"
#include "platform/src/volume_devices.h"

bool NtfsFreeSpace(const VolumeEntry& volume, ULONGLONG& freeBytes, ULONGLONG& totalBytes);

namespace {

bool FatFreeSpace(const VolumeEntry& volume, ULONGLONG& freeBytes, ULONGLONG& totalBytes) {
  VolumeBytes bytes;
  if (bytes.Open(volume, false) != ERROR_SUCCESS) return false;
  std::uint8_t b[512];
  if (bytes.ReadExact(0, b, sizeof b) != ERROR_SUCCESS) return false;
  std::uint32_t bps = LoadLe16(b + 11), spc = b[13], reserved = LoadLe16(b + 14), fats = b[16];
  std::uint32_t rootEntries = LoadLe16(b + 17);
  std::uint32_t total = LoadLe16(b + 19) != 0 ? LoadLe16(b + 19) : LoadLe32(b + 32);
  std::uint32_t fatSectors = LoadLe16(b + 22) != 0 ? LoadLe16(b + 22) : LoadLe32(b + 36);
  if (bps == 0 || spc == 0 || fats == 0 || fatSectors == 0) return false;
  std::uint64_t first = reserved + static_cast<std::uint64_t>(fats) * fatSectors + (rootEntries * 32 + bps - 1) / bps;
  if (first >= total) return false;
  std::uint64_t clusters = (total - first) / spc;
  int bits = clusters < 4085 ? 12 : clusters < 65525 ? 16 : 32;
  std::uint64_t tableBytes = static_cast<std::uint64_t>(fatSectors) * bps;
  std::uint64_t needed = bits == 12 ? (clusters + 2) * 3 / 2 + 1 : (clusters + 2) * (bits / 8);
  if (needed > tableBytes || tableBytes > (256u << 20)) return false;
  std::vector<std::uint8_t> table(static_cast<size_t>(needed));
  if (bytes.ReadExact(static_cast<ULONGLONG>(reserved) * bps, table.data(), static_cast<DWORD>(table.size())) !=
      ERROR_SUCCESS)
    return false;
  std::uint64_t freeClusters = 0;
  for (std::uint64_t n = 2; n < clusters + 2; ++n) {
    std::uint32_t e;
    if (bits == 12) {
      std::uint16_t pair = LoadLe16(table.data() + n * 3 / 2);
      e = (n & 1) ? pair >> 4 : pair & 0x0FFF;
    } else if (bits == 16) {
      e = LoadLe16(table.data() + n * 2);
    } else {
      e = LoadLe32(table.data() + n * 4) & 0x0FFFFFFF;
    }
    if (e == 0) ++freeClusters;
  }
  freeBytes = freeClusters * spc * bps;
  totalBytes = clusters * spc * bps;
  return true;
}

}  // namespace

bool VolumeFreeSpace(const VolumeEntry& volume, ULONGLONG& freeBytes, ULONGLONG& totalBytes) {
  // The file system the volume holds now, as its next mount finds it: a
  // restore or another program may have written a new one since the table
  // named it, and the volume's name for it is read the same way.
  std::wstring fileSystem;
  {
    VolumeBytes bytes;
    if (bytes.Open(volume, false) != ERROR_SUCCESS) return false;
    std::vector<std::uint8_t> sector(std::max<DWORD>(512, volume.sectorSize));
    if (bytes.ReadExact(0, sector.data(), static_cast<DWORD>(sector.size())) != ERROR_SUCCESS) return false;
    fileSystem = ReadBootSectorFacts(sector.data(), sector.size()).fileSystem;
  }
  if (fileSystem == L"NTFS") return NtfsFreeSpace(volume, freeBytes, totalBytes);
  if (fileSystem == L"FAT" || fileSystem == L"FAT32") return FatFreeSpace(volume, freeBytes, totalBytes);
  return false;
}
