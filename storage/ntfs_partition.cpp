// NTFS used clusters through the volume's controls.
#include "storage/ntfs_partition.h"

#include <cstring>
#include <vector>

#include "platform/errors.h"
#include "platform/files.h"
#include "platform/format.h"
#include "platform/fsctl.h"
#include "platform/sync.h"
#include "platform/threads.h"
#include "platform/devices.h"
#include "storage/device_io_control.h"
#include "storage/disk_storage.h"
#include "storage/fat_partition.h"
#include "storage/fs_probe.h"
#include "storage/hbflt_client.h"
#include "storage/ntfs_metadata.h"
#include "storage/ntfs_mft_walk.h"
#include "storage/ntfs_raw.h"
#include "storage/product_settings.h"
#include "storage/trace_log.h"

namespace {
template <class... A>
void Log(int level, const WCHAR* format, const A&... args) {
  Trace(L"ImageLib", level, format, args...);
}

// Only ERROR_INVALID_PARAMETER is followed by a 100 ms pause, so a volume that keeps answering
// with it is given about a second.
constexpr DWORD kVolumeDataAttempts = 10;
// A 16-byte header (start and size) and 16384 bytes of bitmap, so a full reply carries 16384 * 8 =
// 131072 clusters.
constexpr DWORD kBitmapReplyBytes = 16400;
constexpr DWORD kBitmapPieceBits = 16384 * 8;
// A 16-byte header and 16-byte extents: (1024 - 16) / 16 = 63 extents a call; a more fragmented
// file takes several.
constexpr DWORD kRetrievalReplyBytes = 1024;
}  // namespace

// Sizes the bitmap by the device's length, not by the file system's own cluster count, then ORs in
// the volume's bitmap piece by piece; bit n is LCN n. *clusterBytes is set only on success, and an
// error after the allocation leaves the bitmap partly filled, so neither may be used then.
DWORD GetNtfsVolumeBitmap(HANDLE handle, CStorageBitmap* bitmap, DWORD* clusterBytes, int overlapped) {
  GET_LENGTH_INFORMATION lengthInfo{};
  DWORD returned = 0;
  if (!DeviceIoControlEx(handle, IOCTL_DISK_GET_LENGTH_INFO, nullptr, 0, &lengthInfo, sizeof(lengthInfo), &returned,
                         overlapped)) {
    DWORD error = GetLastError();
    OutputDebugStringW(FormatString(L"Could not get volume length info(%u)\n", error).c_str());
    Log(TRACE_ERROR, L"Could not get volume length info(%u)\n", error);
    return error;
  }
  NTFS_VOLUME_DATA_BUFFER data{};
  DWORD attempt = 0;
  for (; attempt < kVolumeDataAttempts; ++attempt) {
    if (DeviceIoControlEx(handle, FSCTL_GET_NTFS_VOLUME_DATA, nullptr, 0, &data, sizeof(data), &returned,
                          overlapped)) {
      Log(TRACE_INFO, L"Get volume data for NTFS volume, bytes returned: %u, cluster size: %u\n", returned,
          data.BytesPerCluster);
      // BytesPerCluster ends at byte 48 of the structure, so a shorter reply has not filled it.
      // Such a reply, or a zero size, uses up an attempt without a pause.
      if (returned >= 48 && data.BytesPerCluster != 0) break;
      continue;
    }
    DWORD error = GetLastError();
    if (error != ERROR_INVALID_PARAMETER) {
      Log(TRACE_ERROR, L"Could not get volume data for NTFS volume(%u)\n", error);
      return error;
    }
    Log(TRACE_WARNING, L"Could not get volume data for NTFS volume, maybe device is not ready, or RAW partition\n");
    Sleep(100);
  }
  if (attempt == kVolumeDataAttempts) {
    Log(TRACE_ERROR, L"Could not get volume data for NTFS volume after %u tries\n", kVolumeDataAttempts);
    // IsUnreadableNtfsVolume counts this error as a refusal by the file system, so BuildUsedBitmap
    // then copies the partition whole instead of failing.
    return ERROR_INVALID_PARAMETER;
  }
  DWORD cluster = data.BytesPerCluster;
  // Callers keep the cluster as a count of 512-byte sectors, which must divide evenly. The sign is
  // checked before the length becomes unsigned.
  if (cluster % 512 != 0 || lengthInfo.Length.QuadPart < 0) return ERROR_INVALID_DATA;
  UINT64 length = static_cast<UINT64>(lengthInfo.Length.QuadPart);
  // Rounded up, so a tail shorter than a cluster has a bit too: 1000448 bytes in clusters of 4096
  // are 244.25 clusters, which gives 245 bits.
  UINT64 clusters = (length + cluster - 1) / cluster;
  // The limit keeps the count within 32 bits even when it is rounded up to whole bytes, so the
  // casts to uint32_t here and below lose nothing.
  if (clusters > 0xFFFFFFF8ull || !bitmap->Allocate(static_cast<uint32_t>(clusters))) return ERROR_NOT_ENOUGH_MEMORY;
  std::vector<BYTE> reply(kBitmapReplyBytes);
  UINT64 lcn = 0;
  for (;;) {
    STARTING_LCN_INPUT_BUFFER in{};
    in.StartingLcn.QuadPart = static_cast<LONGLONG>(lcn);
    BOOL ok = DeviceIoControlEx(handle, FSCTL_GET_VOLUME_BITMAP, &in, sizeof(in), reply.data(), kBitmapReplyBytes,
                                &returned, overlapped);
    DWORD error = ok ? ERROR_SUCCESS : GetLastError();
    // ERROR_MORE_DATA is the normal answer while pieces remain: the reply is filled and the loop
    // goes on.
    if (!ok && error != ERROR_MORE_DATA) {
      Log(TRACE_ERROR, L"Could not get volume bitmap at LCN %I64d for NTFS volume(%u)\n", static_cast<INT64>(lcn),
          error);
      return error;
    }
    // The piece must start where asked, and hold the bits it counts.
    INT64 start = static_cast<INT64>(FsU64(reply.data(), 0));
    INT64 size = static_cast<INT64>(FsU64(reply.data(), 8));
    // A start below the one asked for is fine, as the file system may round it down and the bits
    // are ORed in; a start above it would leave a gap of clusters that look free.
    if (returned < 16 || start < 0 || size < 0 || static_cast<UINT64>(start) > lcn) return ERROR_INVALID_DATA;
    UINT64 bits = static_cast<UINT64>(size);
    // The size counts the clusters from the start to the end of the volume, not those in this
    // reply, so it is cut to what one reply can hold.
    if (bits > kBitmapPieceBits) bits = kBitmapPieceBits;
    if (bits > (static_cast<UINT64>(returned) - 16) * 8) {
      // With more pieces to come this one has to be complete: the next request starts a full piece
      // further on, and the clusters skipped would read as free.
      if (!ok) return ERROR_INVALID_DATA;
      bits = (static_cast<UINT64>(returned) - 16) * 8;
    }
    if (static_cast<UINT64>(start) < bitmap->bitCount) {
      bitmap->OrBits(static_cast<uint32_t>(start), reply.data() + 16, static_cast<uint32_t>(bits));
    }
    if (ok) break;
    if (bits == 0) return ERROR_INVALID_DATA;
    // Counted from where the piece really started: 0, 131072, 262144 and so on, until the clusters
    // of the device's length are covered.
    lcn = static_cast<UINT64>(start) + kBitmapPieceBits;
    if (lcn >= clusters) break;
  }
  // Past the last cluster the file system counts lies the copy of the boot
  // sector; the volume bitmap says nothing of it, the backup still needs it.
  UINT64 counted = data.TotalClusters.QuadPart > 0 ? static_cast<UINT64>(data.TotalClusters.QuadPart) : 0;
  // With 244 clusters counted and 245 bits, bit 244 is set. A count of zero or less sets every
  // bit, which keeps the whole volume.
  for (UINT64 c = counted; c < bitmap->bitCount; ++c) bitmap->SetBit(static_cast<uint32_t>(c));
  *clusterBytes = cluster;
  return ERROR_SUCCESS;
}

// Clears the bits of the clusters a file occupies, so the bitmap must have one bit per volume
// cluster, bit 0 being LCN 0. Runs cleared before a later failure stay cleared. A file without
// runs of its own, such as an empty one, returns ERROR_HANDLE_EOF, not success.
DWORD ClearFileExtents(CStorageBitmap* bitmap, const WCHAR* path) {
  HANDLE file = CreateFileW(path, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                            nullptr);
  if (file == INVALID_HANDLE_VALUE) return GetLastError();
  std::vector<BYTE> reply(kRetrievalReplyBytes);
  INT64 vcn = 0;
  DWORD result = ERROR_SUCCESS;
  for (;;) {
    STARTING_VCN_INPUT_BUFFER in{};
    in.StartingVcn.QuadPart = vcn;
    DWORD returned = 0;
    BOOL ok = DeviceIoControl(file, FSCTL_GET_RETRIEVAL_POINTERS, &in, sizeof(in), reply.data(), kRetrievalReplyBytes,
                              &returned, nullptr);
    result = ok ? ERROR_SUCCESS : GetLastError();
    if (!ok && result == ERROR_HANDLE_EOF) {
      Log(TRACE_WARNING, L"Retrieve file %s, starting VCN: %I64d, EOF\n", path, vcn);
      break;
    }
    if (!ok && result != ERROR_MORE_DATA) {
      Log(TRACE_ERROR, L"Could not retrieve file %s, starting VCN: %I64d, rc: %u\n", path, vcn, result);
      break;
    }
    DWORD count = returned >= 16 ? FsU32(reply.data(), 0) : 0;
    // The count must fit in what was returned.
    if (returned < 16 || count > (returned - 16) / 16) {
      result = ERROR_INVALID_DATA;
      break;
    }
    // Each entry gives only the VCN where its run ends, so its length is the distance from the
    // previous end. From VCN 0, the entries (16, 1000), (24, -1), (40, 5000) clear clusters 1000
    // to 1015, skip a hole of 8 and clear 5000 to 5015.
    INT64 from = static_cast<INT64>(FsU64(reply.data(), 8));
    for (DWORD i = 0; i < count; ++i) {
      INT64 next = static_cast<INT64>(FsU64(reply.data(), 16 + i * 16));
      INT64 lcn = static_cast<INT64>(FsU64(reply.data(), 24 + i * 16));
      INT64 length = next - from;
      Log(TRACE_INFO, L"File extent %d, VCN: %I64d, LCN: %I64d, length: %I64d\n", static_cast<int>(i), from, lcn,
          length);
      // A run that reaches past the volume is no run of this file: clearing
      // the part that fits could drop another file's clusters.
      if (lcn >= 0 && length > 0 && static_cast<UINT64>(lcn) <= bitmap->bitCount &&
          static_cast<UINT64>(length) <= bitmap->bitCount - static_cast<UINT64>(lcn)) {
        bitmap->ClearRange(static_cast<uint32_t>(lcn), static_cast<uint32_t>(length));
      }
      from = next;
    }
    if (ok) break;
    // Another call is worth making only if this one moved past the VCN it asked for; otherwise the
    // same request would repeat without end.
    if (count == 0 || from <= vcn) {
      result = ERROR_INVALID_DATA;
      break;
    }
    vcn = from;
  }
  CloseHandle(file);
  return result;
}

// Reads nothing: the name is set and 1 returned whatever the partition holds.
int CNtfsPartition::ProbeFileSystem() {
  SetFileSystemName(L"NTFS");
  return 1;
}

DWORD CNtfsPartition::GetUsedBitmap(CStorageBitmap* bitmap, int* sectorsPerBit, int applySnapshotDiff) {
  return BuildUsedBitmap(bitmap, sectorsPerBit, applySnapshotDiff);
}

// Chooses how the used clusters are found: one bit for an EFI system partition, the raw reader or
// a whole copy without a handle, else the volume's bitmap checked against the metadata on disk.
// *sectorsPerBit stays 0 on the errors returned directly here.
DWORD CNtfsPartition::BuildUsedBitmap(CStorageBitmap* bitmap, int* sectorsPerBit, int applySnapshotDiff) {
  *sectorsPerBit = 0;
  if (IsEfiSystemPartition(entry)) {
    Log(TRACE_ERROR, L"NTFS get bitmap for EFI system partition(%s), return whole parition\n", name);
    // One bit stands for the whole partition: 100 MiB gives a unit of 204800 sectors. The unit is
    // returned as an int, hence the upper limit.
    UINT64 units = Length() / 512;
    if (units == 0 || units > 0x7FFFFFFF || !bitmap->Allocate(1)) return CopyPartitionWhole(this, L"EFI", bitmap, sectorsPerBit);
    bitmap->SetBit(0);
    allocationUnit = static_cast<DWORD>(units);
    *sectorsPerBit = static_cast<int>(units);
    return ERROR_SUCCESS;
  }
  // An open snapshot is preferred to the live volume, and the overlapped flag has to come from the
  // same source as the handle.
  bool snapshot = snapshotHandle != INVALID_HANDLE_VALUE;
  HANDLE handle = snapshot ? snapshotHandle : volumeHandle;
  int overlapped = snapshot ? snapshotOverlapped : volumeOverlapped;
  if (handle == INVALID_HANDLE_VALUE) {
    if (IsHidden()) {
      Log(TRACE_INFO, L"Get bitmap of NTFS volume on %s, it is hidden, query in raw mode\n", name);
      return BuildRawBitmap(bitmap, sectorsPerBit);
    }
    // No volume at all: nothing has the file system mounted, so it is read
    // raw as a hidden one is.
    if (volumeName[0] == 0) {
      Log(TRACE_INFO, L"Get bitmap of NTFS volume on %s, it has no volume, query in raw mode\n", name);
      return BuildRawBitmap(bitmap, sectorsPerBit);
    }
    Log(TRACE_ERROR, L"Get bitmap of NTFS volume on %s, no handle, not hidden\n", name);
    // A volume that is not open here may be in use: its bitmap cannot be
    // asked for, so every byte is kept.
    return CopyPartitionWhole(this, L"NTFS volume without a handle", bitmap, sectorsPerBit);
  }
  NtfsMetadata meta;
  DWORD result = ReadMetadata(&meta);
  if (result != ERROR_SUCCESS) return result;
  if (!meta.problem.empty()) return CopyPartitionWhole(this, meta.problem.c_str(), bitmap, sectorsPerBit);
  DWORD cluster = 0;
  result = GetNtfsVolumeBitmap(handle, bitmap, &cluster, overlapped);
  if (result != ERROR_SUCCESS) {
    Log(TRACE_ERROR, L"Could not get bitmap of NTFS volume on %s(%u)\n", name, result);
    // A file system that refuses its bytes keeps every byte; a failed read stays an error.
    if (IsUnreadableNtfsVolume(result)) {
      std::wstring why = FormatString(L"NTFS volume not readable(%u)", result);
      return CopyPartitionWhole(this, why.c_str(), bitmap, sectorsPerBit);
    }
    return result;
  }
  // This has to run before the exclusions: it sets every cluster that a record in use claims, the
  // page file's among them, and would undo them if it came later.
  if (DistrustBitmap(meta, cluster, bitmap, sectorsPerBit, &result)) return result;
  // Set before the exclusions because ExcludeFileByDriver converts byte extents to clusters with
  // it.
  allocationUnit = cluster / 512;
  ExcludeFile(bitmap, L"\\pagefile.sys");
  ExcludeFile(bitmap, L"\\hiberfil.sys");
  ExcludeFile(bitmap, L"\\swapfile.sys");
  ExcludeMetaFiles(bitmap);
  if (applySnapshotDiff) {
    result = ApplyChangeBitmap(volumeHandle, name, bitmap, static_cast<UINT64>(allocationUnit) * 512);
    if (result != ERROR_SUCCESS) return result;
  }
  *sectorsPerBit = static_cast<int>(allocationUnit);
  // Comes last, since the exclusions and the change bitmap still work through volumeHandle.
  Dismount(0, 0);
  return ERROR_SUCCESS;
}

// Best effort: a failure is only logged, and clusters that were not cleared stay marked, so the
// copy is larger but lacks nothing. The snapshot's path is preferred, so that the extents belong
// to the same state as the bitmap.
void CNtfsPartition::ExcludeFile(CStorageBitmap* bitmap, const WCHAR* file) {
  DWORD diskNumber = disk != nullptr ? disk->diskNumber : 0;
  if (driveText[0] == 0 && snapshotDevice[0] == 0) {
    Log(TRACE_NOTICE, L"Exclude file %s, no mount point for %u:%u\n", file, diskNumber, PartitionNumber());
    return;
  }
  std::wstring path = FormatString(L"%s%s", snapshotDevice[0] != 0 ? snapshotDevice : driveText, file);
  DWORD result = ClearFileExtents(bitmap, path.c_str());
  if (result == ERROR_SUCCESS) {
    Log(TRACE_NOTICE, L"Exclude file %s on %u:%u\n", file, diskNumber, PartitionNumber());
  } else if (result == ERROR_FILE_NOT_FOUND) {
    Log(TRACE_INFO, L"Exclude file %s, not found on %u:%u\n", file, diskNumber, PartitionNumber());
  } else if (result == ERROR_ACCESS_DENIED && !g_RamdiskBootDetected) {
    // The file exists but may not be opened, so its extents are asked for through volumeHandle
    // instead.
    if (ExcludeFileByDriver(bitmap, file) != ERROR_SUCCESS) {
      Log(TRACE_ERROR, L"Could not exclude system file %s on %u:%u\n", file, diskNumber, PartitionNumber());
    }
  } else {
    Log(TRACE_ERROR, L"Could not exclude file %s on %u:%u(%u)\n", file, diskNumber, PartitionNumber(), result);
  }
}

// Works on byte extents, unlike ClearFileExtents, which gets clusters. The extent array belongs to
// this method once the call succeeds.
DWORD CNtfsPartition::ExcludeFileByDriver(CStorageBitmap* bitmap, const WCHAR* file) {
  HbfltExtent* extents = nullptr;
  DWORD count = 0;
  DWORD result = HbfltGetFileExtents(volumeHandle, file, &extents, &count);
  if (result != ERROR_SUCCESS) return result;
  DWORD diskNumber = disk != nullptr ? disk->diskNumber : 0;
  Log(TRACE_NOTICE, L"Exclude file %s found on %u:%u\n", file, diskNumber, PartitionNumber());
  UINT64 unit = static_cast<UINT64>(allocationUnit) * 512;
  for (DWORD i = 0; i < count && unit != 0; ++i) {
    Log(TRACE_NOTICE, L"File extent %d, %I64u -- %I64u\n", static_cast<int>(i), extents[i].offset, extents[i].length);
    // Only clusters the extent covers whole belong to the file alone; an
    // extent that runs past the volume's bytes is no extent of it.
    UINT64 offset = extents[i].offset, length = extents[i].length;
    // Checked before the addition below, which would otherwise wrap round to a small end.
    if (length > ~0ull - offset) continue;
    // The start is rounded up and the end down. With clusters of 4096, offset 6144 and length
    // 10240 give first 2 and end 4: clusters 2 and 3 are cleared, while the half-covered cluster 1
    // stays marked.
    UINT64 first = (offset + unit - 1) / unit, end = (offset + length) / unit;
    if (end > bitmap->bitCount || first >= end) continue;
    bitmap->ClearRange(static_cast<uint32_t>(first), static_cast<uint32_t>(end - first));
  }
  delete[] extents;
  return ERROR_SUCCESS;
}

void CNtfsPartition::ExcludeMetaFiles(CStorageBitmap* bitmap) {
  PtrArray list;
  if (HbfltGetMetaFiles(volumeHandle, &list) != ERROR_SUCCESS) return;
  Log(TRACE_NOTICE, L"There are %u meta files on %s\n", static_cast<DWORD>(list.count), name);
  for (size_t i = 0; i < list.count; ++i) {
    const WCHAR* path = static_cast<const WCHAR*>(list.items[i]);
    // The first two characters are dropped because ExcludeFile puts its own device or drive in
    // front; the length test makes sure something is left after them.
    if (path != nullptr && std::wcslen(path) > 2) ExcludeFile(bitmap, path + 2);
  }
  PtrArrayFree(&list);
}

// Success does not mean the metadata agrees: a disagreement comes back as ERROR_SUCCESS with
// meta->problem set, so a caller has to test both.
DWORD CNtfsPartition::ReadMetadata(NtfsMetadata* meta) {
  DWORD result = ReadNtfsMetadata(
      [this](ULONGLONG offset, void* buffer, size_t count) -> DWORD {
        return ReadPartitionBytes(this, offset, buffer, count);
      },
      Length(), meta);
  if (result != ERROR_SUCCESS) Log(TRACE_ERROR, L"Could not read NTFS metadata of %s(%u)\n", name, result);
  // A volume cut short by its entry: the disk keeps what lies behind it.
  fileSystemBytes = meta->fileSystemBytes;
  return result;
}

// True means the caller is done and returns *result, be it a read error or the outcome of a whole
// copy. False means the bitmap holds and now also includes the clusters the file records claim.
bool CNtfsPartition::DistrustBitmap(const NtfsMetadata& meta, DWORD clusterBytes, CStorageBitmap* bitmap,
                                    int* sectorsPerBit, DWORD* result) {
  std::wstring why;
  *result = CompleteNtfsBitmap(
      [this](ULONGLONG offset, void* buffer, size_t count) -> DWORD {
        return ReadPartitionBytes(this, offset, buffer, count);
      },
      meta, clusterBytes, shortName, bitmap, &why);
  if (*result != ERROR_SUCCESS) {
    // The records could not be read to the end, so the volume's bitmap stays unconfirmed and is
    // dropped rather than handed back with the error.
    bitmap->Free();
    return true;
  }
  if (why.empty()) return false;
  *result = CopyPartitionWhole(this, why.c_str(), bitmap, sectorsPerBit);
  return true;
}
