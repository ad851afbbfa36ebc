/*
 * Holds back writes that fall on identifying sectors until the rest of the data is in place. The
 * constructor fixes the ranges and one packed buffer for them; ClearOwn wipes the old identity,
 * Take splits each write into held bytes and pieces to write now, and WriteKept finally stores the
 * held bytes. Clear zeroes the ranges if the job fails. One mutex guards the state and stays
 * locked during the callbacks, so a callback must not call back into a locking method.
 */
#include "engine/identity_sectors.h"

#include <algorithm>
#include <cstring>

#include "platform/errors.h"
#include "storage/disk_storage.h"

CIdentitySectors::CIdentitySectors(UINT64 length, DWORD sectorBytes) {
  sector = IdentitySector(sectorBytes);
  const DWORD headBytes = IdentityHeadBytes(sector);
  ranges.push_back(Range{0, headBytes, 0, 0});
  const UINT64 whole = length / sector * sector;
  // A file system too small to have a last sector apart from its head keeps
  // the head alone.
  const bool tail = whole >= static_cast<UINT64>(headBytes) + sector;
  // Passing the last sector's offset as the length keeps probes from overlapping the tail, and 0
  // yields no probes. The ranges thus stay sorted and disjoint, which Take relies on.
  for (const IdentityPlace& p : ExtBackupProbes(tail ? whole - sector : 0, sector))
    ranges.push_back(Range{p.offset, p.length, 0, 0});
  if (tail) ranges.push_back(Range{whole - sector, sector, 0, 0});
  DWORD total = 0;
  // Packs the ranges back to back. For 16 MiB with 512-byte sectors, the head sits at 0, the one
  // probe that fits at 4096 and the tail at 5120, 5632 bytes in total.
  for (Range& r : ranges) {
    r.at = total;
    total += r.bytes;
    zeroBytes = std::max(zeroBytes, r.bytes);
  }
  // Allocation failure is not reported here; Ready() must be checked before Take copies into this
  // buffer.
  kept = AllocateDiskPage(total);
  zeros = AllocateDiskPage(zeroBytes);
  if (zeros != nullptr) std::memset(zeros, 0, zeroBytes);
}

CIdentitySectors::~CIdentitySectors() {
  if (kept != nullptr) FreeDiskPage(kept);
  if (zeros != nullptr) FreeDiskPage(zeros);
}

DWORD CIdentitySectors::ClearOwn(const ReadFn& read, const WriteFn& write, UINT64 destinationLength) {
  std::lock_guard<std::mutex> guard(lock);
  if (ownCleared) return ownResult;
  // Set before the wipe, so a failed wipe is not retried and its error is returned again.
  ownCleared = true;
  // The wipe's first write changes the destination, whatever comes after.
  bool wiping = false;
  ownResult = WipeFileSystemIdentity(read,
                                     [&](UINT64 offset, const BYTE* data, DWORD length) {
                                       wiping = true;
                                       return write(offset, data, length);
                                     },
                                     destinationLength, sector);
  written = written || wiping;
  return ownResult;
}

DWORD CIdentitySectors::ClearOwnResult() const {
  std::lock_guard<std::mutex> guard(lock);
  return ownResult;
}

// Walks the sorted ranges once, with from marking the first byte not yet assigned. A write of 8192
// bytes at 0 has its first 4096 held by the head and, with no other range in reach, yields one
// piece at 4096. Pieces point into the caller's data, which must outlive their writing.
void CIdentitySectors::Take(UINT64 offset, const BYTE* data, DWORD length, Pieces* pieces, DWORD* count,
                            DWORD* held) {
  *count = 0;
  *held = 0;
  const UINT64 end = offset + length;
  std::lock_guard<std::mutex> guard(lock);
  UINT64 from = offset;
  for (Range& r : ranges) {
    if (from >= end) break;
    const UINT64 stop = std::min<UINT64>(end, r.offset + r.bytes);
    if (stop <= from || r.offset >= end) continue;
    if (from < r.offset) {
      (*pieces)[(*count)++] = Piece{from, data + (from - offset), static_cast<DWORD>(r.offset - from)};
      from = r.offset;
    }
    std::memcpy(kept + r.at + (from - r.offset), data + (from - offset), static_cast<size_t>(stop - from));
    // Marks every sector touched, even partly, so writes need to be sector-aligned for a marked
    // sector to be completely filled. A range has at most 8 sectors, well within the 64 bits.
    for (UINT64 s = (from - r.offset) / sector; r.offset + s * sector < stop; ++s) r.seen |= 1ull << s;
    *held += static_cast<DWORD>(stop - from);
    from = stop;
  }
  if (from < end) (*pieces)[(*count)++] = Piece{from, data + (from - offset), static_cast<DWORD>(end - from)};
  if (*count != 0) written = true;
}

bool CIdentitySectors::Written() const {
  std::lock_guard<std::mutex> guard(lock);
  return written;
}

// Joins neighbouring held sectors into one write and skips those never received, whose buffer
// bytes were not filled. A mask of 0x37 with 512-byte sectors gives 1536 bytes at 0 and 1024 at
// 2048. The caller holds the lock.
DWORD CIdentitySectors::WriteRuns(const WriteFn& write, const Range& range) {
  const DWORD sectors = range.bytes / sector;
  for (DWORD s = 0; s < sectors;) {
    if ((range.seen & (1ull << s)) == 0) {
      ++s;
      continue;
    }
    DWORD run = s;
    while (run < sectors && (range.seen & (1ull << run)) != 0) ++run;
    const DWORD rc = write(range.offset + static_cast<UINT64>(s) * sector,
                           kept + range.at + static_cast<size_t>(s) * sector, (run - s) * sector);
    if (rc != 0) return rc;
    s = run;
  }
  return 0;
}

DWORD CIdentitySectors::WriteKept(const WriteFn& write) {
  if (!Ready()) return ERROR_NOT_ENOUGH_MEMORY;
  std::lock_guard<std::mutex> guard(lock);
  // The decrement inside the condition visits the last range down to index 1, leaving index 0 for
  // the end.
  for (size_t i = ranges.size(); i-- > 1;) {
    const DWORD rc = WriteRuns(write, ranges[i]);
    if (rc != 0) return rc;
  }
  // The boot sector and superblock go last of all.
  const DWORD rc = WriteRuns(write, ranges[0]);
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
  DWORD rc = 0;
  // Continues past a failed write to clear as much as possible, but reports the first error. The
  // zero buffer is as long as the largest range.
  for (const Range& r : ranges) {
    const DWORD one = write(r.offset, zeros, r.bytes);
    if (rc == 0) rc = one;
  }
  return rc;
}
