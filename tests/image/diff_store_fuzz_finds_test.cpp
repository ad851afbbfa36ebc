// Stores the fuzzers found mishandled, made by hand: a store whose blocks
// reach past the end of its file is refused when opened, so no new block is
// placed beyond the file's end (a crafted one once sent writes gigabytes out).
#include <gtest/gtest.h>

#include <vector>

#include "image/codec_table.h"
#include "image/diff_store.h"

namespace {

class StoreFuzzFinds : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_EQ(ImageLibInit(), 0u); }
  static void TearDownTestSuite() { ImageLibUninit(); }
  void SetUp() override {
    IMAGE_CTX_PARAMS p{};
    p.codecFlags = CODEC_FLAG_COMPRESS | CODEC_FLAG_DECOMPRESS;
    p.workBuffer1Size = p.workBuffer2Size = 0x120000;
    ASSERT_EQ(ImageCtxInit(&p), 0u);
  }
  void TearDown() override { ImageCtxUninit(); }

  DWORD Open(DaRamDisk& disk, UINT64 flags) {
    RamStoreAttach(&device, &disk, true);
    return DiffAreaOpen(&store, &device, flags);
  }

  DaDevice device{};
  DaStore store;
};

TEST_F(StoreFuzzFinds, BlocksPastTheFileEndAreRefused) {
  DaRamDisk disk;
  disk.bytes.assign(0x40000, 0);
  RamStoreAttach(&device, &disk, true);
  ASSERT_EQ(DiffAreaFormatDevice(&device, DA_FLAG_CHECKSUM, 0, 0, nullptr), 0u);
  ASSERT_EQ(Open(disk, DA_OPEN_WRITABLE | DA_OPEN_SAVE_META), 0u);
  DaStream* stream = nullptr;
  ASSERT_EQ(DiffAreaCreateStream(&store, L"v", &stream), 0u);
  const std::vector<BYTE> data(0x8000, 0x5A);
  ASSERT_EQ(DiffAreaWrite(stream, 0x10000, data.data(), static_cast<DWORD>(data.size())), 0u);
  ASSERT_EQ(DiffAreaCloseStream(stream), 0u);
  ASSERT_EQ(DiffAreaClose(&store), 0u);

  // The whole file opens; a file that ends after the super block, while the
  // trees still name blocks behind it, is damaged.
  DaStore intact;
  RamStoreAttach(&device, &disk, false);
  ASSERT_EQ(DiffAreaOpen(&intact, &device, 0), 0u);
  DiffAreaClose(&intact);
  DaStore cut;
  RamStoreAttach(&device, &disk, false);
  device.size = DA_STORE_FILE_OFFSET + DA_SUPER_SIZE;
  const DWORD rc = DiffAreaOpen(&cut, &device, 0);
  EXPECT_EQ(rc, DA_BAD_SUPER);
  if (rc == 0) DiffAreaClose(&cut);
}

}  // namespace
