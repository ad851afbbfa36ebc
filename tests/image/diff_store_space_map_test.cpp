// Stores that allocate from a bitmap: the formatted layout, extents written
// and read back, space given back by a deleted stream and used again, and a
// full space map.
#include <gtest/gtest.h>

#include <cstring>

#include "image/codec_table.h"
#include "image/diff_store.h"
#include "platform/memory.h"

namespace {

// The memory starts as zeros, so the full-map test can write it without filling it first.
struct PageBuffer {
  explicit PageBuffer(size_t n) {
    data = static_cast<BYTE*>(VirtualAlloc(nullptr, n, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
  }
  ~PageBuffer() { VirtualFree(data, 0, MEM_RELEASE); }
  BYTE* data;
};

// The contexts are set up without codec or cipher, so an extent takes as many blocks as its plain
// length needs.
class DiffStoreSpaceMapTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_EQ(ImageLibInit(), 0u); }
  void SetUp() override {
    IMAGE_CTX_PARAMS p{};
    p.workBuffer1Size = 0x120000;
    p.workBuffer2Size = 0x120000;
    ASSERT_EQ(ImageCtxInit(&p), 0u);
  }
  void TearDown() override { ImageCtxUninit(); }
  // Has to run before anything else in a test: it sizes the RAM disk, attaches the device to it
  // and writes an empty store with a space map.
  void Format(size_t fileSize) {
    disk_.bytes.assign(fileSize, 0);
    RamStoreAttach(&device_, &disk_, true);
    ASSERT_EQ(DiffAreaFormatDevice(&device_, DA_FLAG_SPACE_MAP | DA_FLAG_CHECKSUM, 0, 0, nullptr), 0u);
  }
  // Locations count from the start of the store, not of the file. The pointer goes stale as soon
  // as disk_.bytes is resized.
  const BYTE* At(UINT64 location) const { return disk_.bytes.data() + DA_STORE_FILE_OFFSET + location; }
  DaRamDisk disk_;
  DaDevice device_;
};

TEST_F(DiffStoreSpaceMapTest, FormattedLayoutNamesEveryTreeAndMarksItsOwnBlocks) {
  Format(16 << 20);
  EXPECT_EQ(DaGet64(At(0) + dasuper::FLAGS), DA_FLAG_SPACE_MAP | DA_FLAG_CHECKSUM);
  // The root tree sits in the block after the super block. Its three items give the locations of
  // the other trees, which follow it one block apart.
  const BYTE* root = At(4096);
  ASSERT_EQ(DaTreeCount(root), 3u);
  const UINT64 expected[3][2] = {{DA_EXTENT_TREE_ID, 8192}, {DA_BITMAP_TREE_ID, 12288}, {DA_STREAM_TREE_ID, 16384}};
  for (DWORD i = 0; i < 3; ++i) {
    EXPECT_EQ(DaEntryKey(root, i).objectId, expected[i][0]);
    // Payload offsets count from the end of the tree header, so the header size is added.
    EXPECT_EQ(DaGet64(root + DA_TREE_HEADER + DaItemPayloadOffset(root, i)), expected[i][1]);
  }
  EXPECT_EQ(At(20480)[0] & 3, 1) << "chunk 0 has blocks in use";
  // Blocks 0 to 5 and the 16 blocks of the 64 KiB bitmap.
  const BYTE* bitmap = At(24576);
  EXPECT_EQ(bitmap[0], 0xFF);
  EXPECT_EQ(bitmap[1], 0xFF);
  // 22 used blocks are 8 + 8 + 6 bits, lowest bit first: two full bytes, then 0x3F.
  EXPECT_EQ(bitmap[2], 0x3F);
  EXPECT_EQ(bitmap[3], 0x00);
}

TEST_F(DiffStoreSpaceMapTest, DeletedStreamGivesItsSpaceBackToTheNextOne) {
  Format(16 << 20);
  DaStore store;
  ASSERT_EQ(DiffAreaOpen(&store, &device_, DA_OPEN_WRITABLE | DA_OPEN_SAVE_META), 0u);
  PageBuffer data(65536);
  DaStream* s = nullptr;
  ASSERT_EQ(DiffAreaCreateStream(&store, L"first", &s), 0u);
  // Saved now, because the stream is closed and deleted before the value is compared.
  const UINT64 firstRoot = s->rootLocation;
  EXPECT_EQ(firstRoot, 22u * 4096) << "the first free block after the bitmap";
  std::memset(data.data, 1, 65536);
  ASSERT_EQ(DiffAreaWrite(s, 0, data.data, 65536), 0u);
  ASSERT_EQ(DiffAreaUpdateAttr(s), 0u);
  ASSERT_EQ(DiffAreaCloseStream(s), 0u);
  // The stream is closed first, as an open one cannot be deleted.
  ASSERT_EQ(DiffAreaDeleteStream(&store, 0), 0u);
  ASSERT_EQ(DiffAreaCreateStream(&store, L"second", &s), 0u);
  EXPECT_EQ(s->rootLocation, firstRoot) << "freed blocks are found again, first fit";
  std::memset(data.data, 2, 65536);
  // Another offset and another fill value than the first stream had, so data left over from it
  // could not pass the comparison at the end.
  ASSERT_EQ(DiffAreaWrite(s, 4096, data.data, 65536), 0u);
  ASSERT_EQ(DiffAreaUpdateAttr(s), 0u);
  ASSERT_EQ(DiffAreaCloseStream(s), 0u);
  DiffAreaClose(&store);

  DaStore again;
  ASSERT_EQ(DiffAreaOpen(&again, &device_, DA_OPEN_WRITABLE), 0u);
  ASSERT_EQ(again.streamCount, 1u);
  ASSERT_EQ(DiffAreaOpenStream(&again, 0, &s), 0u);
  PageBuffer out(65536);
  DWORD done = 0;
  ASSERT_EQ(DiffAreaRead(s, 4096, out.data, 65536, &done), 0u);
  EXPECT_EQ(std::memcmp(out.data, data.data, 65536), 0);
  ASSERT_EQ(DiffAreaCloseStream(s), 0u);
  DiffAreaClose(&again);
}

// A store with a space map does not grow past its bitmap's free blocks: once they are used up, the
// write reports it.
TEST_F(DiffStoreSpaceMapTest, FullSpaceMapRefusesAllocationAfterOneRound) {
  Format(0x40000);  // 48 blocks, 22 of them the store's own
  DaStore store;
  ASSERT_EQ(DiffAreaOpen(&store, &device_, DA_OPEN_WRITABLE | DA_OPEN_SAVE_META), 0u);
  DaStream* s = nullptr;
  ASSERT_EQ(DiffAreaCreateStream(&store, L"full", &s), 0u);  // 1 root block
  PageBuffer data(4096);
  DWORD written = 0, rc = 0;
  // Writes one block per step until a write is refused. written counts the successes, and rc keeps
  // the code that ended the loop.
  for (UINT64 o = 0; (rc = DiffAreaWrite(s, o, data.data, 4096)) == 0; o += 4096) ++written;
  EXPECT_EQ(rc, DA_NO_SPACE);
  // 48 - 22 - 1 - 16 leaves 9 data blocks. The meta block is taken on behalf of the extents, so it
  // lowers what is left for data.
  EXPECT_EQ(written, 48u - 22u - 1u - 16u) << "the meta block takes 16 blocks";
  UINT64 location = 0;
  // Asking the allocator directly for the smallest amount shows that the map is really full, and
  // not just too split up for the write.
  EXPECT_EQ(AllocSpace(&store, 1, &location), DA_NO_SPACE);
  // The refused write leaves the stream in a state that still closes without error.
  ASSERT_EQ(DiffAreaCloseStream(s), 0u);
  DiffAreaClose(&store);
}

}  // namespace
