// One sequential pass over $MFT, in pieces of many records, taking the runs
// of every record in use; records that extend $MFT itself extend the map the
// pass reads through.
#include "storage/ntfs_mft_walk.h"

#include <algorithm>
#include <bit>
#include <vector>

#include "platform/errors.h"
#include "platform/format.h"
#include "storage/fs_probe.h"
#include "storage/ntfs_metadata.h"
#include "storage/ntfs_record.h"
#include "storage/trace_log.h"

namespace {

template <class... A>
void Log(int level, const WCHAR* format, const A&... args) {
  Trace(L"ImageLib", level, format, args...);
}

// $MFT is read this much at a time (whole records, at least one).
constexpr size_t kPieceBytes = 256u << 10;
// The record number in a base record reference; its top bytes are a sequence number.
constexpr UINT64 kRecordNumberMask = 0x0000FFFFFFFFFFFFull;

class MftWalk {
 public:
  MftWalk(const NtfsReadBytes& read, const NtfsMetadata& meta, CStorageBitmap* claimed, NtfsRecordClaims* claims)
      : read_(read), meta_(meta), claimed_(claimed), claims_(claims), map_(meta.mftData) {
    std::sort(map_.begin(), map_.end(), [](const NtfsExtent& a, const NtfsExtent& b) { return a.vcn < b.vcn; });
  }

  DWORD Run() {
    const UINT64 size = meta_.recordBytes, total = meta_.mftBytes / size;
    const size_t perPiece = static_cast<size_t>(std::max<UINT64>(1, kPieceBytes / size));
    std::vector<BYTE> piece(perPiece * size);
    for (UINT64 n = 0; n < total;) {
      const UINT64 want = std::min<UINT64>(perPiece, total - n) * size;
      UINT64 filled = 0;
      while (filled < want) {
        UINT64 at = 0, contiguous = 0;
        if (!Map((n * size) + filled, &at, &contiguous)) break;
        const UINT64 take = std::min(contiguous, want - filled);
        if (DWORD rc = read_(at, piece.data() + filled, static_cast<size_t>(take)); rc != ERROR_SUCCESS) return rc;
        filled += take;
      }
      const UINT64 got = filled / size;
      if (got == 0) return Fail(FormatString(L"$MFT's runs do not reach record %I64u", n));
      for (UINT64 k = 0; k < got; ++k) {
        if (!Record(n + k, piece.data() + k * size)) return ERROR_SUCCESS;
      }
      n += got;
    }
    return ERROR_SUCCESS;
  }

 private:
  DWORD Fail(std::wstring problem) {
    claims_->problem = std::move(problem);
    return ERROR_SUCCESS;
  }
  bool Refuse(std::wstring problem) {
    claims_->problem = std::move(problem);
    return false;
  }

  // Where byte `offset` of $MFT's data lies on the volume, and how many bytes
  // follow it there; false where no run of $MFT holds it.
  bool Map(UINT64 offset, UINT64* at, UINT64* contiguous) const {
    const UINT64 cluster = meta_.clusterBytes;
    const INT64 vcn = static_cast<INT64>(offset / cluster);
    auto next = std::upper_bound(map_.begin(), map_.end(), vcn,
                                 [](INT64 v, const NtfsExtent& e) { return v < e.vcn; });
    if (next == map_.begin()) return false;
    const NtfsExtent& e = *(next - 1);
    if (e.lcn < 0 || vcn >= e.vcn + e.length) return false;
    const UINT64 in = offset % cluster, into = static_cast<UINT64>(vcn - e.vcn);
    *at = (static_cast<UINT64>(e.lcn) + into) * cluster + in;
    *contiguous = (static_cast<UINT64>(e.length) - into) * cluster - in;
    return true;
  }

  // Takes the runs of record n; false with the problem set when it is in
  // use and cannot be read.
  bool Record(UINT64 n, BYTE* r) {
    // Space of $MFT not yet formatted as a record, and records not in use, hold nothing.
    if (!IsNtfsRecord(r) || !IsNtfsRecordInUse(r)) return true;
    const size_t size = meta_.recordBytes;
    if (!ApplyNtfsFixups(r, size)) return Refuse(FormatString(L"$MFT record %I64u is torn", n));
    std::vector<size_t> attributes;
    if (!NtfsAttributeOffsets(r, size, &attributes))
      return Refuse(FormatString(L"$MFT record %I64u does not hold", n));
    const UINT64 base = FsU64(r, 0x20);
    const bool extendsMft = n != 0 && base != 0 && (base & kRecordNumberMask) == 0;
    ++claims_->records;
    for (size_t at : attributes) {
      const BYTE* a = r + at;
      if (a[8] == 0) continue;
      std::vector<NtfsExtent> runs;
      if (!DecodeNtfsRuns(a, FsU32(a, 4), meta_.clusters, &runs))
        return Refuse(FormatString(L"$MFT record %I64u's runs do not hold", n));
      for (const NtfsExtent& run : runs) {
        if (run.lcn < 0) continue;
        claimed_->SetRange(static_cast<uint32_t>(run.lcn), static_cast<uint32_t>(run.length));
        claims_->claimed += static_cast<UINT64>(run.length);
      }
      if (extendsMft && FsU32(a, 0) == kNtfsTypeData && a[9] == 0 && !Extend(runs))
        return Refuse(FormatString(L"$MFT record %I64u places $MFT's data twice", n));
    }
    return true;
  }

  // Adds the runs an extension record gives $MFT's data; false where they
  // overlap runs already known.
  bool Extend(const std::vector<NtfsExtent>& runs) {
    for (const NtfsExtent& run : runs) {
      for (const NtfsExtent& known : map_) {
        if (run.vcn < known.vcn + known.length && known.vcn < run.vcn + run.length) return false;
      }
      map_.push_back(run);
    }
    std::sort(map_.begin(), map_.end(), [](const NtfsExtent& a, const NtfsExtent& b) { return a.vcn < b.vcn; });
    return true;
  }

  const NtfsReadBytes& read_;
  const NtfsMetadata& meta_;
  CStorageBitmap* claimed_;
  NtfsRecordClaims* claims_;
  std::vector<NtfsExtent> map_;
};

}  // namespace

DWORD AddNtfsRecordClusters(const NtfsReadBytes& read, const NtfsMetadata& meta, CStorageBitmap* bitmap,
                            NtfsRecordClaims* claims) {
  *claims = NtfsRecordClaims{};
  if (meta.recordBytes == 0 || meta.clusterBytes == 0 || meta.clusters == 0 || meta.clusters > bitmap->bitCount) {
    claims->problem = L"NTFS cluster bitmap does not cover the volume's clusters";
    return ERROR_SUCCESS;
  }
  CStorageBitmap claimed;
  if (!claimed.Allocate(static_cast<uint32_t>(meta.clusters))) return ERROR_NOT_ENOUGH_MEMORY;
  if (DWORD rc = MftWalk(read, meta, &claimed, claims).Run(); rc != ERROR_SUCCESS || !claims->problem.empty())
    return rc;
  // Compared a byte at a time; the last byte's bits past the clusters are clear in both.
  const size_t bytes = static_cast<size_t>((meta.clusters + 7) / 8);
  const BYTE lastMask = meta.clusters % 8 == 0 ? 0xFF : static_cast<BYTE>((1u << (meta.clusters % 8)) - 1);
  for (size_t i = 0; i < bytes; ++i) {
    const BYTE mask = i + 1 == bytes ? lastMask : 0xFF;
    const BYTE own = claimed.bits[i] & mask, marked = bitmap->bits[i] & mask;
    claims->unmarked += static_cast<UINT64>(std::popcount(static_cast<unsigned>(own & ~marked & 0xFF)));
    claims->unclaimed += static_cast<UINT64>(std::popcount(static_cast<unsigned>(marked & ~own & 0xFF)));
  }
  bitmap->OrBits(0, claimed.bits, claimed.bitCount);
  return ERROR_SUCCESS;
}

DWORD CompleteNtfsBitmap(const NtfsReadBytes& read, const NtfsMetadata& meta, DWORD clusterBytes, const WCHAR* name,
                         CStorageBitmap* bitmap, std::wstring* why) {
  *why = DistrustedNtfsBitmap(meta, clusterBytes, *bitmap);
  if (!why->empty()) return ERROR_SUCCESS;
  NtfsRecordClaims claims;
  DWORD result = AddNtfsRecordClusters(read, meta, bitmap, &claims);
  if (result != ERROR_SUCCESS) {
    Log(TRACE_ERROR, L"Could not read the NTFS records of %s(%u)\n", name, result);
    return result;
  }
  if (!claims.problem.empty()) {
    *why = claims.problem;
    return ERROR_SUCCESS;
  }
  if (claims.unmarked != 0 || claims.unclaimed != 0) {
    Log(TRACE_WARNING,
        L"%s, NTFS cluster bitmap leaves %I64u clusters of its records free and marks %I64u clusters no record "
        L"claims (%I64u records), copy the clusters of both\n",
        name, claims.unmarked, claims.unclaimed, claims.records);
  } else {
    Log(TRACE_INFO, L"%s, NTFS cluster bitmap agrees with its %I64u records\n", name, claims.records);
  }
  return ERROR_SUCCESS;
}
