// Differential images over a real base: each byte of a read comes from the
// newest version at or below the chosen one that holds it, else the base;
// frames carry plain bytes; versions are listed, finalized and replaced; the
// head survives from the tail; a chain refuses a base that is not its own.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "image/codec_table.h"
#include "image/diff_chain.h"
#include "image/diff_store.h"
#include "image/hbx_diff_image.h"
#include "image/hbx_image.h"
#include "image/image_info.h"
#include "image/head_region.h"
#include "image/property_list.h"
#include "image/support/image_fixture.h"
#include "support/test_support.h"
#include "platform/faults.h"
#include "platform/strings.h"
#include "platform/uuid.h"

namespace {

using testsupport::TempFolder;

using namespace imagetest;
// Builds a small full image with a differential chain beside it and compares what each version
// reads with a model in memory. The order is fixed: MakeBase writes the full image and its model,
// MakeChain creates the chain, and AddVersion writes pieces and, if it finalizes, appends the
// disk's new bytes to models. ExpectReads opens one version and checks Read and ReadFrame against
// its model. A ThreadContexts object must be alive around this, because the store works through
// the thread's codec and buffers. The failure tests rewrite bytes of the file or arm I/O faults on
// its path.
constexpr uint64_t KiB = 1024, MiB = 0x100000;
// Four blocks of 1 MiB. Tests rely on the last one staying untouched by base and versions.
constexpr uint64_t kDiskSize = 4 * MiB;
// The store writes through the thread's contexts with work buffers of its size.
constexpr DWORD kWorkBuffer = 0x120000;

// With finalize off, the version is written and closed but not finished, as after a backup that
// stopped half way.
struct Version {
  std::vector<SourceExtent> extents;
  bool finalize = true;
};

class DiffImageTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_EQ(0u, ImageLibInit()); }
  static void TearDownTestSuite() { ImageLibUninit(); }

  // Both names share a folder and differ in the extension, because the chain's path is derived
  // from the base's; MakeChain checks that.
  void SetUp() override {
    basePath = folder.File(L"disk.hpi");
    diffPath = folder.File(L"disk.hdi");
  }

  void MakeBase(std::vector<SourceExtent> extents, const std::wstring& path, uint32_t seed = 3) {
    base.size = kDiskSize;
    base.extents = std::move(extents);
    base.Fill(seed);
    // The whole disk as a reader must see it, holes included as zeros. It is the starting point
    // for the first version's model.
    model = base.Expected();
    const HBX_IMAGE_CREATE_PARAMS params = DiskParams(kDiskSize, 0, nullptr);
    CHbxImage writer(path.c_str(), 0, 0, 0);
    ASSERT_EQ(0u, writer.Initialize(&params));
    ASSERT_EQ(0u, WriteSource(writer, base));
  }
  void MakeChain() {
    std::wstring out;
    ASSERT_EQ(0u, HbxCreateDiffImage(basePath.c_str(), &out, 0, 0, nullptr));
    ASSERT_EQ(diffPath, out);
  }
  // Writes one version as the differential target does, and records what a
  // read of it must give in models.
  void AddVersion(const Version& v, const wchar_t* name = L"version") {
    // Opened with no version chosen: the writer adds one and does not read an existing one.
    CHbxDiffImage writer(diffPath.c_str(), HBX_DIFF_VERSION_NONE, HBX_DIFF_OPEN_STORE_ONLY, 0, 0, 0);
    ASSERT_EQ(0u, writer.Initialize(nullptr));
    ASSERT_EQ(0u, writer.CreateVersion(name));
    PageBuffer buffer(HBX_FRAME_BUFFER_SIZE);
    // The seed depends on the number of finalized versions, 5 for the first and 82 for the second,
    // so runs repeat exactly while versions differ in content.
    std::mt19937 random(static_cast<uint32_t>(models.size() * 77 + 5));
    // A new version builds on the newest finalized one, or on the base when there is none. One
    // that was not finalized has no model and so leaves no trace here.
    std::vector<uint8_t> next = models.empty() ? model : models.back();
    for (const SourceExtent& e : v.extents) {
      BASIC_FRAME_HEADER frame{};
      // A frame belongs to one 1 MiB block, and Key is that block's start. A piece at 1 MiB + 120
      // KiB gets key 1 MiB and extent offset 120 KiB. A piece must not cross a block's end, as it
      // has a single key.
      frame.Key = e.offset / MiB * MiB;
      frame.Offset = e.offset;
      frame.Length = e.length;
      frame.Buffer = buffer.data;
      frame.ExtentCount = 1;
      // One extent with its bytes at the start of the buffer. Equal source and stored lengths mean
      // plain bytes; packing them is left to the store.
      frame.Extents[0] = {0, static_cast<DWORD>(e.offset - frame.Key), 0, e.length, e.length, 0};
      // Setting the lowest bit keeps each byte from being 0, so a written byte cannot pass for a
      // hole.
      for (uint32_t i = 0; i < e.length; ++i) buffer.data[i] = static_cast<uint8_t>(random() | 1);
      std::memcpy(next.data() + e.offset, buffer.data, e.length);
      ASSERT_EQ(0u, writer.WriteFrame(frame));
    }
    // Finalizing comes before Close; without it the version does not count for readers.
    if (v.finalize) { ASSERT_EQ(0u, writer.FinalizeLatestVersion()); }
    ASSERT_EQ(0u, writer.Close());
    // The index in models must equal the version index in the file, so a version that readers
    // ignore is not added.
    if (v.finalize) models.push_back(next);
  }
  const std::vector<uint8_t>& ModelOf(int version) const {
    return version == HBX_DIFF_VERSION_NEWEST ? models.back() : models[static_cast<size_t>(version)];
  }
  // Looks at the first 2 MiB. Pieces a test writes beyond that are not compared here.
  void ExpectReads(int version) {
    SCOPED_TRACE("version " + std::to_string(version));
    CHbxDiffImage reader(diffPath.c_str(), version, HBX_DIFF_OPEN_CHECK_ALL, 0, 1, 0);
    ASSERT_EQ(0u, reader.Initialize(nullptr));
    const std::vector<uint8_t>& expected = ModelOf(version);
    PageBuffer buffer(2 * MiB);
    DWORD done = 0;
    ASSERT_EQ(0u, reader.Read(0, buffer.data, 2 * MiB, &done));
    ASSERT_EQ(2 * MiB, done);
    // Compared byte by byte so that a failure names the first wrong position.
    for (size_t i = 0; i < 2 * MiB; ++i)
      if (buffer.data[i] != expected[i]) FAIL() << "Read differs at " << i;
    // An unaligned read in the middle of pieces.
    ASSERT_EQ(0u, reader.Read(4096 + 100, buffer.data + 3, 30000, &done));
    // 4196 is the file position 4096 + 100. The target starts 3 bytes into the buffer, so neither
    // side is aligned.
    EXPECT_EQ(0, std::memcmp(buffer.data + 3, expected.data() + 4196, 30000));
    // Frames: every byte they carry matches, every byte they leave out is a hole.
    for (uint64_t key = 0; key < 2 * MiB; key += MiB) {
      BASIC_FRAME_HEADER frame{};
      frame.Buffer = buffer.data;
      const DWORD rc = reader.ReadFrame(key, MiB, &frame);
      // Starts as zeros and takes the bytes the frame carries. What the frame leaves out stays 0
      // and so must be 0 in the model too.
      std::vector<uint8_t> seen(MiB, 0);
      if (rc == HBX_ERROR_NO_DATA) {
        // No data is a correct answer only if the model holds nothing but zeros in this block.
        EXPECT_EQ(std::vector<uint8_t>(expected.begin() + key, expected.begin() + key + MiB), seen);
        continue;
      }
      ASSERT_EQ(0u, rc);
      EXPECT_EQ(key, frame.Key);
      EXPECT_EQ(MiB, frame.Length);
      for (DWORD i = 0; i < frame.ExtentCount; ++i) {
        const BASIC_FRAME_EXTENT& e = frame.Extents[i];
        // Extents come back plain, with no flags and equal lengths, even when the chain stores
        // them compressed or encrypted.
        EXPECT_EQ(0u, e.Flags);
        EXPECT_EQ(e.SourceLength, e.StoredLength);
        // Offset is the place in the block and Position the place in the buffer. They differ as
        // soon as a hole lies before the extent.
        std::memcpy(seen.data() + e.Offset, buffer.data + e.Position, e.SourceLength);
      }
      for (size_t i = 0; i < MiB; ++i)
        if (seen[i] != expected[key + i]) FAIL() << "frame byte differs at " << key + i;
    }
    EXPECT_EQ(0u, reader.Close());
  }

  TempFolder folder;
  std::wstring basePath, diffPath;
  SparseSource base;
  std::vector<uint8_t> model;                 // the base's bytes
  std::vector<std::vector<uint8_t>> models;  // bytes of each finalized version
};

TEST_F(DiffImageTest, EachByteComesFromTheNewestVersionThatHoldsItElseTheBase) {
  ThreadContexts contexts(0, nullptr, kWorkBuffer);
  ASSERT_EQ(0u, contexts.result);
  // Base: data in [0, 64K) and [1M, 1M + 128K); everything else is a hole.
  MakeBase({{0, 64 * KiB}, {MiB, 128 * KiB}}, basePath);
  MakeChain();
  // Byte 9 KiB is written by all three versions, so each reads its own. Byte 205 KiB comes from v0
  // in version 0 and from v1 in versions 1 and 2. Byte 70 KiB comes from v0 throughout, and byte 2
  // KiB from the base.
  struct Case {
    const char* what;
    Version version;
  } cases[] = {
      {"v0: over base data, in a base hole, straddling the base's end",
       {{{4 * KiB, 8 * KiB}, {200 * KiB, 12 * KiB}, {60 * KiB, 16 * KiB}, {MiB + 120 * KiB, 16 * KiB}}}},
      {"v1: same range as v0, one starting inside an older one, one ending inside",
       {{{4 * KiB, 8 * KiB}, {204 * KiB, 4 * KiB}, {56 * KiB, 8 * KiB}, {MiB + 4 * KiB, 4 * KiB}}}},
      {"v2: a small piece inside v1's and one touching v0's end",
       {{{8 * KiB, 4 * KiB}, {212 * KiB, 4 * KiB}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    AddVersion(c.version);
  }
  // Read after all three are written, so the older versions must still give their own state and
  // not the newest one.
  for (int v : {0, 1, 2, HBX_DIFF_VERSION_NEWEST}) ExpectReads(v);
}

TEST_F(DiffImageTest, FramesJoinTouchingPiecesAndSplitAtHoles) {
  ThreadContexts contexts(0, nullptr, kWorkBuffer);
  MakeBase({{4 * KiB, 4 * KiB}, {16 * KiB, 4 * KiB}}, basePath);
  MakeChain();
  // [0,4K) from the version touches the base's [4K,8K); [12K,16K) is a hole
  // before the base's [16K,20K) and the version's [20K,24K).
  AddVersion({{{0, 4 * KiB}, {20 * KiB, 4 * KiB}}});
  CHbxDiffImage reader(diffPath.c_str(), 0, HBX_DIFF_OPEN_CHECK_ALL, 0, 1, 0);
  ASSERT_EQ(0u, reader.Initialize(nullptr));
  PageBuffer buffer(HBX_FRAME_BUFFER_SIZE);
  BASIC_FRAME_HEADER frame{};
  frame.Buffer = buffer.data;
  ASSERT_EQ(0u, reader.ReadFrame(0, MiB, &frame));
  // Four pieces become two runs, [0, 8K) and [16K, 24K), each half version and half base. A join
  // does not stop at the border between the two files.
  ASSERT_EQ(2u, frame.ExtentCount);
  EXPECT_EQ(0u, frame.Extents[0].Offset);
  EXPECT_EQ(8 * KiB, frame.Extents[0].SourceLength);
  EXPECT_EQ(16 * KiB, frame.Extents[1].Offset);
  EXPECT_EQ(8 * KiB, frame.Extents[1].SourceLength);
  // The second run's bytes follow the first's 8 KiB directly in the buffer; the hole from 8K to
  // 16K takes no room.
  EXPECT_EQ(8 * KiB, frame.Extents[1].Position);
  // A block nobody touched: no data from ReadFrame, zeros from Read.
  EXPECT_EQ(HBX_ERROR_NO_DATA, reader.ReadFrame(3 * MiB, MiB, &frame));
  DWORD done = 0;
  // Filled with another value first, so the zeros of a hole must have been written by Read.
  std::memset(buffer.data, 0xAA, 8192);
  ASSERT_EQ(0u, reader.Read(3 * MiB, buffer.data, 8192, &done));
  EXPECT_EQ(std::vector<uint8_t>(8192, 0), std::vector<uint8_t>(buffer.data, buffer.data + 8192));
  // The result holds three things: 1 for data, 0 for none, or an error code. 20 KiB lies in the
  // version's piece and 12 KiB in a hole of both files.
  EXPECT_EQ(1u, reader.HasData(20 * KiB, 4096));
  EXPECT_EQ(0u, reader.HasData(12 * KiB, 4096));
  // A base whose chunk cannot be read is no base without data: its error
  // comes back, and the block's reader meets it again.
  UINT64 metaBlock = 0;
  {
    CHbxImage probe(basePath.c_str(), 0, 1, 0);
    ASSERT_EQ(0u, probe.Initialize(nullptr));
    metaBlock = probe.GetImageHeader()->DataAreaOffset;  // the first chunk's meta block leads its data
  }
  // Each read of that block fails from here on. The probe's scope has ended, so its reads are over
  // before the fault is armed.
  ArmFaultOnPath(basePath, IoFault::FailAt(metaBlock, ERROR_IO_DEVICE).Reads().Always());
  CHbxDiffImage failing(diffPath.c_str(), 0, HBX_DIFF_OPEN_CHECK_ALL, 0, 1, 0);
  // Opening still works with the fault armed; it is met once the chunk is looked up.
  ASSERT_EQ(0u, failing.Initialize(nullptr));
  EXPECT_EQ(ERROR_IO_DEVICE, failing.HasData(12 * KiB, 4096));
  // Faults are armed by path and not by reader, so they are cleared before anything else uses the
  // image.
  ClearFaults();
}

TEST_F(DiffImageTest, FramesNeverCarryMoreThan128Extents) {
  ThreadContexts contexts(0, nullptr, kWorkBuffer);
  MakeBase({{0, 4 * KiB}}, basePath);
  MakeChain();
  // 200 pieces with holes between them: one block, more runs than a frame holds.
  Version v;
  // Piece i covers 2 KiB from i * 5 KiB, with 3 KiB of hole behind it. The last one ends at 1002
  // KiB, inside the first block.
  for (uint64_t i = 1; i <= 200; ++i) v.extents.push_back({i * 5 * KiB, 2 * KiB});
  AddVersion(v);
  CHbxDiffImage reader(diffPath.c_str(), 0, HBX_DIFF_OPEN_CHECK_ALL, 0, 1, 0);
  ASSERT_EQ(0u, reader.Initialize(nullptr));
  PageBuffer buffer(HBX_FRAME_BUFFER_SIZE);
  uint64_t at = 0;
  std::vector<uint8_t> seen(MiB, 0);
  int frames = 0;
  while (at < MiB) {
    BASIC_FRAME_HEADER frame{};
    frame.Buffer = buffer.data;
    // Asks for the rest of the block each time; the frame's Length then tells how much of it was
    // covered.
    const DWORD rc = reader.ReadFrame(at, static_cast<DWORD>(MiB - at), &frame);
    if (rc == HBX_ERROR_NO_DATA) break;
    ASSERT_EQ(0u, rc);
    ASSERT_LE(frame.ExtentCount, BASIC_FRAME_MAX_EXTENTS);
    // A frame of length 0 would keep the loop at the same place for good.
    ASSERT_GT(frame.Length, 0u);
    // Offset counts from the start of the block in the second frame too, not from the position
    // asked for.
    for (DWORD i = 0; i < frame.ExtentCount; ++i)
      std::memcpy(seen.data() + frame.Extents[i].Offset, buffer.data + frame.Extents[i].Position,
                  frame.Extents[i].SourceLength);
    at += frame.Length;
    ++frames;
  }
  // The base's run and the 200 pieces make 201 runs: 128 in the first frame and 73 in the second.
  EXPECT_EQ(2, frames);
  EXPECT_EQ(std::vector<uint8_t>(models[0].begin(), models[0].begin() + MiB), seen);
}

TEST_F(DiffImageTest, VersionIndexNoneRefusesReads) {
  ThreadContexts contexts(0, nullptr, kWorkBuffer);
  MakeBase({{0, 64 * KiB}}, basePath);
  MakeChain();
  AddVersion({{{128 * KiB, 4 * KiB}}});
  // The open itself succeeds with no version chosen; the refusal comes with the first read.
  CHbxDiffImage reader(diffPath.c_str(), HBX_DIFF_VERSION_NONE, HBX_DIFF_OPEN_CHECK_ALL, 0, 1, 0);
  ASSERT_EQ(0u, reader.Initialize(nullptr));
  PageBuffer buffer(HBX_FRAME_BUFFER_SIZE);
  BASIC_FRAME_HEADER frame{};
  frame.Buffer = buffer.data;
  DWORD done = 0;
  EXPECT_EQ(713u, reader.Read(0, buffer.data, 4096, &done));
  EXPECT_EQ(713u, reader.ReadFrame(0, MiB, &frame));
  // The base has no data at 128 KiB, so the versions would have to answer, and without a chosen
  // one they give 713.
  EXPECT_EQ(713u, reader.HasData(128 * KiB, 4096));
  EXPECT_EQ(1u, reader.HasData(0, 4096));  // the base answers first
}

TEST_F(DiffImageTest, UnfinalizedNewestIsIgnoredAndReplacedButAMiddleOneFailsTheOpen) {
  ThreadContexts contexts(0, nullptr, kWorkBuffer);
  MakeBase({{0, 64 * KiB}}, basePath);
  MakeChain();
  AddVersion({{{0, 4 * KiB}}}, L"first");
  AddVersion({{{4 * KiB, 4 * KiB}}, false}, L"broken");
  {
    CHbxDiffImage reader(diffPath.c_str(), HBX_DIFF_VERSION_NEWEST, HBX_DIFF_OPEN_CHECK_ALL, 0, 1, 0);
    ASSERT_EQ(0u, reader.Initialize(nullptr));
    // Two versions are in the file, but the unfinished newest is not opened and does not fail the
    // open.
    EXPECT_EQ(1u, reader.OpenedVersionCount());
  }
  // The newest version here means "first", the last one with a model.
  ExpectReads(HBX_DIFF_VERSION_NEWEST);
  AddVersion({{{8 * KiB, 4 * KiB}}}, L"second");  // deletes "broken" first
  {
    CHbxDiffImage reader(diffPath.c_str(), HBX_DIFF_VERSION_NEWEST, HBX_DIFF_OPEN_CHECK_ALL, 0, 1, 0);
    ASSERT_EQ(0u, reader.Initialize(nullptr));
    std::vector<HBX_VERSION_RECORD> list;
    reader.GetVersionList(&list);
    ASSERT_EQ(2u, list.size());
    EXPECT_EQ(std::wstring(L"first"), list[0].Name);
    EXPECT_EQ(std::wstring(L"second"), list[1].Name);
  }
  ExpectReads(1);
  // An unfinalized version below a finalized one: the chain cannot be trusted.
  AddVersion({{{12 * KiB, 4 * KiB}}, false}, L"middle");
  {
    DaDevice device;
    // Goes to the store directly, because CreateVersion would delete the unfinished version first
    // and this layout could not come about.
    ASSERT_EQ(0u, FileStoreOpen(&device, diffPath.c_str()));
    DaStore store;
    ASSERT_EQ(0u, DiffAreaOpen(&store, &device, DA_OPEN_WRITABLE | DA_OPEN_SAVE_META));
    DaStream* stream = nullptr;
    ASSERT_EQ(0u, DiffAreaCreateStream(&store, L"above", &stream));
    ASSERT_EQ(0u, DiffAreaUpdateAttr(stream));
    // Closed from the inside out: the stream belongs to the store and the store works on the
    // device.
    DiffAreaCloseStream(stream);
    DiffAreaClose(&store);
    DaDeviceClose(&device);
  }
  CHbxDiffImage reader(diffPath.c_str(), HBX_DIFF_VERSION_NEWEST, HBX_DIFF_OPEN_CHECK_ALL, 0, 1, 0);
  EXPECT_EQ(HBX_ERROR_INVALID_FORMAT, reader.Initialize(nullptr));
}

TEST_F(DiffImageTest, VersionListOfAChainWithThreeFinalizedAndAnUnfinalizedFourth) {
  ThreadContexts contexts(0, nullptr, kWorkBuffer);
  MakeBase({{0, 64 * KiB}}, basePath);
  MakeChain();
  AddVersion({{{0, 4 * KiB}}}, L"one");
  AddVersion({{{4 * KiB, 8 * KiB}}}, L"two");
  AddVersion({{{MiB, 12 * KiB}}}, L"three");
  AddVersion({{{2 * MiB, 4 * KiB}}, false}, L"four");
  ImageBackupInfo info;
  ASSERT_EQ(0u, HbxDiffImageGetVersionInfo(diffPath.c_str(), &info));
  // The base comes first, then the three finalized versions. The unfinished fourth is left out.
  ASSERT_EQ(4u, info.Versions.size());
  EXPECT_EQ(0u, info.Versions[0].Kind);
  const wchar_t* names[] = {L"one", L"two", L"three"};
  const uint64_t bytes[] = {4 * KiB, 8 * KiB, 12 * KiB};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(1u, info.Versions[i + 1].Kind);
    EXPECT_EQ(std::wstring(names[i]), info.Versions[i + 1].Name);
    // Each version reports the bytes it holds itself, not a running total.
    EXPECT_EQ(bytes[i], info.Versions[i + 1].DataBytes);
    EXPECT_LE(info.Versions[i].CreationTime, info.Versions[i + 1].CreationTime);
  }
  EXPECT_EQ(kDiskSize, info.SourceSize);
  EXPECT_EQ(std::wstring(L"TEST-DISK-0001"), info.DiskId);

  CHbxDiffImage reader(diffPath.c_str(), 1, HBX_DIFF_OPEN_CHECK_ALL, 0, 1, 0);
  ASSERT_EQ(0u, reader.Initialize(nullptr));
  UINT64 total = 0, baseBytes = 0;
  ASSERT_TRUE(reader.GetBase()->GetDataBytes(0x8000FFFF, &baseBytes));
  ASSERT_TRUE(reader.GetDataBytes(0x8000FFFF, &total));
  // These 12 KiB are the 4 of "one" and the 8 of "two". "three" holds 12 KiB as well, but it lies
  // above the opened version and is not counted.
  EXPECT_EQ(baseBytes + 12 * KiB, total);
  EXPECT_FALSE(reader.GetVersionDataBytes(3, 0x8000FFFF, &total));

  // A missing base: the base's open error.
  reader.Close();
  std::filesystem::remove(std::filesystem::path(WideToUtf8(basePath)));
  ImageBackupInfo none;
  EXPECT_EQ(2u, HbxDiffImageGetVersionInfo(diffPath.c_str(), &none));
}

TEST_F(DiffImageTest, CreationBesideTheBase) {
  ThreadContexts contexts(0, nullptr, kWorkBuffer);
  MakeBase({{0, 64 * KiB}}, basePath);
  {
    const std::wstring bare = folder.File(L"bare.hdi");
    ASSERT_EQ(0u, CreateDiffImageFile(bare.c_str(), basePath.c_str()));
    EXPECT_EQ(0x40000u, ReadHostFile(WideToUtf8(bare)).size());
    // A second creation must not replace an existing chain; the same holds for the call that
    // derives the name.
    EXPECT_EQ(ERROR_FILE_EXISTS, CreateDiffImageFile(bare.c_str(), basePath.c_str()));
  }
  MakeChain();
  const std::vector<uint8_t> before = ReadHostFile(WideToUtf8(diffPath));
  std::wstring out;
  EXPECT_EQ(ERROR_FILE_EXISTS, HbxCreateDiffImage(basePath.c_str(), &out, 0, 0, nullptr));
  // Comparing the contents shows that the refused call did not even touch the file.
  EXPECT_EQ(before, ReadHostFile(WideToUtf8(diffPath)));

  // The chain must have the codec and key of its base, so either one differing is refused. The
  // long name is 1 + 255 + 4 = 260 characters.
  struct Case {
    const char* what;
    std::wstring base;
    DWORD compression, algorithm;
    const char* key;
    DWORD expected;
  } cases[] = {
      {"not a full image", folder.File(L"disk.img"), 0, 0, nullptr, ERROR_INVALID_PARAMETER},
      // Taken whole, never cut to another file's name: there is none of this one.
      {"260 characters", L"/" + std::wstring(255, L'a') + L".hpi", 0, 0, nullptr, ERROR_FILE_NOT_FOUND},
      {"missing base", folder.File(L"none.hpi"), 0, 0, nullptr, ERROR_FILE_NOT_FOUND},
      {"codec other than the base's", basePath, 2, 0, nullptr, ERROR_INVALID_PARAMETER},
      {"a key the base does not have", basePath, 0, 1, "key", ERROR_INVALID_PARAMETER},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Starts with text in it, so an empty result proves that a failed call clears the name instead
    // of leaving an old one.
    out = L"x";
    const DWORD rc = HbxCreateDiffImage(c.base.c_str(), &out, c.compression, c.algorithm, c.key);
    // For a base that is not there, any error will do; the other cases must give their exact code.
    if (c.expected == ERROR_FILE_NOT_FOUND)
      EXPECT_NE(0u, rc);
    else
      EXPECT_EQ(c.expected, rc);
    EXPECT_TRUE(out.empty());
  }
}

TEST_F(DiffImageTest, HeadIsRecoveredFromTheTailAfterSeveralCloses) {
  ThreadContexts contexts(0, nullptr, kWorkBuffer);
  MakeBase({{0, 64 * KiB}}, basePath);
  MakeChain();
  const std::string narrow = WideToUtf8(diffPath);
  size_t size = ReadHostFile(narrow).size();
  for (int i = 0; i < 3; ++i) {
    // The pieces start at 0, 8 and 16 KiB and hold 4 KiB each.
    AddVersion({{{static_cast<uint64_t>(i) * 8 * KiB, 4 * KiB}}});
    const size_t now = ReadHostFile(narrow).size();
    // The growth is at least the 64 KiB copy of the head that closing leaves at the end of the
    // file.
    EXPECT_GE(now, size + 64 * KiB);
    size = now;
  }
  std::vector<uint8_t> bytes = ReadHostFile(narrow);
  // The last 64 KiB repeat the head.
  EXPECT_EQ(0, std::memcmp(bytes.data(), bytes.data() + bytes.size() - 64 * KiB, 64 * KiB));
  // The copy at the end stays whole, so the open has to find that one and use it.
  std::memset(bytes.data() + 100, 0x5A, 3000);  // head header damaged
  WriteHostFile(narrow, bytes);
  ExpectReads(2);
}

// Rewrites the ".hdi" head so that its locator holds these values.
void RewriteLocator(const std::string& path, const std::wstring& id, const std::wstring& name) {
  std::vector<uint8_t> bytes = ReadHostFile(path);
  PageBuffer region(HBX_HEAD_REGION_SIZE);
  std::memcpy(region.data, bytes.data(), HBX_HEAD_REGION_SIZE);
  auto* table = reinterpret_cast<HBX_META_TABLE*>(region.data + HBX_META_TABLE_OFFSET);
  // The item keeps only the room it used: give it room for longer names.
  const DWORD size = 2048;
  // The larger size is set before the lookup below, which must then report exactly this room for
  // the list.
  for (DWORD i = 0; i < table->Count; ++i)
    if (MetaItemNameIs(table->Items[i], kItemParentLocator)) table->Items[i].Size = size;
  DWORD found = 0;
  BYTE* list = const_cast<BYTE*>(FindMetaItem(table, kItemParentLocator, &found));
  ASSERT_NE(nullptr, list);
  ASSERT_EQ(size, found);
  // The old list is dropped and a new one started with room for the two properties.
  ASSERT_TRUE(PropertyListInit(list, size, 2));
  ASSERT_TRUE(PropertyListAdd(list, size, L"ImageId", id.c_str()));
  ASSERT_TRUE(PropertyListAdd(list, size, L"RelativePath", name.c_str()));
  // Both checksums are made again after the edits. With stale ones the head would count as
  // damaged, and the test would not reach the check of the locator's values.
  table->Crc = MetaTableCrc(table);
  auto* header = reinterpret_cast<HBX_IMAGE_HEADER*>(region.data);
  header->Crc = HeaderCrc(header);
  // The head alone is put back; the rest of the file stays as it was.
  std::memcpy(bytes.data(), region.data, HBX_HEAD_REGION_SIZE);
  WriteHostFile(path, bytes);
}

TEST_F(DiffImageTest, ChainRefusesABaseThatIsNotItsOwnAndNamesOutsideItsFolder) {
  ThreadContexts contexts(0, nullptr, kWorkBuffer);
  MakeBase({{0, 64 * KiB}}, basePath);
  MakeChain();
  AddVersion({{{0, 4 * KiB}}});
  const std::string narrow = WideToUtf8(diffPath);
  // Each case starts from these bytes, so one case's locator does not carry over into the next.
  const std::vector<uint8_t> original = ReadHostFile(narrow);
  PageBuffer region(HBX_HEAD_REGION_SIZE);
  ASSERT_EQ(0u, ReadImageHeaderSection(basePath.c_str(), region.data));
  // The locator keeps the id as text in braces. It is read from the base so that the name is what
  // differs in most cases.
  const std::wstring id = L"{" + GuidToString(reinterpret_cast<HBX_IMAGE_HEADER*>(region.data)->ImageId) + L"}";
  // The exported lookup finds the same base as the open, or none; only a
  // missing file keeps its own code there.
  struct Case {
    const char* what;
    std::wstring id, name;
    DWORD expected, lookup;
  } cases[] = {
      {"the base itself", id, L"disk.hpi", 0, 0},
      {"parent folder", id, L"../disk.hpi", HBX_ERROR_BASE_MISMATCH, HBX_ERROR_BASE_MISMATCH},
      {"back slash", id, L"..\\disk.hpi", HBX_ERROR_BASE_MISMATCH, HBX_ERROR_BASE_MISMATCH},
      {"absolute", id, L"/tmp/disk.hpi", HBX_ERROR_BASE_MISMATCH, HBX_ERROR_BASE_MISMATCH},
      {"drive relative", id, L"C:disk.hpi", HBX_ERROR_BASE_MISMATCH, HBX_ERROR_BASE_MISMATCH},
      {"dot dot", id, L"..", HBX_ERROR_BASE_MISMATCH, HBX_ERROR_BASE_MISMATCH},
      {"not a full image", id, L"disk.hdi", HBX_ERROR_INVALID_FORMAT, HBX_ERROR_INVALID_FORMAT},
      {"bad id", L"{not-a-guid}", L"disk.hpi", HBX_ERROR_INVALID_FORMAT, HBX_ERROR_INVALID_FORMAT},
      {"another image's id", L"{00112233-4455-6677-8899-aabbccddeeff}", L"disk.hpi", HBX_ERROR_BASE_MISMATCH,
       HBX_ERROR_BASE_MISMATCH},
      {"missing base", id, L"gone.hpi", HBX_ERROR_BASE_MISMATCH, ERROR_FILE_NOT_FOUND},
  };
  auto lookup = [&](DWORD* rc) {
    // Filled beforehand so that a failed lookup has to clear it.
    std::wstring found = L"stale";
    *rc = HbxGetDiffImageBasePath(diffPath.c_str(), &found);
    return found;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WriteHostFile(narrow, original);
    RewriteLocator(narrow, c.id, c.name);
    CHbxDiffImage reader(diffPath.c_str(), 0, HBX_DIFF_OPEN_CHECK_ALL, 0, 1, 0);
    EXPECT_EQ(c.expected, reader.Initialize(nullptr));
    DWORD rc = 0;
    const std::wstring found = lookup(&rc);
    EXPECT_EQ(c.lookup, rc);
    // The base's path on success and an empty string on failure, never a path that was found but
    // refused.
    EXPECT_EQ(rc == 0 ? basePath : L"", found);
  }
  // The same file name, but another full image: not the chain's base, for
  // the open, the lookup and the queries that go through it.
  WriteHostFile(narrow, original);
  std::filesystem::remove(std::filesystem::path(WideToUtf8(basePath)));
  // The same name and extents, but a newly created image with an id of its own. The name alone
  // must not be enough to accept it.
  MakeBase({{0, 64 * KiB}}, basePath, 9);
  CHbxDiffImage reader(diffPath.c_str(), 0, HBX_DIFF_OPEN_CHECK_ALL, 0, 1, 0);
  EXPECT_EQ(HBX_ERROR_BASE_MISMATCH, reader.Initialize(nullptr));
  DWORD rc = 0;
  EXPECT_EQ(L"", lookup(&rc));
  EXPECT_EQ(HBX_ERROR_BASE_MISMATCH, rc);
  ImageBackupInfo info;
  EXPECT_EQ(HBX_ERROR_BASE_MISMATCH, HbxDiffImageGetVersionInfo(diffPath.c_str(), &info));
  // A failed query hands back no partial list.
  EXPECT_TRUE(info.Versions.empty());
  // A full image is no differential one.
  std::wstring none;
  // The lookup wants a differential image and refuses a full one by its format.
  EXPECT_EQ(HBX_ERROR_INVALID_FORMAT, HbxGetDiffImageBasePath(basePath.c_str(), &none));
}

TEST_F(DiffImageTest, EncryptedCompressedChainReadsBack) {
  const char* key = "chain key";
  // The codec and key here, in the base's parameters and in the chain's creation are the same. The
  // thread packs and unpacks the data, so another codec or key here could not read the files.
  ThreadContexts contexts(2, key, kWorkBuffer);
  ASSERT_EQ(0u, contexts.result);
  // Written out by hand, since MakeBase creates an image without codec and key.
  base.size = kDiskSize;
  base.extents = {{0, 128 * KiB}};
  base.Fill(5);
  model = base.Expected();
  const HBX_IMAGE_CREATE_PARAMS params = DiskParams(kDiskSize, 2, key);
  {
    CHbxImage writer(basePath.c_str(), 0, 0, 0);
    ASSERT_EQ(0u, writer.Initialize(&params));
    ASSERT_EQ(0u, WriteSource(writer, base));
  }
  std::wstring out;
  ASSERT_EQ(0u, HbxCreateDiffImage(basePath.c_str(), &out, 2, 1, key));
  // The first piece covers the upper half of the base's data and the second lies in a hole, so
  // reads mix both files.
  AddVersion({{{64 * KiB, 64 * KiB}, {MiB, 16 * KiB}}});
  CHbxDiffImage reader(diffPath.c_str(), 0, HBX_DIFF_OPEN_CHECK_ALL, 0, 1, 0);
  ASSERT_EQ(0u, reader.Initialize(nullptr));
  EXPECT_EQ(2u, reader.GetCompressionType());
  EXPECT_TRUE(reader.CheckEncryptKey(key));
  EXPECT_FALSE(reader.CheckEncryptKey("other"));
  reader.Close();
  // The same comparison as for plain chains: codec and cipher must not show in what a reader gets.
  ExpectReads(0);
}

// A crash after any write of a new version: every write from the n-th on is
// lost. The chain then opens with its finalized versions intact, or fails
// cleanly; it never shows a version that was not finalized.
TEST_F(DiffImageTest, CrashAfterAnyWriteLeavesAConsistentChain) {
  ThreadContexts contexts(0, nullptr, kWorkBuffer);
  MakeBase({{0, 64 * KiB}}, basePath);
  MakeChain();
  AddVersion({{{0, 8 * KiB}, {MiB, 4 * KiB}}}, L"kept");
  const std::string narrow = WideToUtf8(diffPath);
  const std::vector<uint8_t> before = ReadHostFile(narrow);
  const Version next{{{4 * KiB, 8 * KiB}, {200 * KiB, 12 * KiB}, {2 * MiB, 4 * KiB}}};
  AddVersion(next, L"new");  // the model of the version the crash may lose
  // One complete run gives the bytes to expect if the version survives. Its model is then taken
  // off again, and the loop puts the file back to the state before it.
  const std::vector<uint8_t> newModel = models.back();
  models.pop_back();
  bool completed = false;
  int opened = 0, refused = 0;
  // n is the first write that fails: with n = 1 none gets through, with n = 5 four do. The loop
  // ends with the first run in which no fault was met.
  for (ULONGLONG n = 1; !completed && n < 400; ++n) {
    SCOPED_TRACE("writes kept: " + std::to_string(n - 1));
    WriteHostFile(narrow, before);
    // A fault covers a single write, so 400 are armed, from n to n + 399. Together they stand for
    // a disk that takes nothing more after the crash.
    for (ULONGLONG k = n; k < n + 400; ++k)
      ArmFaultOnPath(diffPath, IoFault::FailNth(k, ERROR_WRITE_FAULT).Writes());
    DWORD rc = 0;
    {
      CHbxDiffImage writer(diffPath.c_str(), HBX_DIFF_VERSION_NONE, HBX_DIFF_OPEN_STORE_ONLY, 0, 0, 0);
      rc = writer.Initialize(nullptr);
      if (rc == 0) rc = writer.CreateVersion(L"new");
      PageBuffer buffer(HBX_FRAME_BUFFER_SIZE);
      for (const SourceExtent& e : next.extents) {
        if (rc != 0) break;
        BASIC_FRAME_HEADER frame{};
        frame.Key = e.offset / MiB * MiB;
        frame.Buffer = buffer.data;
        frame.ExtentCount = 1;
        frame.Extents[0] = {0, static_cast<DWORD>(e.offset - frame.Key), 0, e.length, e.length, 0};
        // Taken from the model, so that the version rebuilt here has the bytes of the complete
        // run.
        std::memcpy(buffer.data, newModel.data() + e.offset, e.length);
        rc = writer.WriteFrame(frame);
      }
      if (rc == 0) rc = writer.FinalizeLatestVersion();
      // Close runs even after an error, and its result counts only if nothing failed before it.
      const DWORD closed = writer.Close();
      if (rc == 0) rc = closed;
    }
    // The check below is about what is on disk, so the reader must not meet the faults meant for
    // the writer.
    ClearFaults();
    completed = rc == 0;
    CHbxDiffImage reader(diffPath.c_str(), HBX_DIFF_VERSION_NEWEST, HBX_DIFF_OPEN_CHECK_ALL, 0, 1, 0);
    const DWORD open = reader.Initialize(nullptr);
    // Refusing to open is an allowed outcome and is counted. Opening with wrong contents is not.
    if (open != 0) {
      ++refused;
      continue;
    }
    ++opened;
    const DWORD count = reader.OpenedVersionCount();
    ASSERT_TRUE(count == 1 || count == 2) << count;
    if (completed) { ASSERT_EQ(2u, count); }
    // Two versions may be there although the writer reported an error, if the finalizing write got
    // through and a later one failed. The new version must then be complete.
    const std::vector<uint8_t>& expected = count == 1 ? models[0] : newModel;
    // 3 MiB, because the new version's last piece lies at 2 MiB.
    PageBuffer buffer(3 * MiB);
    DWORD done = 0;
    ASSERT_EQ(0u, reader.Read(0, buffer.data, 3 * MiB, &done));
    ASSERT_EQ(0, std::memcmp(buffer.data, expected.data(), 3 * MiB));
  }
  // Without this, a loop that stopped at its limit of 400 would look like a success.
  EXPECT_TRUE(completed);
  EXPECT_GT(opened, 0);
  RecordProperty("opened", opened);
  RecordProperty("refused", refused);
}

TEST_F(DiffImageTest, BackupFactsComeFromTheBaseAndUnsupportedOperationsChangeNothing) {
  ThreadContexts contexts(0, nullptr, kWorkBuffer);
  MakeBase({{0, 64 * KiB}}, basePath);
  MakeChain();
  AddVersion({{{0, 4 * KiB}}});
  PageBuffer region(HBX_HEAD_REGION_SIZE);
  HBX_BACKUP_INFO info{};
  ASSERT_EQ(0u, HbxDiffImageGetBackupInfo(diffPath.c_str(), &info, region.data));
  EXPECT_EQ(kDiskSize, info.SourceSize);
  EXPECT_EQ(0x80000001u, info.PartitionSet);
  EXPECT_EQ(std::wstring(L"TEST-DISK-0001"), info.DiskId);
  ASSERT_NE(nullptr, info.Layout);
  // The layout belongs to the caller after the call, so each successful query here is followed by
  // its own free.
  FreeDriveLayout(info.Layout);

  const std::vector<uint8_t> unchanged = ReadHostFile(WideToUtf8(diffPath));
  CHbxDiffImage reader(diffPath.c_str(), 0, HBX_DIFF_OPEN_CHECK_ALL, 0, 1, 0);
  // Before Initialize there is no base: the interface's answers without one.
  HBX_SYSTEM_INFO system{};
  // Both start at 1, so the sum of 0 below shows that the failing call reset them.
  UINT64 offset = 1, length = 1;
  EXPECT_EQ(ERROR_INVALID_PARAMETER, reader.GetSystemInfo(&system));
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, reader.GetPartitionExtent(1, &offset, &length));
  EXPECT_EQ(0u, offset + length);
  EXPECT_EQ(2u, reader.GetPartitionStyle());
  EXPECT_FALSE(reader.CheckEncryptKey("x"));
  ASSERT_EQ(0u, reader.Initialize(nullptr));
  // The same facts as from the path-based query above, now through an open reader.
  ASSERT_EQ(0u, reader.GetBackupInfo(&info));
  EXPECT_EQ(kDiskSize, info.SourceSize);
  FreeDriveLayout(info.Layout);
  EXPECT_EQ(0u, reader.GetPartitionExtent(1, &offset, &length));
  EXPECT_EQ(MiB, offset);
  EXPECT_TRUE(reader.IsDiskImage());
  EXPECT_EQ(MiB, reader.GetBlockSize());
  EXPECT_EQ(kDiskSize, reader.GetDiskSize());
  BASIC_FRAME_HEADER frame{};
  EXPECT_EQ(ERROR_NOT_SUPPORTED, reader.StartWrite());
  // This overload takes a pointer and is not supported at all. The one taking a reference, used
  // further down, gets as far as the store and is refused there as read-only.
  EXPECT_EQ(ERROR_NOT_SUPPORTED, reader.WriteFrame(&frame));
  EXPECT_EQ(ERROR_NOT_SUPPORTED, reader.ReadFrame(0, 4096, &frame, nullptr));
  EXPECT_EQ(0x7000000Fu, reader.AsyncIo(frame, nullptr));
  EXPECT_FALSE(reader.Delete());
  EXPECT_EQ(0x202000u, reader.GetFrameReadContextSize(true));
  EXPECT_EQ(0u, reader.GetFrameReadContextSize(false));
  // A reader's store is not writable.
  frame.ExtentCount = 0;
  EXPECT_EQ(DA_READ_ONLY, reader.WriteFrame(frame));
  EXPECT_EQ(0u, reader.Close());
  EXPECT_EQ(unchanged, ReadHostFile(WideToUtf8(diffPath)));  // a reader leaves the file alone
}

TEST_F(DiffImageTest, DeletingTheNewestVersion) {
  ThreadContexts contexts(0, nullptr, kWorkBuffer);
  MakeBase({{0, 64 * KiB}}, basePath);
  MakeChain();
  {
    CHbxDiffImage writer(diffPath.c_str(), HBX_DIFF_VERSION_NONE, HBX_DIFF_OPEN_STORE_ONLY, 0, 0, 0);
    ASSERT_EQ(0u, writer.Initialize(nullptr));
    // An object is initialized once; a second call is refused and leaves the first open usable.
    EXPECT_EQ(ERROR_INVALID_PARAMETER, writer.Initialize(nullptr));
    // The chain is still empty, so there is nothing to delete.
    EXPECT_EQ(DA_NO_SUCH_STREAM, writer.DeleteLatestVersion());
  }
  AddVersion({{{0, 4 * KiB}}}, L"kept");
  AddVersion({{{4 * KiB, 4 * KiB}}}, L"failed backup");
  {
    // A failed backup deletes the version it was writing, open or not.
    CHbxDiffImage writer(diffPath.c_str(), HBX_DIFF_VERSION_NONE, HBX_DIFF_OPEN_STORE_ONLY, 0, 0, 0);
    ASSERT_EQ(0u, writer.Initialize(nullptr));
    ASSERT_EQ(0u, writer.CreateVersion(L"aborted"));
    // The first call removes "aborted", which is still open for writing, and the second removes
    // "failed backup" although it was finalized. Each call takes whatever is newest at that time.
    EXPECT_EQ(0u, writer.DeleteLatestVersion());
    EXPECT_EQ(0u, writer.DeleteLatestVersion());
    EXPECT_EQ(0u, writer.Close());
  }
  // Drops the model of "failed backup"; "aborted" was not written by AddVersion and never had one.
  models.pop_back();
  CHbxDiffImage reader(diffPath.c_str(), HBX_DIFF_VERSION_NEWEST, HBX_DIFF_OPEN_CHECK_ALL, 0, 1, 0);
  ASSERT_EQ(0u, reader.Initialize(nullptr));
  std::vector<HBX_VERSION_RECORD> list;
  reader.GetVersionList(&list);
  ASSERT_EQ(1u, list.size());
  EXPECT_EQ(std::wstring(L"kept"), list[0].Name);
  // The lowest bit of Flags is set on a finalized version.
  EXPECT_EQ(1u, list[0].Flags & 1);
  reader.Close();
  ExpectReads(0);
}

}  // namespace
