// NTFS file records read raw, for the checks of the metadata and the walk
// of $MFT alike.
#include "storage/ntfs_record.h"

#include <cstring>

#include "storage/fs_probe.h"

namespace {

// Update sequences protect every 512 bytes of a record, whatever the sector size.
constexpr size_t kFixupStride = 512;

INT64 SignedBytes(const BYTE* p, unsigned n) {
  UINT64 v = 0;
  for (unsigned i = 0; i < n; ++i) v |= static_cast<UINT64>(p[i]) << (8 * i);
  if (n < 8 && (p[n - 1] & 0x80) != 0) v |= ~0ull << (8 * n);
  return static_cast<INT64>(v);
}

}  // namespace

bool IsNtfsRecord(const BYTE* r) { return std::memcmp(r, "FILE", 4) == 0; }

bool IsNtfsRecordInUse(const BYTE* r) { return (FsU16(r, 0x16) & kNtfsRecordInUse) != 0; }

bool ApplyNtfsFixups(BYTE* r, size_t size) {
  if (!IsNtfsRecord(r)) return false;
  const size_t at = FsU16(r, 4), count = FsU16(r, 6);
  if (count != size / kFixupStride + 1 || at < 8 || at % 2 != 0 || at + 2 * count > size) return false;
  for (size_t i = 1; i < count; ++i) {
    BYTE* end = r + i * kFixupStride - 2;
    if (end[0] != r[at] || end[1] != r[at + 1]) return false;
    end[0] = r[at + 2 * i];
    end[1] = r[at + 2 * i + 1];
  }
  return true;
}

bool NtfsAttributeOffsets(const BYTE* r, size_t size, std::vector<size_t>* out) {
  const size_t used = FsU32(r, 0x18), first = FsU16(r, 0x14);
  if (used > size || first < 0x18 || first >= used) return false;
  for (size_t at = first;;) {
    if (at + 8 > used) return false;
    if (FsU32(r, at) == kNtfsTypeEnd) return true;
    const size_t length = FsU32(r, at + 4);
    if (length < 0x18 || length % 8 != 0 || length > used - at) return false;
    out->push_back(at);
    at += length;
  }
}

bool DecodeNtfsRuns(const BYTE* a, size_t length, UINT64 clusters, std::vector<NtfsExtent>* runs) {
  if (length < 0x40) return false;
  INT64 vcn = static_cast<INT64>(FsU64(a, 0x10));
  const INT64 last = static_cast<INT64>(FsU64(a, 0x18));
  const size_t pairs = FsU16(a, 0x20);
  if (vcn < 0 || pairs < 0x40 || pairs > length) return false;
  INT64 lcn = 0;
  for (size_t at = pairs; at < length && a[at] != 0;) {
    const unsigned lengthBytes = a[at] & 0x0F, offsetBytes = a[at] >> 4;
    if (lengthBytes == 0 || lengthBytes > 8 || offsetBytes > 8 || at + 1 + lengthBytes + offsetBytes > length)
      return false;
    const INT64 count = SignedBytes(a + at + 1, lengthBytes);
    if (count <= 0) return false;
    // A hole holds no clusters: a sparse file may be far longer than the volume.
    if (offsetBytes == 0) {
      runs->push_back({vcn, -1, count});
    } else {
      if (__builtin_add_overflow(lcn, SignedBytes(a + at + 1 + lengthBytes, offsetBytes), &lcn)) return false;
      if (lcn < 0 || static_cast<UINT64>(lcn) >= clusters || static_cast<UINT64>(count) > clusters - lcn) return false;
      runs->push_back({vcn, lcn, count});
    }
    if (__builtin_add_overflow(vcn, count, &vcn)) return false;
    at += 1 + lengthBytes + offsetBytes;
  }
  // `last` is read from the disk: it may be the largest number there is.
  return vcn - 1 == last;
}
