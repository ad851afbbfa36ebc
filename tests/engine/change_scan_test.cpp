// The change scan: change-file names only from volume GUID paths, the active
// extents of change-file records, and units equal to the image cleared from
// the bitmap inside the active extents only.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "engine/change_scan.h"
#include "engine/disk_source.h"
#include "engine/support/verify_images.h"
#include "image/codec_table.h"
#include "image/diff_chain.h"
#include "image/hbx_image.h"
#include "platform/errors.h"
#include "platform/faults.h"
#include "platform/files.h"
#include "platform/memory.h"
#include "platform/strings.h"
#include "storage/partition_storage.h"
#include "storage/product_settings.h"
#include "support/test_support.h"

using namespace verifytest;

namespace {

// kGuid is the braced part of kVolume and also the stem of the change file's name, so the two must
// be edited together.
constexpr const WCHAR* kVolume = L"\\\\?\\Volume{6e1b0b7a-0001-4000-8000-000000000001}";
constexpr const WCHAR* kGuid = L"{6e1b0b7a-0001-4000-8000-000000000001}";

// g_MetaDirectory is a global that the code under test reads. SetUp points it at this test's
// temporary folder, which as a member exists before SetUp runs, and TearDown empties it so that no
// later test inherits a path to a deleted folder.
class ChangeScanTest : public ::testing::Test {
 protected:
  void SetUp() override { CopyWide(g_MetaDirectory, kProductPathChars, folder.File("")); }
  void TearDown() override { g_MetaDirectory[0] = 0; }
  std::string LaeFile() const { return folder / (WideToUtf8(kGuid) + ".lae"); }
  testsupport::TempFolder folder{"verify"};
};

TEST_F(ChangeScanTest, ChangeFileNamesComeOnlyFromVolumeGuidPaths) {
  // The change file beside the others in the meta folder, in the folder's form of path.
  const std::wstring expected = Utf8ToWide(LaeFile());
  // One trailing backslash and a lower-case "volume" are accepted and lead to the same file. A
  // second backslash, any other trailing character, the "\\.\" prefix, a digit that is not
  // hexadecimal and a relative path inside the braces are refused, so text from a volume name
  // can't steer the path out of the meta folder.
  struct Case {
    std::wstring volume;
    bool ok;
  } cases[] = {
      {kVolume, true},
      {std::wstring(kVolume) + L"\\", true},
      {L"\\\\?\\volume{6e1b0b7a-0001-4000-8000-000000000001}\\", true},
      {std::wstring(kVolume) + L"\\\\", false},
      {std::wstring(kVolume) + L"x", false},
      {L"\\\\.\\Volume{6e1b0b7a-0001-4000-8000-000000000001}\\", false},
      {L"\\\\?\\Volume{6e1b0b7a-0001-4000-8000-00000000000g}\\", false},
      {L"\\\\?\\Volume{..\\..\\..\\..\\etc\\passwd.lae.xxxxxxxxxx}", false},
      {L"\\\\?\\GLOBALROOT\\Device\\HarddiskVolume1234567890123456789\\", false},
      {L"\\\\?\\Volume", false},
      {L"", false},
  };
  for (const Case& c : cases) {
    std::wstring path;
    EXPECT_EQ(c.ok, ChangeFilePath(c.volume.c_str(), &path)) << WideToUtf8(c.volume);
    // The path is compared only on success; what a refused name leaves in it is not part of the
    // contract tested here.
    if (c.ok) { EXPECT_EQ(expected, path); }
  }
  std::wstring path;
  EXPECT_FALSE(ChangeFilePath(nullptr, &path));
  CopyWide(g_MetaDirectory, kProductPathChars, L"E:\\Meta");
  ASSERT_TRUE(ChangeFilePath(kVolume, &path));
  // The separator follows the folder's own style: a backslash after "E:\Meta", but a slash in the
  // next case, where the folder has no backslash.
  EXPECT_EQ(path, std::wstring(L"E:\\Meta\\") + kGuid + L".lae");
  // A meta directory so long that the name passes 259 characters: the name
  // is whole, never cut into another file's.
  CopyWide(g_MetaDirectory, kProductPathChars, std::wstring(230, L'm'));
  // 230 characters of folder, 1 separator, 38 of braced GUID and 4 of extension make 273.
  EXPECT_TRUE(ChangeFilePath(kVolume, &path));
  EXPECT_EQ(std::wstring(230, L'm') + L"/" + kGuid + L".lae", path);
  // With no meta folder set there is no place for a change file, so even a valid volume name is
  // refused.
  g_MetaDirectory[0] = 0;
  EXPECT_FALSE(ChangeFilePath(kVolume, &path));
}

// A record with the given update and context slots filled (the rest empty).
std::vector<uint8_t> Record(const std::vector<uint32_t>& updates, const std::vector<uint32_t>& contexts) {
  // 0xFF marks the slots empty, and the first 160 bytes are a zeroed header. Updates grow upward
  // from byte 160, while contexts grow downward from the last slot: the first lands at 420 + 4 *
  // 918 = 4092, the second at 4088. Nothing checks the counts: a 66th update would be written at
  // 160 + 4 * 65 = 420, inside the context slots.
  std::vector<uint8_t> r(LAE_RECORD_BYTES, 0xFF);
  std::memset(&r[0], 0, 160);
  for (size_t i = 0; i < updates.size(); ++i) std::memcpy(&r[160 + 4 * i], &updates[i], 4);
  for (size_t i = 0; i < contexts.size(); ++i) std::memcpy(&r[420 + 4 * (918 - i)], &contexts[i], 4);
  return r;
}

TEST_F(ChangeScanTest, ChangeFileRecordsListDistinctSortedExtents) {
  // The tail is filled with 0x01, not 0xFF, so it doesn't look like empty slots: a loader that
  // read slots from it would report extent 0x01010101 and fail the comparison.
  auto join = [](std::vector<std::vector<uint8_t>> records, size_t tail) {
    std::vector<uint8_t> out;
    for (auto& r : records) out.insert(out.end(), r.begin(), r.end());
    out.insert(out.end(), tail, 0x01);  // a trailing piece of a record
    return out;
  };
  // Expected lists are sorted and merged over both slot kinds and all records: updates 9, 3 with
  // contexts 7, 3 give 3, 7, 9. Extent 1024 starts at 1024 * 4 MiB = 2^32, the first offset that
  // 32 bits can't hold, and 0xFFFFFFFE is the largest number below the empty mark. A file shorter
  // than one record yields no extents and no error.
  struct Case {
    const char* name;
    std::vector<uint8_t> file;
    std::vector<UINT64> extents;
  } cases[] = {
      {"empty slots only", join({Record({}, {})}, 0), {}},
      {"update and context slots", join({Record({9, 3}, {7, 3})}, 0), {3, 7, 9}},
      {"listed in several records", join({Record({5}, {}), Record({5, 1}, {5})}, 0), {1, 5}},
      {"extent numbers past 32-bit byte offsets", join({Record({0xFFFFFFFE}, {1024})}, 0), {1024, 0xFFFFFFFE}},
      {"trailing piece ignored", join({Record({2}, {})}, 100), {2}},
      {"a lone short piece", join({}, 4095), {}},
  };
  for (const Case& c : cases) {
    WriteFileBytes(LaeFile(), c.file);
    std::vector<UINT64> extents;
    UINT64 size = 0;
    ASSERT_EQ(0u, LoadLaeFile(kVolume, &extents, &size)) << c.name;
    EXPECT_EQ(c.extents, extents) << c.name;
    EXPECT_EQ(LAE_EXTENT_BYTES, size);
  }
  // No change file: nothing to scan, the volume is copied whole.
  DeleteFileW(Utf8ToWide(LaeFile()).c_str());
  // The list starts with a stale entry, which shows that the call empties it when the file is
  // missing. A missing file counts as success, not as an error.
  std::vector<UINT64> extents{1};
  UINT64 size = 0;
  EXPECT_EQ(0u, LoadLaeFile(kVolume, &extents, &size));
  EXPECT_TRUE(extents.empty());
}

TEST(ClearExtentBitsTest, OnlyEqualUnitsLoseTheirBits) {
  constexpr DWORD kBytesPerBit = 512;
  std::vector<BYTE> snapshot(8 * kBytesPerBit, 0x5A), image = snapshot;
  // The differences sit at the very last and very first byte of a unit, so a comparison that stops
  // short at either end is caught.
  image[3 * kBytesPerBit + 511] ^= 1;  // unit 3 differs in its last byte
  image[5 * kBytesPerBit] ^= 0x80;     // unit 5 in its first
  CStorageBitmap bitmap;
  ASSERT_EQ(1, bitmap.Allocate(16));
  for (uint32_t bit = 8; bit < 16; ++bit) bitmap.SetBit(bit);
  bitmap.ClearRange(14, 1);  // already free: not counted
  // The buffers stand for units 8 .. 15.
  EXPECT_EQ(5u, ClearExtentBits(snapshot.data(), image.data(), 8 * kBytesPerBit, 8 * kBytesPerBit, &bitmap,
                                kBytesPerBit));
  // Buffer unit n belongs to bit 8 + n, so the changed units 3 and 5 keep bits 11 and 13. Of the
  // six equal units one, bit 14, was clear beforehand, which leaves the five counted above.
  for (uint32_t bit = 8; bit < 16; ++bit) EXPECT_EQ(bit == 11 || bit == 13, bitmap.TestBit(bit)) << bit;
}

// A full image with 8 MiB of data in partition 1, and a "snapshot device"
// (a host file) holding the same partition bytes with chosen changes.
class ClearClustersTest : public ::testing::Test {
 protected:
  // Two whole extents of 4 MiB, so a test can make one active and leave the other alone.
  static constexpr UINT64 kData = 8ull << 20;
  void SetUp() override {
    spec.data = {{1ull << 20, static_cast<uint32_t>(kData)}};
    ASSERT_EQ(0u, WriteImage(folder.File("base.hpi"), spec));
    // The library comes up first, then the context with decompression enabled, and only then is
    // the image opened. TearDown undoes this in reverse, deleting the image while both are still
    // up.
    ASSERT_EQ(0u, ImageLibInit());
    IMAGE_CTX_PARAMS p{};
    p.codecFlags = CODEC_FLAG_DECOMPRESS;
    ASSERT_EQ(0u, ImageCtxInit(&p));
    image = new CHbxImage(folder.File("base.hpi").c_str(), 0, 1, 0);
    ASSERT_EQ(0u, image->Initialize(nullptr));
    volume.resize(kData);
    DWORD done = 0;
    // Image offsets count from the start of the disk and partition 1 starts at 1 MiB, while the
    // volume buffer starts at 0, hence the added 1 MiB. The result is what the image reads back,
    // so a device written from it differs only where a test changes it.
    for (UINT64 at = 0; at < kData; at += 1u << 20)
      ASSERT_EQ(0u, image->Read((1ull << 20) + at, volume.data() + at, 1u << 20, &done));
  }
  void TearDown() override {
    delete image;
    ImageCtxUninit();
    ImageLibUninit();
  }
  // Writes the device bytes to a host file, sets every bit and runs the scan over it. Since all
  // bits start set, each clear bit afterwards was cleared by the scan. The scan's result is
  // returned unchecked, so callers can also test for errors.
  DWORD Scan(const std::vector<uint8_t>& device, DWORD bytesPerBit, const std::vector<UINT64>& extents,
             CStorageBitmap* bitmap, DWORD* cleared) {
    WriteFileBytes(folder / "device", device);
    HANDLE h = CreateFileW(folder.File("device").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0,
                           nullptr);
    EXPECT_NE(INVALID_HANDLE_VALUE, h);
    // The divisor falls back to 1 so that a unit size of 0 reaches the function under test instead
    // of dividing by zero here.
    const uint32_t bits = static_cast<uint32_t>(kData / (bytesPerBit ? bytesPerBit : 1));
    bitmap->Allocate(bits);
    for (uint32_t b = 0; b < bits; ++b) bitmap->SetBit(b);
    DWORD rc = ClearUnchangedClusters(h, 0, image, 1, bitmap, bytesPerBit, extents, LAE_EXTENT_BYTES, cleared);
    CloseHandle(h);
    return rc;
  }
  testsupport::TempFolder folder{"verify"};
  ImageSpec spec;
  CHbxImage* image = nullptr;
  std::vector<uint8_t> volume;
};

TEST_F(ClearClustersTest, EqualUnitsInActiveExtentsAreCleared) {
  std::vector<uint8_t> device = volume;
  device[4096 * 3 + 17] ^= 0xFF;            // unit 3 of extent 0
  device[(4ull << 20) + 4096 * 10] ^= 0x01;  // unit 10 of extent 1
  // The unit sizes run from 512 bytes to 1 MiB, with one or both extents active. Extent 5000 lies
  // far beyond the 8 MiB device and the bitmap, and must neither fail the scan nor touch a bit.
  struct Case {
    DWORD bytesPerBit;
    std::vector<UINT64> extents;
  } cases[] = {{4096, {0}}, {4096, {0, 1}}, {512, {1}}, {0x100000, {0, 1}}, {4096, {1, 5000}}};
  for (const Case& c : cases) {
    CStorageBitmap bitmap;
    DWORD cleared = 0;
    ASSERT_EQ(0u, Scan(device, c.bytesPerBit, c.extents, &bitmap, &cleared)) << c.bytesPerBit;
    // Units per extent, for example 4 MiB / 4096 = 1024, so bit / perExtent is the number of the
    // extent that holds the unit.
    const UINT64 perExtent = LAE_EXTENT_BYTES / c.bytesPerBit;
    DWORD expectedCleared = 0;
    for (uint32_t bit = 0; bit < bitmap.bitCount; ++bit) {
      const UINT64 byte = static_cast<UINT64>(bit) * c.bytesPerBit;
      const bool active = std::find(c.extents.begin(), c.extents.end(), bit / perExtent) != c.extents.end();
      // A unit is changed if it covers either altered byte. With 1 MiB units those bytes fall in
      // bits 0 and 4, so these two stay set and the other six are cleared.
      const bool changed = (byte <= 4096 * 3 + 17 && 4096 * 3 + 17 < byte + c.bytesPerBit) ||
                           (byte <= (4ull << 20) + 40960 && (4ull << 20) + 40960 < byte + c.bytesPerBit);
      EXPECT_EQ(!active || changed, bitmap.TestBit(bit)) << c.bytesPerBit << " bit " << bit;
      if (active && !changed) ++expectedCleared;
    }
    EXPECT_EQ(expectedCleared, cleared);
  }
}

TEST_F(ClearClustersTest, UnitSizesThatCannotBeReadAreRefused) {
  // Zero and 2 MiB are refused, whereas 1 MiB passes in the test above. The count is preset to 7
  // so that the 0 expected below must have been written by the call.
  for (DWORD bytesPerBit : {0u, 0x200000u}) {
    CStorageBitmap bitmap;
    DWORD cleared = 7;
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), Scan(volume, bytesPerBit, {0}, &bitmap, &cleared));
    EXPECT_EQ(0u, cleared);
  }
}

TEST_F(ClearClustersTest, AShortDeviceEndsTheScanWithWhatWasCleared) {
  // The device ends inside extent 1: extent 0 is scanned whole.
  std::vector<uint8_t> device(volume.begin(), volume.begin() + (5ull << 20));
  CStorageBitmap bitmap;
  DWORD cleared = 0;
  ASSERT_EQ(0u, Scan(device, 4096, {0, 1}, &bitmap, &cleared));
  // The count must agree with the bitmap even though the scan ended early.
  EXPECT_EQ(bitmap.bitCount - bitmap.CountSetBits(), cleared);
  // Extent 0 holds 1024 units of 4096 bytes, and the 1 MiB of extent 1 that the device still has
  // holds 256 more.
  EXPECT_GE(cleared, 1024u + 256u);
  // The unit at 6 MiB, bit 1536, is past the end of the device. It was never compared, so it must
  // keep its bit.
  EXPECT_TRUE(bitmap.TestBit(static_cast<uint32_t>((6ull << 20) / 4096)));
}

// A hole of the chain reads as zeros, but restoring the version does not
// write it: equal bytes there must keep their bit, and only units the chain
// stores whole (in the base or any version) may lose it.
TEST(ChangeScanHeldTest, OnlyUnitsTheChainHoldsWholeAreCleared) {
  constexpr UINT64 MiB = 1ull << 20, kScanned = 8 * MiB;
  // Expected clears follow from the stored extents. The first case gives 256 + 16 = 272 units. In
  // the second, units 0 and 3 are only half stored, and only the 0x4000 bytes at 2 MiB fill whole
  // units, bits 128 and 129. The third adds 4, 32 and 1 units from the versions to the base's 256.
  // In the last, zeros stored by a version count as held, although a hole reads the same.
  struct Case {
    const char* name;
    std::vector<DataExtent> base;  // disk offsets; partition 1 starts at 1 MiB
    std::vector<std::vector<DataExtent>> versions;
    BYTE fill;
    DWORD bytesPerBit;
  } cases[] = {
      {"holes of a full image", {{MiB, MiB}, {5 * MiB, 0x10000}}, {}, 0, 4096},
      {"units half held", {{MiB, 4096}, {MiB + 3 * 8192, 4096}, {2 * MiB, 0x4000}}, {}, 0, 8192},
      {"versions over holes of the base",
       {{MiB, MiB}},
       {{{3 * MiB, 0x4000}}, {{6 * MiB, 0x20000}, {3 * MiB + 0x4000, 0x1000}}},
       0x6B,
       4096},
      {"a version of zeros over a hole", {{MiB, 0x8000}}, {{{2 * MiB, 0x30000}}}, 0, 4096},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempFolder folder{"scan"};
    ImageSpec spec;
    spec.data = c.base;
    const std::wstring base = folder.File("chain.hpi");
    ASSERT_EQ(0u, WriteImage(base, spec));
    ASSERT_EQ(0u, ImageLibInit());
    std::wstring path = base;
    // One flag per scanned byte, kept apart from the image code as the reference. The lambda turns
    // disk offsets into volume offsets by subtracting 1 MiB, so extents must lie between 1 and 9
    // MiB. Overlapping extents just set the same flags again.
    std::vector<char> held(kScanned, 0);
    auto hold = [&](const DataExtent& e) { std::fill_n(held.begin() + (e.offset - MiB), e.length, 1); };
    for (const DataExtent& e : c.base) hold(e);
    // Versions are all added to one diff image made from the base, and path then names that diff,
    // so the open below sees base and versions together. Without versions the base is opened
    // directly.
    if (!c.versions.empty()) {
      std::wstring diff;
      ASSERT_EQ(0u, HbxCreateDiffImage(base.c_str(), &diff, 0, 0, nullptr));
      for (const auto& v : c.versions) {
        ASSERT_EQ(0u, AddDiffVersion(diff, v, c.fill));
        for (const DataExtent& e : v) hold(e);
      }
      path = diff;
    }
    IMAGE_CTX_PARAMS params{};
    params.codecFlags = CODEC_FLAG_DECOMPRESS;
    ASSERT_EQ(0u, ImageCtxInit(&params));
    CBasicImage* image = nullptr;
    ASSERT_EQ(0u, OpenParentImage(&image, path.c_str()));
    // The frozen volume holds exactly what the chain reads back.
    std::vector<uint8_t> device(kScanned);
    BYTE* buffer = static_cast<BYTE*>(VirtualAlloc(nullptr, MiB, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
    // The device now equals the chain everywhere, holes included. Comparing bytes alone would
    // clear every bit, so any bit that survives does so because the chain does not store its unit
    // whole.
    for (UINT64 at = 0; at < kScanned; at += MiB) {
      DWORD done = 0;
      ASSERT_EQ(0u, image->Read(MiB + at, buffer, MiB, &done));
      std::memcpy(device.data() + at, buffer, MiB);
    }
    VirtualFree(buffer, 0, MEM_RELEASE);
    WriteFileBytes(folder / "device", device);
    HANDLE h = CreateFileW(folder.File("device").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0,
                           nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, h);
    CStorageBitmap bitmap;
    const uint32_t bits = static_cast<uint32_t>(kScanned / c.bytesPerBit);
    ASSERT_EQ(1, bitmap.Allocate(bits));
    for (uint32_t b = 0; b < bits; ++b) bitmap.SetBit(b);
    DWORD cleared = 0;
    EXPECT_EQ(0u, ClearUnchangedClusters(h, 0, image, 1, &bitmap, c.bytesPerBit, {0, 1}, LAE_EXTENT_BYTES, &cleared));
    CloseHandle(h);
    // The image goes before the context and the library it was opened under.
    delete image;
    ImageCtxUninit();
    ImageLibUninit();
    DWORD expected = 0, wrong = 0;
    uint32_t firstWrong = 0;
    for (uint32_t b = 0; b < bits; ++b) {
      const auto unit = held.begin() + static_cast<size_t>(b) * c.bytesPerBit;
      const bool whole = std::all_of(unit, unit + c.bytesPerBit, [](char x) { return x != 0; });
      if (whole) ++expected;
      // The bit should be the opposite of whole: cleared if the unit is held, set if not, so
      // equality is the error. The increment runs only on a mismatch, and the first one is
      // remembered, which gives a single message per case instead of one for each unit.
      if (whole == bitmap.TestBit(b) && wrong++ == 0) firstWrong = b;
    }
    EXPECT_EQ(0u, wrong) << "first at bit " << firstWrong;
    EXPECT_EQ(expected, cleared);
  }
}

// Each partition is scanned; a later success must not hide an earlier
// failure, or the version would be made from a bitmap the scan left half done.
TEST_F(ChangeScanTest, TheFirstFailingPartitionIsTheResult) {
  // The fixture's meta folder is where the change files below are written, and the machine
  // supplies the disk that the source opens.
  testsupport::TestMachine machine("filesystems", testsupport::Presented::kYes);
  ASSERT_TRUE(machine.ok());
  ImageSpec spec;
  spec.size = 256ull << 20;
  // Partitions 1 and 3 match the mask 0x5 given to the source, which has bits 0 and 2 set.
  // Positions are written as sectors times 512, so 2048 is 1 MiB.
  spec.partitions = {{1, 2048 * 512ull, 8192 * 512ull}, {3, 75776 * 512ull, 81920 * 512ull}};
  const std::wstring base = folder.File("chain.hpi");
  ASSERT_EQ(0u, WriteImage(base, spec));
  CDiskStorage disk(0, 1, L"Disk", nullptr);
  ASSERT_EQ(0u, disk.Initialize());
  // FAT12 and FAT32 (partition 2 is in use and would not dismount).
  CDiskStorageSource source(&disk, 0x5, 0x5, 0, 1, 0);
  ASSERT_EQ(0u, source.Init());
  ASSERT_EQ(0u, ImageLibInit());
  std::vector<HANDLE> devices;
  // Each selected partition gets a change file that lists extent 0, so there is something to read
  // in both, and its own handle on the disk image. Regions without storage or a positive partition
  // number are passed over.
  for (StorageRegion* region : source.GetRegions()) {
    CPartitionStorage* p = region->storage;
    if (p == nullptr || region->partitionNumber <= 0) continue;
    // "\\?\Volume" is followed by the braced GUID.
    WriteFileBytes(folder / (WideToUtf8(p->volumeName + 10) + ".lae"), Record({0}, {}));
    // Any readable device will do: only the failure of the first matters.
    p->snapshotHandle = CreateFileW(Utf8ToWide(machine.Folder() + "/disk0.img").c_str(), GENERIC_READ,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, p->snapshotHandle);
    // The fault is bound to partition 1's handle and hits its first read. Partition 3 has no fault
    // armed, so a result overwritten by the later partition would not be ERROR_CRC.
    if (region->partitionNumber == 1) ArmFault(p->snapshotHandle, IoFault::FailNth(1, ERROR_CRC).Reads());
    devices.push_back(p->snapshotHandle);
  }
  // Without two partitions there would be no later one to hide the failure, and the check below
  // would prove nothing.
  ASSERT_EQ(2u, devices.size());
  EXPECT_EQ(static_cast<DWORD>(ERROR_CRC), source.ScanDiffVolumes(base, nullptr, nullptr));
  ClearFaults();
  // The storages only borrowed these handles. They are reset first so that none still refers to a
  // handle once the loop below has closed it.
  for (StorageRegion* region : source.GetRegions())
    if (region->storage != nullptr) region->storage->snapshotHandle = INVALID_HANDLE_VALUE;
  for (HANDLE h : devices) CloseHandle(h);
  ImageLibUninit();
}

}  // namespace
