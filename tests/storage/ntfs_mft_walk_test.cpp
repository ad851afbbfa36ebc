// The walk of $MFT over a small volume built here record by record: what
// the in-use records' runs hold is added to the cluster bitmap, records not
// in use add nothing, a record that extends $MFT itself carries the walk on,
// and a record that cannot be read stops it with the bitmap untouched.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "platform/errors.h"
#include "storage/ntfs_metadata.h"
#include "storage/ntfs_mft_walk.h"

namespace {

constexpr size_t kClusterBytes = 4096, kRecordBytes = 1024;
constexpr UINT64 kClusters = 256;
constexpr INT64 kHole = -1;

struct Run {
  INT64 length, lcn;  // lcn kHole: no clusters
};

void Put(std::vector<BYTE>& b, size_t at, UINT64 v, size_t n) {
  for (size_t i = 0; i < n; ++i) b[at + i] = static_cast<BYTE>(v >> (8 * i));
}

// The fewest bytes that hold v as a signed number.
size_t SignedWidth(INT64 v) {
  size_t n = 1;
  while (n < 8 && (v < -(INT64{1} << (8 * n - 1)) || v >= (INT64{1} << (8 * n - 1)))) ++n;
  return n;
}

std::vector<BYTE> MappingPairs(const std::vector<Run>& runs) {
  std::vector<BYTE> out;
  INT64 lcn = 0;
  for (const Run& r : runs) {
    const size_t lengthBytes = SignedWidth(r.length);
    const INT64 delta = r.lcn == kHole ? 0 : r.lcn - lcn;
    const size_t offsetBytes = r.lcn == kHole ? 0 : SignedWidth(delta);
    out.push_back(static_cast<BYTE>(offsetBytes << 4 | lengthBytes));
    for (size_t i = 0; i < lengthBytes; ++i) out.push_back(static_cast<BYTE>(r.length >> (8 * i)));
    for (size_t i = 0; i < offsetBytes; ++i) out.push_back(static_cast<BYTE>(delta >> (8 * i)));
    if (r.lcn != kHole) lcn = r.lcn;
  }
  out.push_back(0);
  return out;
}

struct Attribute {
  DWORD type;
  INT64 firstVcn;
  std::vector<Run> runs;
};

// A file record as NTFS writes it: header, non-resident attributes, the end
// mark, and the update sequence applied to its two 512-byte pieces.
std::vector<BYTE> Record(bool inUse, UINT64 base, const std::vector<Attribute>& attributes) {
  std::vector<BYTE> r(kRecordBytes);
  std::memcpy(r.data(), "FILE", 4);
  Put(r, 0x04, 0x30, 2);  // update sequence at 0x30, 3 entries
  Put(r, 0x06, 3, 2);
  Put(r, 0x14, 0x38, 2);
  Put(r, 0x16, inUse ? 1 : 0, 2);
  Put(r, 0x1C, kRecordBytes, 4);
  Put(r, 0x20, base, 8);
  size_t at = 0x38;
  for (const Attribute& a : attributes) {
    const std::vector<BYTE> pairs = MappingPairs(a.runs);
    const size_t length = (0x40 + pairs.size() + 7) / 8 * 8;
    INT64 clusters = 0;
    for (const Run& run : a.runs) clusters += run.length;
    Put(r, at, a.type, 4);
    Put(r, at + 4, length, 4);
    r[at + 8] = 1;
    Put(r, at + 0x10, static_cast<UINT64>(a.firstVcn), 8);
    Put(r, at + 0x18, static_cast<UINT64>(a.firstVcn + clusters - 1), 8);
    Put(r, at + 0x20, 0x40, 2);
    std::memcpy(r.data() + at + 0x40, pairs.data(), pairs.size());
    at += length;
  }
  Put(r, at, 0xFFFFFFFF, 4);
  Put(r, 0x18, at + 8, 4);
  Put(r, 0x30, 7, 2);  // the sequence number, and the bytes it stands for
  for (size_t i = 1; i <= 2; ++i) {
    std::memcpy(r.data() + 0x30 + 2 * i, r.data() + i * 512 - 2, 2);
    Put(r, i * 512 - 2, 7, 2);
  }
  return r;
}

// $MFT of 16 records: record 0 gives clusters 10-11 (records 0-7), record 5
// extends it with clusters 50-51 (records 8-15).
struct Volume {
  std::vector<BYTE> bytes = std::vector<BYTE>(kClusters * kClusterBytes);
  NtfsMetadata meta;

  Volume() {
    meta.clusterBytes = kClusterBytes;
    meta.clusters = kClusters;
    meta.recordBytes = kRecordBytes;
    meta.mftBytes = 16 * kRecordBytes;
    meta.mftData = {{0, 10, 2}};
    Set(0, Record(true, 0, {{0x80, 0, {{2, 10}}}}));
    Set(5, Record(true, 1ull << 48, {{0x80, 2, {{2, 50}}}}));
  }
  void Set(UINT64 n, const std::vector<BYTE>& record) {
    const UINT64 cluster = n < 8 ? 10 + n / 4 : 50 + (n - 8) / 4;
    std::memcpy(bytes.data() + cluster * kClusterBytes + n % 4 * kRecordBytes, record.data(), record.size());
  }
  NtfsReadBytes Reader() {
    return [this](ULONGLONG offset, void* buffer, size_t count) -> DWORD {
      if (offset > bytes.size() || count > bytes.size() - offset) return ERROR_HANDLE_EOF;
      std::memcpy(buffer, bytes.data() + offset, count);
      return ERROR_SUCCESS;
    };
  }
};

std::set<uint32_t> SetBits(const CStorageBitmap& bitmap) {
  std::set<uint32_t> out;
  for (uint32_t i = 0; i < bitmap.bitCount; ++i)
    if (bitmap.TestBit(i)) out.insert(i);
  return out;
}

TEST(NtfsMftWalkTest, InUseRecordsAddTheirClustersAndCountWhatTheBitmapSaidOtherwise) {
  Volume v;
  v.Set(3, Record(true, 0, {{0x80, 0, {{3, 100}, {2, 120}}}}));
  v.Set(6, Record(false, 0, {{0x80, 0, {{4, 200}}}}));  // deleted: its clusters are free
  v.Set(12, Record(true, 0, {{0x80, 0, {{4, 150}}}}));  // reached through record 5 alone
  v.Set(13, Record(true, 0, {{0x20, 0, {{1, 160}}}, {0x80, 0, {{1000000, kHole}, {1, 170}}}}));
  CStorageBitmap bitmap;
  ASSERT_TRUE(bitmap.Allocate(kClusters + 1));
  for (uint32_t c : {0u, 10u, 11u, 100u, 230u, 256u}) bitmap.SetBit(c);
  NtfsRecordClaims claims;
  ASSERT_EQ(AddNtfsRecordClusters(v.Reader(), v.meta, &bitmap, &claims), 0u);
  EXPECT_EQ(claims.problem, L"");
  const std::set<uint32_t> expected = {0,   10,  11,  50,  51,  100, 101, 102, 120, 121,
                                       150, 151, 152, 153, 160, 170, 230, 256};
  EXPECT_EQ(SetBits(bitmap), expected);
  EXPECT_EQ(claims.records, 5u);          // records 0, 3, 5, 12 and 13
  EXPECT_EQ(claims.unmarked, 12u);        // claimed, not among the bits set before
  EXPECT_EQ(claims.unclaimed, 2u);        // clusters 0 and 230; 256 lies past the volume's clusters
}

TEST(NtfsMftWalkTest, ARecordInUseThatCannotBeReadLeavesTheBitmapAsItWas) {
  struct Case {
    const char* what;
    void (*damage)(Volume&);
    const wchar_t* problem;
  } const cases[] = {
      {"torn", [](Volume& v) {
         std::vector<BYTE> r = Record(true, 0, {{0x80, 0, {{3, 100}}}});
         r[1022] ^= 1;
         v.Set(3, r);
       },
       L"$MFT record 3 is torn"},
      {"a run past the volume", [](Volume& v) { v.Set(3, Record(true, 0, {{0x80, 0, {{3, 254}}}})); },
       L"$MFT record 3's runs do not hold"},
      {"attributes past the record's end", [](Volume& v) {
         std::vector<BYTE> r = Record(true, 0, {{0x80, 0, {{3, 100}}}});
         Put(r, 0x38 + 4, 0x3F8, 4);
         v.Set(3, r);
       },
       L"$MFT record 3 does not hold"},
      {"the extension of $MFT not in use", [](Volume& v) { v.Set(5, Record(false, 1ull << 48, {{0x80, 2, {{2, 50}}}})); },
       L"$MFT's runs do not reach record 8"},
      {"the extension of $MFT over its first run", [](Volume& v) { v.Set(5, Record(true, 1ull << 48, {{0x80, 1, {{2, 50}}}})); },
       L"$MFT record 5 places $MFT's data twice"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Volume v;
    c.damage(v);
    CStorageBitmap bitmap;
    ASSERT_TRUE(bitmap.Allocate(kClusters));
    bitmap.SetBit(7);
    NtfsRecordClaims claims;
    ASSERT_EQ(AddNtfsRecordClusters(v.Reader(), v.meta, &bitmap, &claims), 0u);
    EXPECT_EQ(claims.problem, c.problem);
    EXPECT_EQ(SetBits(bitmap), std::set<uint32_t>{7});
  }
}

TEST(NtfsMftWalkTest, AFailedReadIsTheResult) {
  Volume v;
  CStorageBitmap bitmap;
  ASSERT_TRUE(bitmap.Allocate(kClusters));
  NtfsRecordClaims claims;
  // Records 8-15, reached through record 5, lie on a sector that does not read.
  const NtfsReadBytes sound = v.Reader();
  const NtfsReadBytes failing = [&sound](ULONGLONG offset, void* buffer, size_t count) -> DWORD {
    return offset >= 50 * kClusterBytes ? ERROR_CRC : sound(offset, buffer, count);
  };
  EXPECT_EQ(AddNtfsRecordClusters(failing, v.meta, &bitmap, &claims), static_cast<DWORD>(ERROR_CRC));
}

}  // namespace
