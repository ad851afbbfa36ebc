#include "engine/identity_sectors.h"

#include <algorithm>
#include <cstring>

#include "platform/errors.h"
#include "storage/disk_storage.h"

namespace {
constexpr DWORD kHeadBytes = 4096;
constexpr DWORD kMaxSector = 4096;
}  // namespace

CIdentitySectors::CIdentitySectors(UINT64 length, DWORD sectorBytes) {
  sector = sectorBytes >= 512 && sectorBytes <= kMaxSector && (sectorBytes & (sectorBytes - 1)) == 0 ? sectorBytes
                                                                                                       : 512;
  headBytes = std::max(kHeadBytes, sector);
  const UINT64 whole = length / sector * sector;
  // A file system too small to have a last sector apart from its head keeps
  // the head alone.
  if (whole >= static_cast<UINT64>(headBytes) + sector) tailStart = whole - sector;
  head = AllocateDiskPage(headBytes + sector);
  zeros = AllocateDiskPage(headBytes);
  if (zeros != nullptr) std::memset(zeros, 0, headBytes);
}

CIdentitySectors::~CIdentitySectors() {
  if (head != nullptr) FreeDiskPage(head);
  if (zeros != nullptr) FreeDiskPage(zeros);
}

void CIdentitySectors::Take(UINT64 offset, const BYTE* data, DWORD length, std::array<Piece, 2>* pieces, DWORD* count,
                            DWORD* held) {
  *count = 0;
  *held = 0;
  const UINT64 end = offset + length;
  std::lock_guard<std::mutex> guard(lock);
  // What lies in the head.
  UINT64 from = offset;
  if (from < headBytes) {
    const UINT64 stop = std::min<UINT64>(end, headBytes);
    std::memcpy(head + from, data, static_cast<size_t>(stop - from));
    for (UINT64 s = from / sector; s * sector < stop; ++s) headSeen |= 1ull << s;
    *held += static_cast<DWORD>(stop - from);
    from = stop;
  }
  if (from >= end) return;
  if (tailStart != ~0ull && from < tailStart + sector && end > tailStart) {
    if (from < tailStart) (*pieces)[(*count)++] = Piece{from, data + (from - offset), static_cast<DWORD>(tailStart - from)};
    const UINT64 stop = std::min<UINT64>(end, tailStart + sector);
    const UINT64 start = std::max(from, tailStart);
    std::memcpy(head + headBytes + (start - tailStart), data + (start - offset), static_cast<size_t>(stop - start));
    tailSeen = true;
    *held += static_cast<DWORD>(stop - start);
    from = stop;
  }
  if (from < end) (*pieces)[(*count)++] = Piece{from, data + (from - offset), static_cast<DWORD>(end - from)};
  if (*count != 0) written = true;
}

bool CIdentitySectors::Written() const {
  std::lock_guard<std::mutex> guard(lock);
  return written;
}

DWORD CIdentitySectors::WriteRuns(const WriteFn& write, UINT64 base, const BYTE* bytes, DWORD sectors,
                                  UINT64 seenMask) {
  for (DWORD s = 0; s < sectors;) {
    if ((seenMask & (1ull << s)) == 0) {
      ++s;
      continue;
    }
    DWORD run = s;
    while (run < sectors && (seenMask & (1ull << run)) != 0) ++run;
    const DWORD rc = write(base + static_cast<UINT64>(s) * sector, bytes + static_cast<size_t>(s) * sector,
                           (run - s) * sector);
    if (rc != 0) return rc;
    s = run;
  }
  return 0;
}

DWORD CIdentitySectors::WriteKept(const WriteFn& write) {
  if (!Ready()) return ERROR_NOT_ENOUGH_MEMORY;
  std::lock_guard<std::mutex> guard(lock);
  if (tailSeen) {
    const DWORD rc = write(tailStart, head + headBytes, sector);
    if (rc != 0) return rc;
  }
  // The boot sector and superblock go last of all.
  const DWORD rc = WriteRuns(write, 0, head, headBytes / sector, headSeen);
  complete = rc == 0;
  return rc;
}

bool CIdentitySectors::Complete() const {
  std::lock_guard<std::mutex> guard(lock);
  return complete;
}

DWORD CIdentitySectors::Clear(const WriteFn& write) {
  if (!Ready()) return ERROR_NOT_ENOUGH_MEMORY;
  std::lock_guard<std::mutex> guard(lock);
  if (!written || complete) return 0;
  DWORD rc = write(0, zeros, headBytes);
  if (tailStart != ~0ull) {
    const DWORD tail = write(tailStart, zeros, sector);
    if (rc == 0) rc = tail;
  }
  return rc;
}
