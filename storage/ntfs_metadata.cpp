// NTFS metadata read raw: the boot sector, the $MFT records of $MFT,
// $MFTMirr, $LogFile and $Bitmap, and the mirror of the first records, each
// field checked against the volume before it places a read.
#include "storage/ntfs_metadata.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "platform/errors.h"
#include "platform/format.h"
#include "platform/ntfs_bitmap_size.h"
#include "storage/fs_probe.h"
#include "storage/ntfs_record.h"

namespace {

// The smallest record an update sequence can protect.
constexpr UINT64 kMinRecordBytes = 512;
constexpr UINT64 kMaxClusterBytes = 2u << 20;
constexpr UINT64 kMaxRecordBytes = 64u << 10;

struct Geometry {
  DWORD sectorBytes = 0, clusterBytes = 0, recordBytes = 0;
  UINT64 sectors = 0, clusters = 0, mftLcn = 0, mirrorLcn = 0;
};

// The boot sector's figures, or what in them does not hold.
const WCHAR* ReadGeometry(const BYTE* b, UINT64 length, Geometry* g) {
  if (std::memcmp(b + 3, "NTFS    ", 8) != 0 || FsU16(b, 510) != 0xAA55) return L"no NTFS boot sector";
  g->sectorBytes = FsU16(b, 11);
  if (g->sectorBytes < 256 || g->sectorBytes > 4096 || !std::has_single_bit(g->sectorBytes))
    return L"NTFS boot sector's sector size is not one NTFS uses";
  // Above 128 the byte is a negative power of two.
  UINT64 perCluster = b[13] <= 128 ? b[13] : (256 - b[13] < 32 ? 1ull << (256 - b[13]) : 0);
  UINT64 cluster = perCluster * g->sectorBytes;
  if (perCluster == 0 || !std::has_single_bit(perCluster) || cluster > kMaxClusterBytes)
    return L"NTFS boot sector's cluster size is not one NTFS uses";
  g->clusterBytes = static_cast<DWORD>(cluster);
  g->sectors = FsU64(b, 0x28);
  if (g->sectors == 0 || g->sectors > length / g->sectorBytes) return L"NTFS does not fit the partition";
  g->clusters = g->sectors / perCluster;
  g->mftLcn = FsU64(b, 0x30);
  g->mirrorLcn = FsU64(b, 0x38);
  if (g->clusters == 0 || g->mftLcn >= g->clusters || g->mirrorLcn >= g->clusters)
    return L"NTFS boot sector places $MFT or $MFTMirr outside the volume";
  const auto perRecord = static_cast<signed char>(b[0x40]);
  UINT64 record = perRecord > 0 ? static_cast<UINT64>(perRecord) * cluster
                                : (perRecord < 0 && perRecord > -31 ? 1ull << -perRecord : 0);
  if (record < kMinRecordBytes || record > kMaxRecordBytes || !std::has_single_bit(record))
    return L"NTFS boot sector's record size is not one NTFS uses";
  g->recordBytes = static_cast<DWORD>(record);
  return nullptr;
}

// The copy of the boot sector lies in the sector after the counted ones.
// Where there is one, its geometry must be the boot sector's.
bool BootSectorMatchesCopy(const BYTE* b, const BYTE* copy) {
  if (std::memcmp(copy + 3, "NTFS    ", 8) != 0 || FsU16(copy, 510) != 0xAA55) return true;
  struct Field {
    size_t at, size;
  } const fields[] = {{11, 2}, {13, 1}, {0x28, 8}, {0x30, 8}, {0x38, 8}, {0x40, 1}, {0x44, 1}};
  for (const Field& f : fields) {
    if (std::memcmp(b + f.at, copy + f.at, f.size) != 0) return false;
  }
  return true;
}

class Reader {
 public:
  Reader(const NtfsReadBytes& read, UINT64 length, NtfsMetadata* meta) : read_(read), length_(length), meta_(meta) {}

  DWORD Check() {
    std::vector<BYTE> boot(512), copy(512);
    if (length_ < boot.size()) return Fail(L"NTFS does not fit the partition");
    if (DWORD rc = read_(0, boot.data(), boot.size()); rc != ERROR_SUCCESS) return rc;
    // The copy first: a field changed in the boot sector alone is named as that.
    const UINT64 sectorBytes = FsU16(boot.data(), 11), sectors = FsU64(boot.data(), 0x28);
    if (sectorBytes >= boot.size() && sectors <= (length_ - copy.size()) / sectorBytes) {
      if (DWORD rc = read_(sectors * sectorBytes, copy.data(), copy.size()); rc != ERROR_SUCCESS) return rc;
      if (!BootSectorMatchesCopy(boot.data(), copy.data())) return Fail(L"NTFS boot sector differs from its copy");
    }
    if (const WCHAR* problem = ReadGeometry(boot.data(), length_, &g_)) {
      // An entry cut short: at its own size (its sectors and the copy of the
      // boot sector behind them) the boot sector would hold.
      Geometry own;
      const UINT64 bytes = sectors < (1ull << 40) ? (sectors + 1) * sectorBytes : 0;
      if (bytes > length_ && ReadGeometry(boot.data(), bytes, &own) == nullptr) meta_->fileSystemBytes = bytes;
      return Fail(problem);
    }
    meta_->clusterBytes = g_.clusterBytes;
    meta_->clusters = g_.clusters;
    meta_->runs.push_back({L"the boot sector", 0, 1});

    // $MFT's own record places every other record.
    std::vector<BYTE> record(g_.recordBytes);
    if (DWORD rc = read_(g_.mftLcn * g_.clusterBytes, record.data(), record.size()); rc != ERROR_SUCCESS) return rc;
    if (!ApplyNtfsFixups(record.data(), record.size()) || !IsNtfsRecordInUse(record.data()))
      return Fail(L"$MFT record 0 is torn");
    if (!Collect(record, L"$MFT", &mftRuns_)) return Fail(L"$MFT record 0 does not hold");
    if (mftRuns_.empty() || mftRuns_[0].vcn != 0 || mftRuns_[0].lcn != static_cast<INT64>(g_.mftLcn))
      return Fail(L"$MFT does not start where the boot sector says");
    if (!MftSize(record)) return Fail(L"$MFT's size does not fit the volume");

    struct File {
      DWORD number;
      const WCHAR* name;
    } const files[] = {{1, L"$MFTMirr"}, {2, L"$LogFile"}, {6, L"$Bitmap"}};
    for (const File& f : files) {
      DWORD rc = ReadRecord(f.number, record.data());
      if (rc != ERROR_SUCCESS) return rc;
      if (!ApplyNtfsFixups(record.data(), record.size()) || !IsNtfsRecordInUse(record.data()))
        return Fail(FormatString(L"$MFT record %u (%s) is torn", f.number, f.name));
      std::vector<NtfsExtent> data;
      if (!Collect(record, f.name, &data)) return Fail(FormatString(L"$MFT record %u (%s) does not hold", f.number, f.name));
      if (f.number == 6 && !BitmapFits(record)) return Fail(L"$Bitmap's size does not fit the volume's clusters");
    }
    return CompareMirror();
  }

 private:
  DWORD Fail(std::wstring problem) {
    meta_->problem = std::move(problem);
    return ERROR_SUCCESS;
  }

  // Takes the clusters of every non-resident attribute of the record into
  // the metadata runs, and the runs of its unnamed data into *data.
  bool Collect(const std::vector<BYTE>& r, const WCHAR* name, std::vector<NtfsExtent>* data) {
    std::vector<size_t> attributes;
    if (!NtfsAttributeOffsets(r.data(), r.size(), &attributes)) return false;
    for (size_t at : attributes) {
      const BYTE* a = r.data() + at;
      if (a[8] == 0) continue;
      std::vector<NtfsExtent> runs;
      if (!DecodeNtfsRuns(a, FsU32(a, 4), g_.clusters, &runs)) return false;
      for (const NtfsExtent& run : runs) {
        if (run.lcn >= 0) meta_->runs.push_back({name, static_cast<UINT64>(run.lcn), static_cast<UINT64>(run.length)});
      }
      if (FsU32(a, 0) == kNtfsTypeData && a[9] == 0) data->insert(data->end(), runs.begin(), runs.end());
    }
    return true;
  }

  // The record's unnamed data attribute, or null.
  static const BYTE* UnnamedData(const std::vector<BYTE>& r) {
    std::vector<size_t> attributes;
    NtfsAttributeOffsets(r.data(), r.size(), &attributes);
    for (size_t at : attributes) {
      const BYTE* a = r.data() + at;
      if (FsU32(a, 0) == kNtfsTypeData && a[9] == 0) return a;
    }
    return nullptr;
  }

  // $Bitmap's unnamed data must be as long as the clusters need.
  bool BitmapFits(const std::vector<BYTE>& r) const {
    const BYTE* a = UnnamedData(r);
    if (a == nullptr) return false;
    const UINT64 size = a[8] != 0 ? FsU64(a, 0x30) : FsU32(a, 0x10);
    return NtfsBitmapSizeFits(size, g_.clusters, g_.clusterBytes);
  }

  // $MFT's data lies out of its record, its written part within its size,
  // its size within what its runs hold and the volume: the records to walk.
  bool MftSize(const std::vector<BYTE>& r) {
    const BYTE* a = UnnamedData(r);
    if (a == nullptr || a[8] == 0) return false;
    const UINT64 allocated = FsU64(a, 0x28), size = FsU64(a, 0x30), written = FsU64(a, 0x38);
    const UINT64 volumeBytes = g_.clusters * g_.clusterBytes;
    if (written > size || size > allocated || allocated > volumeBytes || written < 4ull * g_.recordBytes) return false;
    meta_->recordBytes = g_.recordBytes;
    meta_->mftBytes = written;
    meta_->mftData = mftRuns_;
    return true;
  }

  // Record n of $MFT through its runs; a record outside them reads as
  // nothing, which no check takes for a record.
  DWORD ReadRecord(UINT64 n, BYTE* out) {
    std::memset(out, 0, g_.recordBytes);
    const UINT64 first = n * g_.recordBytes;
    for (size_t done = 0; done < g_.recordBytes;) {
      const UINT64 byte = first + done;
      const INT64 vcn = static_cast<INT64>(byte / g_.clusterBytes);
      const size_t in = static_cast<size_t>(byte % g_.clusterBytes);
      const size_t take = std::min<size_t>(g_.recordBytes - done, g_.clusterBytes - in);
      for (const NtfsExtent& run : mftRuns_) {
        if (run.lcn < 0 || vcn < run.vcn || vcn >= run.vcn + run.length) continue;
        const UINT64 at = static_cast<UINT64>(run.lcn + (vcn - run.vcn)) * g_.clusterBytes + in;
        if (DWORD rc = read_(at, out + done, take); rc != ERROR_SUCCESS) return rc;
        break;
      }
      done += take;
    }
    return ERROR_SUCCESS;
  }

  // The mirror holds the first records of $MFT, as many as fill a cluster
  // and at least four; each must be the record itself.
  DWORD CompareMirror() {
    const UINT64 count = g_.clusterBytes <= 4ull * g_.recordBytes ? 4 : g_.clusterBytes / g_.recordBytes;
    const UINT64 at = g_.mirrorLcn * g_.clusterBytes;
    if (at > length_ || count * g_.recordBytes > length_ - at) return Fail(L"$MFTMirr reaches past the volume");
    std::vector<BYTE> own(g_.recordBytes), mirror(g_.recordBytes);
    for (UINT64 i = 0; i < count; ++i) {
      if (DWORD rc = ReadRecord(i, own.data()); rc != ERROR_SUCCESS) return rc;
      if (DWORD rc = read_(at + i * g_.recordBytes, mirror.data(), mirror.size()); rc != ERROR_SUCCESS) return rc;
      const bool ownRecord = ApplyNtfsFixups(own.data(), own.size());
      if (!ownRecord) {
        if (i < 4) return Fail(FormatString(L"$MFT record %I64u is torn", i));
        continue;
      }
      const size_t used = FsU32(own.data(), 0x18);
      if (!ApplyNtfsFixups(mirror.data(), mirror.size()) || used > own.size() ||
          std::memcmp(own.data(), mirror.data(), used) != 0)
        return Fail(FormatString(L"$MFTMirr differs from $MFT (record %I64u)", i));
    }
    return ERROR_SUCCESS;
  }

  const NtfsReadBytes& read_;
  UINT64 length_;
  NtfsMetadata* meta_;
  Geometry g_;
  std::vector<NtfsExtent> mftRuns_;
};

}  // namespace

DWORD ReadNtfsMetadata(const NtfsReadBytes& read, UINT64 length, NtfsMetadata* meta) {
  *meta = NtfsMetadata{};
  return Reader(read, length, meta).Check();
}

std::wstring UnmarkedNtfsMetadata(const NtfsMetadata& meta, const CStorageBitmap& bitmap) {
  for (const NtfsMetadataRun& run : meta.runs) {
    for (UINT64 c = run.lcn; c < run.lcn + run.length; ++c) {
      if (c >= bitmap.bitCount || !bitmap.TestBit(static_cast<uint32_t>(c)))
        return FormatString(L"NTFS cluster bitmap leaves cluster %I64u of %s free", c, run.file);
    }
  }
  return std::wstring();
}

std::wstring DistrustedNtfsBitmap(const NtfsMetadata& meta, DWORD clusterBytes, const CStorageBitmap& bitmap) {
  if (clusterBytes != meta.clusterBytes) {
    return FormatString(L"NTFS volume counts clusters of %u bytes, its boot sector of %u", clusterBytes,
                        meta.clusterBytes);
  }
  return UnmarkedNtfsMetadata(meta, bitmap);
}

bool IsUnreadableNtfsVolume(DWORD error) {
  return error == ERROR_UNRECOGNIZED_VOLUME || error == ERROR_DISK_CORRUPT || error == ERROR_INVALID_PARAMETER;
}
