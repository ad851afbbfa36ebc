// The raw path of NTFS partitions: used clusters read from the file system
// itself when there is no volume whose controls could be asked.
#include "storage/ntfs_raw.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <string>

#include "platform/errors.h"
#include "storage/disk_storage.h"
#include "storage/fs_probe.h"
#include "storage/ntfs_metadata.h"
#include "storage/ntfs_partition.h"
#include "storage/trace_log.h"

namespace {

template <class... A>
void Log(int level, const WCHAR* format, const A&... args) {
  Trace(L"ImageLib", level, format, args...);
}

// Disk reads go through a page-aligned buffer in whole sectors, at most this much at a time.
constexpr size_t kReadPieceBytes = 1u << 20;
// The cluster bitmap is copied in pieces of this many bytes.
constexpr size_t kBitmapPieceBytes = 64u << 10;

}  // namespace

DWORD ReadThroughSectors(const SectorReads& read, UINT64 sector, UINT64 length, UINT64 offset, void* buffer,
                         size_t count) {
  if (sector > kReadPieceBytes || !std::has_single_bit(sector)) return ERROR_INVALID_PARAMETER;
  if (count > length || offset > length - count) return ERROR_HANDLE_EOF;
  const UINT64 whole = (offset % sector + count + sector - 1) / sector * sector;
  AlignedBuffer bounce(static_cast<size_t>(std::min<UINT64>(whole, kReadPieceBytes)));
  if (!bounce) return ERROR_NOT_ENOUGH_MEMORY;
  auto* out = static_cast<BYTE*>(buffer);
  while (count > 0) {
    UINT64 first = offset / sector * sector;
    UINT64 skip = offset - first;
    UINT64 span = (skip + count + sector - 1) / sector * sector;
    if (span > kReadPieceBytes) span = kReadPieceBytes;
    DWORD result = read(first, bounce.get(), static_cast<DWORD>(span));
    if (result != ERROR_SUCCESS) return result;
    size_t take = static_cast<size_t>(std::min<UINT64>(span - skip, count));
    std::memcpy(out, bounce.get() + skip, take);
    out += take;
    offset += take;
    count -= take;
  }
  return ERROR_SUCCESS;
}

DWORD ReadPartitionBytes(CPartitionStorage* partition, UINT64 offset, void* buffer, size_t count) {
  HANDLE handle = partition->snapshotHandle != INVALID_HANDLE_VALUE ? partition->snapshotHandle
                                                                     : partition->volumeHandle;
  return ReadThroughSectors(
      [partition, handle](UINT64 at, BYTE* bytes, DWORD length) { return partition->Read(handle, at, bytes, length); },
      std::max<DWORD>(partition->sectorSize, 512), partition->Length(), offset, buffer, count);
}

DWORD ntfs_mount_partition(CPartitionStorage* partition, std::unique_ptr<NtfsReader>* volume) {
  return NtfsReader::Mount(
      [partition](ULONGLONG offset, void* buffer, size_t count) -> DWORD {
        return ReadPartitionBytes(partition, offset, buffer, count);
      },
      partition->Length(), volume);
}

DWORD ntfs_file_get_runlist(NtfsReader* volume, const char* path, std::vector<NtfsRun>* runlist) {
  DWORD result = volume->FileRuns(path, runlist);
  if (result != ERROR_SUCCESS) runlist->clear();
  return result;
}

void ClearRunlistClusters(CStorageBitmap* bitmap, const std::vector<NtfsRun>& runlist, UINT64 clusterCount) {
  UINT64 limit = std::min<UINT64>(clusterCount, bitmap->bitCount);
  for (size_t i = 0; i < runlist.size() && runlist[i].length > 0; ++i) {
    const NtfsRun& run = runlist[i];
    Log(TRACE_NOTICE, L"File extent, %d VCN: %I64d, LCN: %I64d, length: %I64d\n", static_cast<int>(i), run.vcn,
        run.lcn, run.length);
    if (run.lcn < 1 || static_cast<UINT64>(run.lcn) >= limit ||
        static_cast<UINT64>(run.length) > limit - static_cast<UINT64>(run.lcn)) {
      Log(TRACE_WARNING, L"Exception: VCN: %I64d, LCN: %I64d, length: %I64d\n", run.vcn, run.lcn, run.length);
      continue;
    }
    bitmap->ClearRange(static_cast<uint32_t>(run.lcn), static_cast<uint32_t>(run.length));
  }
}

void CNtfsPartition::ExcludeFileByRunlist(CStorageBitmap* bitmap, NtfsReader* volume, const char* file) {
  std::vector<NtfsRun> runlist;
  std::string path = std::string("/") + file;
  if (ntfs_file_get_runlist(volume, path.c_str(), &runlist) != ERROR_SUCCESS) return;
  Log(TRACE_NOTICE, L"Disk %u partition %u, find file %S\n", disk != nullptr ? disk->diskNumber : 0,
      PartitionNumber(), file);
  ClearRunlistClusters(bitmap, runlist, volume->ClusterCount());
}

DWORD CNtfsPartition::BuildRawBitmap(CStorageBitmap* bitmap, int* sectorsPerBit) {
  *sectorsPerBit = 0;
  Dismount(0, 0);
  NtfsMetadata meta;
  DWORD result = ReadMetadata(&meta);
  if (result != ERROR_SUCCESS) return result;
  if (!meta.problem.empty()) return CopyPartitionWhole(this, meta.problem.c_str(), bitmap, sectorsPerBit);
  std::unique_ptr<NtfsReader> volume;
  result = ntfs_mount_partition(this, &volume);
  if (result != ERROR_SUCCESS) {
    Log(TRACE_ERROR, L"Could not mount ntfs volume directly for %s\n", name);
    // A boot sector that only looks like NTFS: keep every byte rather than
    // fail the backup. A disk that cannot be read is an error.
    if (result == ERROR_UNRECOGNIZED_VOLUME) {
      return CopyPartitionWhole(this, L"NTFS not readable in raw mode", bitmap, sectorsPerBit);
    }
    return result;
  }
  const UINT64 clusters = volume->ClusterCount();
  const DWORD cluster = volume->ClusterSize();
  // The file system's own figures must fit the partition before they size anything.
  if (cluster < 512 || !std::has_single_bit(cluster) || clusters == 0 || clusters > Length() / cluster) {
    return CopyPartitionWhole(this, L"NTFS does not fit the partition", bitmap, sectorsPerBit);
  }
  // Units past the last cluster (the copy of the boot sector) are copied, as
  // the volume's own bitmap path does.
  const UINT64 bits = (Length() + cluster - 1) / cluster;
  if (bits > 0xFFFFFFF8ull || !bitmap->Allocate(static_cast<uint32_t>(bits))) {
    Log(TRACE_ERROR, L"Could not save volume bitmap(%I64d bits) for %s(%d)\n", static_cast<INT64>(bits), name,
        static_cast<int>(ERROR_NOT_ENOUGH_MEMORY));
    return ERROR_NOT_ENOUGH_MEMORY;
  }
  AlignedBuffer piece(kBitmapPieceBytes);
  if (!piece) {
    Log(TRACE_ERROR, L"Could not get bitmap of ntfs volume directly for %s, rc: %d\n", name,
        static_cast<int>(ERROR_NOT_ENOUGH_MEMORY));
    return ERROR_NOT_ENOUGH_MEMORY;
  }
  const UINT64 bitmapBytes = (clusters + 7) / 8;
  for (UINT64 at = 0; at < bitmapBytes; at += kBitmapPieceBytes) {
    size_t bytes = static_cast<size_t>(std::min<UINT64>(kBitmapPieceBytes, bitmapBytes - at));
    result = volume->ReadBitmap(at, piece.get(), bytes);
    if (result != ERROR_SUCCESS) {
      Log(TRACE_ERROR, L"Could not get bitmap of ntfs volume directly for %s, rc: %d\n", name,
          static_cast<int>(result));
      bitmap->Free();
      return result;
    }
    UINT64 first = at * 8;
    bitmap->OrBits(static_cast<uint32_t>(first), piece.get(),
                   static_cast<uint32_t>(std::min<UINT64>(static_cast<UINT64>(bytes) * 8, clusters - first)));
  }
  for (UINT64 c = clusters; c < bits; ++c) bitmap->SetBit(static_cast<uint32_t>(c));
  if (DistrustBitmap(meta, cluster, bitmap, sectorsPerBit, &result)) return result;
  allocationUnit = cluster / 512;
  ExcludeFileByRunlist(bitmap, volume.get(), "pagefile.sys");
  ExcludeFileByRunlist(bitmap, volume.get(), "hiberfil.sys");
  ExcludeFileByRunlist(bitmap, volume.get(), "swapfile.sys");
  *sectorsPerBit = static_cast<int>(allocationUnit);
  return ERROR_SUCCESS;
}
