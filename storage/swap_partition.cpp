// Linux swap: the signature at the end of the first page names its size.
#include "storage/swap_partition.h"

#include <cstring>
#include <memory>
#include <new>

#include "platform/errors.h"
#include "storage/fs_probe.h"
#include "storage/trace_log.h"

namespace {
// Ascending, so the search can stop at the first page size that exceeds the data.
constexpr size_t kPageSizes[] = {4096, 8192, 16384, 65536};
// As large as the largest page size above, so one read covers every candidate position.
constexpr DWORD kSearchBytes = 65536;

template <class... A>
void Log(int level, const WCHAR* format, const A&... args) {
  Trace(L"ImageLib", level, format, args...);
}

// Signatures a hibernation leaves in place of the swap signature.
bool IsHibernationSignature(const BYTE* tail10) {
  static const char* const kSignatures[] = {"S1SUSPEND", "S2SUSPEND", "ULSUSPEND", "LINHIB0001"};
  for (const char* s : kSignatures) {
    size_t n = std::strlen(s);
    // Compares nine or ten bytes, each text's own length; the byte after a nine-character
    // signature is not looked at.
    if (std::memcmp(tail10, s, n) == 0) return true;
  }
  return false;
}
}  // namespace

DWORD FindSwapSignature(const BYTE* data, size_t length, int* hibernated) {
  *hibernated = 0;
  for (size_t page : kPageSizes) {
    if (page > length) break;
    // The signature fills the last ten bytes of the page, from offset 4086 for a 4096-byte page.
    const BYTE* tail = data + page - 10;
    if (std::memcmp(tail, "SWAP-SPACE", 10) == 0) {
      Log(TRACE_WARNING, L"SWAP Version 1 detected, it is not support now\n");
      return 0;
    }
    if (std::memcmp(tail, "SWAPSPACE2", 10) == 0) {
      Log(TRACE_NOTICE, L"SWAP Version 2 detected\n");
      // A 4096-byte page gives 8 and a 65536-byte page 128, so a found signature is never confused
      // with the 0 for none.
      return static_cast<DWORD>(page / 512);
    }
    if (IsHibernationSignature(tail)) {
      *hibernated = 1;
      return 0;
    }
  }
  return 0;
}

// Tries the bytes already held in bootSector first and reads 64 KiB only when they settle nothing.
// An area shorter than that is not read, and a hibernation signature ends the search at once.
DWORD CLinuxSwapPartition::FindPageSize(DWORD* units) {
  int hibernated = 0;
  *units = FindSwapSignature(bootSector, sizeof(bootSector), &hibernated);
  if (*units != 0) return ERROR_SUCCESS;
  if (!hibernated && Length() >= kSearchBytes) {
    AlignedBuffer head(kSearchBytes);
    if (!head) return ERROR_UNRECOGNIZED_VOLUME;
    // The snapshot is preferred to the live volume when there is one.
    HANDLE handle = snapshotHandle != INVALID_HANDLE_VALUE ? snapshotHandle : volumeHandle;
    DWORD result = Read(handle, 0, head.get(), kSearchBytes);
    if (result != ERROR_SUCCESS) return result;
    *units = FindSwapSignature(head.get(), kSearchBytes, &hibernated);
    if (*units != 0) return ERROR_SUCCESS;
  }
  return ERROR_UNRECOGNIZED_VOLUME;
}

// Only sets the name; whether a usable signature exists is decided later by FindPageSize.
int CLinuxSwapPartition::ProbeFileSystem() {
  SetFileSystemName(L"LINUXSWAP");
  return 1;
}

int CLinuxSwapPartition::GetUsedBytes(UINT64* bytes) {
  // One header page when the signature is found; any failure, a read error included, reports the
  // full length.
  DWORD units = 0;
  *bytes = FindPageSize(&units) == ERROR_SUCCESS ? static_cast<UINT64>(units) * 512 : Length();
  return 1;
}

DWORD CLinuxSwapPartition::GetUsedBitmap(CStorageBitmap* bitmap, int* sectorsPerBit, int) {
  return BuildWithoutDifference(bitmap, sectorsPerBit);
}

DWORD CLinuxSwapPartition::BuildUsedBitmap(CStorageBitmap* bitmap, int* sectorsPerBit, int) {
  *sectorsPerBit = 0;
  DWORD units = 0;
  DWORD result = FindPageSize(&units);
  if (result == ERROR_UNRECOGNIZED_VOLUME) {
    // A hibernation image, an old swap format or no swap at all: its bytes
    // may matter, so they are kept.
    return CopyPartitionWhole(this, L"no swap area of version 2", bitmap, sectorsPerBit);
  }
  if (result != ERROR_SUCCESS) return result;
  allocationUnit = units;
  // One bit per page, rounded up so that a partial last page has its bit: 1001 sectors at 8 per
  // page give 1008 / 8 = 126 bits.
  UINT64 bits = (Length() / 512 + units - 1) / units;
  // The limit is tested first, so the cast to 32 bits cannot cut the count.
  if (bits > 0xFFFFFFF8ull || !bitmap->Allocate(static_cast<uint32_t>(bits))) return ERROR_NOT_ENOUGH_MEMORY;
  // Allocate returned zeroed bits, so the header page is the only one marked as used.
  bitmap->SetBit(0);
  *sectorsPerBit = static_cast<int>(units);
  return ERROR_SUCCESS;
}
