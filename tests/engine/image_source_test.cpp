// The image source: which ranges a partition set selects in a stored layout,
// and reading them frame by frame from a written image.
#include <gtest/gtest.h>

#include "engine/image_source.h"
#include "engine/support/verify_images.h"
#include "support/test_support.h"
#include "image/codec_table.h"
#include "image/hbx_image.h"
#include "platform/memory.h"

using namespace verifytest;

namespace {

using testsupport::TempFolder;

// Sixty-four bits wide, so that products such as n * MiB and limits such as ~0ull - MiB do not
// wrap at 32 bits.
constexpr UINT64 MiB = 1ull << 20;

std::vector<IMAGE_SOURCE_EXTENT> Build(const std::vector<Partition>& parts, UINT64 size, DWORD set) {
  const std::vector<BYTE> layout = MakeLayout(parts);
  return BuildImageSourceExtents(layout.data(), size, set);
}

bool Same(const std::vector<IMAGE_SOURCE_EXTENT>& got, const std::vector<IMAGE_SOURCE_EXTENT>& want) {
  if (got.size() != want.size()) return false;
  for (size_t i = 0; i < got.size(); ++i)
    if (got[i].partitionNumber != want[i].partitionNumber || got[i].start != want[i].start ||
        got[i].length != want[i].length)
      return false;
  return true;
}

// For failure messages: start and length are in units of 4096 bytes, so {1, 5 MiB, 2 MiB} prints
// as {1,1280,512}.
std::string Show(const std::vector<IMAGE_SOURCE_EXTENT>& extents) {
  std::string out;
  for (const auto& e : extents)
    out += "{" + std::to_string(e.partitionNumber) + "," + std::to_string(e.start / 4096) + "," +
           std::to_string(e.length / 4096) + "} ";
  return out;
}

TEST(ImageSourceExtents, PartitionSetsSelectRangesInLayoutOrder) {
  // Partition 2 lies before partition 1 on the disk; 0 is an extended container.
  const std::vector<Partition> parts = {{2, 1 * MiB, 2 * MiB}, {0, 4 * MiB, 5 * MiB}, {1, 5 * MiB, 2 * MiB}};
  // Bit n-1 of the set selects partition n, the top bit the areas outside partitions. On the 10
  // MiB source the partitions take 1..3 and 5..7 MiB, which leaves 0..1, 3..5 and 7..10. The
  // container entry at 4..9 must not count as covered space, or the gap would shrink to 3..4 and
  // the tail to 9..10.
  struct Case {
    const char* name;
    DWORD set;
    std::vector<IMAGE_SOURCE_EXTENT> want;
  } cases[] = {
      {"one partition", 0x00000001, {{1, 5 * MiB, 2 * MiB}}},
      {"two, in layout order", 0x00000003, {{2, 1 * MiB, 2 * MiB}, {1, 5 * MiB, 2 * MiB}}},
      {"outside areas first: head, the gap with the boot records, the tail", 0x80000001,
       {{0, 0, 1 * MiB}, {0, 3 * MiB, 2 * MiB}, {0, 7 * MiB, 3 * MiB}, {1, 5 * MiB, 2 * MiB}}},
      {"everything", 0x8000FFFF,
       {{0, 0, 1 * MiB}, {0, 3 * MiB, 2 * MiB}, {0, 7 * MiB, 3 * MiB}, {2, 1 * MiB, 2 * MiB},
        {1, 5 * MiB, 2 * MiB}}},
      {"zero is everything", 0,
       {{0, 0, 1 * MiB}, {0, 3 * MiB, 2 * MiB}, {0, 7 * MiB, 3 * MiB}, {2, 1 * MiB, 2 * MiB},
        {1, 5 * MiB, 2 * MiB}}},
      {"partitions only", 0x0000FFFF, {{2, 1 * MiB, 2 * MiB}, {1, 5 * MiB, 2 * MiB}}},
  };
  for (const Case& c : cases) {
    const auto got = Build(parts, 10 * MiB, c.set);
    EXPECT_TRUE(Same(got, c.want)) << c.name << ": " << Show(got);
  }
}

TEST(ImageSourceExtents, MoreThanSixteenPartitionsAndHighNumbersAreAllListed) {
  std::vector<Partition> parts;
  // Partition n takes n..n+1 MiB, so number 40 ends at 41 MiB and the 42 MiB source keeps 1 MiB
  // free at both ends. The sixteen low bits of 0x8000FFFF must still bring in partitions 17 to 40.
  for (DWORD n = 1; n <= 40; ++n) parts.push_back({n, n * MiB, MiB});
  const auto all = Build(parts, 42 * MiB, 0x8000FFFF);
  ASSERT_EQ(42u, all.size()) << Show(all);  // the head, 40 partitions, the tail
  EXPECT_EQ(40u, all.back().partitionNumber);
  UINT64 covered = 0;
  for (const auto& e : all) covered += e.length;
  EXPECT_EQ(42 * MiB, covered);
}

TEST(ImageSourceExtents, RangesFromTheFileAreCutAtTheSourceSize) {
  // Partition 1 ends at 2^64 - 1, just short of wrapping, and is cut to 8 - 1 = 7 MiB. Partition 2
  // starts past the end and partition 3 is empty, so neither gives a range; with 1..8 MiB covered
  // there is no tail either.
  const std::vector<Partition> parts = {{1, 1 * MiB, ~0ull - MiB}, {2, 100 * MiB, MiB}, {3, 2 * MiB, 0}};
  const auto got = Build(parts, 8 * MiB, 0x8000FFFF);
  EXPECT_TRUE(Same(got, {{0, 0, 1 * MiB}, {1, 1 * MiB, 7 * MiB}})) << Show(got);
  EXPECT_TRUE(BuildImageSourceExtents(nullptr, 8 * MiB, 0x00000001).empty());
}

class ImageSourceRead : public ::testing::Test {
 protected:
  // The writer frees the process-wide slots when it is done: readers make
  // them again afterwards.
  void TearDown() override { ImageLibUninit(); }
  TempFolder folder;
};

TEST_F(ImageSourceRead, ReadsSelectedPartitionsInOrderAndSkipsEmptyBlocks) {
  ImageSpec spec;
  spec.size = 16 * MiB;
  spec.partitions = {{1, 2 * MiB, 4 * MiB}, {2, 8 * MiB, 4 * MiB}};
  // The first span lies outside both partitions. A frame's key is the start of its 1 MiB block, so
  // the data at 2 MiB + 8192 arrives under key 2 MiB.
  spec.data = {{0, 4096}, {2 * MiB + 8192, 0x4000}, {5 * MiB, 0x2000}, {9 * MiB, 0x3000}, {11 * MiB, 4096}};
  spec.compressionId = HBX_COMPRESS_LZ4;
  const std::wstring path = folder.File("source.hpi");
  ASSERT_EQ(0u, WriteImage(path, spec));
  // Has to come after WriteImage, which frees the slots the reader needs.
  ASSERT_EQ(0u, ImageLibInit());

  CImageStorageSource source(new CHbxImage(path.c_str(), 0, 1, 0), 0x00000003, 1, nullptr);
  ASSERT_EQ(0u, source.Init());
  ASSERT_EQ(0u, source.ThreadCtxInit());
  ASSERT_EQ(0u, source.ResetStream());
  BYTE* buffer = static_cast<BYTE*>(VirtualAlloc(nullptr, 0x101000, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
  std::vector<UINT64> keys;
  UINT64 bytes = 0;
  DWORD rc = 0;
  // Bounded so that a source that never reports its end fails the rc check below instead of
  // hanging; four frames and the end code need five turns.
  for (int guard = 0; guard < 64; ++guard) {
    BASIC_FRAME_HEADER frame{};
    frame.Buffer = buffer;
    DWORD count = 0;
    UINT64 key = 0;
    rc = source.ReadNextFrame(&frame, &count, &key);
    if (rc != 0) break;
    keys.push_back(key);
    bytes += count;
  }
  source.ThreadCtxUninit();
  VirtualFree(buffer, 0, MEM_RELEASE);
  EXPECT_EQ(0x70000008u, rc);
  // Partition 1 (2..6 MiB) completely before partition 2 (8..12 MiB); the
  // head data is outside the set, and blocks without data give no frame.
  EXPECT_EQ((std::vector<UINT64>{2 * MiB, 5 * MiB, 9 * MiB, 11 * MiB}), keys);
  EXPECT_EQ(0x3000u + 4096 + 0x4000 + 0x2000, bytes);
}

TEST_F(ImageSourceRead, FailedThreadContextIsReported) {
  // An image whose codec id has no table row cannot get a decompressor.
  ImageSpec spec;
  spec.size = 4 * MiB;
  spec.data = {{MiB, 4096}};
  const std::wstring path = folder.File("plain.hpi");
  ASSERT_EQ(0u, WriteImage(path, spec));
  ASSERT_EQ(0u, ImageLibInit());
  struct UnknownCodec : CImageStorageSource {
    using CImageStorageSource::CImageStorageSource;
    // Changes the codec at the source alone: the image file stays valid, so Init succeeds and the
    // failure is left to the thread context.
    DWORD GetCompressionType() override { return 77; }
  } source(new CHbxImage(path.c_str(), 0, 1, 0), 0x8000FFFF, 1, nullptr);
  ASSERT_EQ(0u, source.Init());
  EXPECT_NE(0u, source.ThreadCtxInit());
  source.ThreadCtxUninit();
}

}  // namespace
