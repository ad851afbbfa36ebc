// Checking one version of a differential chain, chosen by index: each
// version's view (its own extents over the base) is read and decoded.
#include <gtest/gtest.h>

#include <cstring>

#include "engine/support/verify_images.h"
#include "support/test_support.h"
#include "engine/verify_image.h"
#include "image/codec_table.h"
#include "image/diff_chain.h"
#include "image/hbx_diff_image.h"
#include "platform/memory.h"

using namespace verifytest;

namespace {

using testsupport::TempFolder;

constexpr UINT64 MiB = 1ull << 20;

TEST(VerifyDiffTest, EachVersionIsCheckedByIndex) {
  TempFolder folder;
  ImageSpec spec;
  spec.size = 8 * MiB;
  spec.data = {{MiB, 0x10000}, {3 * MiB, 0x8000}};
  const std::wstring base = folder.File("disk.hpi");
  ASSERT_EQ(0u, WriteImage(base, spec));
  ASSERT_EQ(0u, ImageLibInit());
  std::wstring diff;
  ASSERT_EQ(0u, HbxCreateDiffImage(base.c_str(), &diff, 0, 0, nullptr));
  // Version 0 overwrites part of the base; version 1 adds a block of its own.
  ASSERT_EQ(0u, AddDiffVersion(diff, {{MiB + 0x4000, 0x4000}}));
  ASSERT_EQ(0u, AddDiffVersion(diff, {{6 * MiB, 0x20000}}));
  ImageLibUninit();

  RecordingDisplayer displayer;
  g_TaskDisplayer = &displayer;
  const struct {
    int version;
    UINT64 bytes;
  } cases[] = {{0, 0x18000}, {1, 0x18000 + 0x20000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    displayer.Reset();
    VerifyImageParams params;
    params.imagePath = diff;
    params.versionIndex = c.version;
    EXPECT_EQ(0u, VerifyImage(params));
    EXPECT_EQ(0u, displayer.finishResult);
    EXPECT_EQ(c.bytes, displayer.GetProcessedBytes());
  }
  // A version the chain does not have is refused, not read.
  displayer.Reset();
  VerifyImageParams missing;
  missing.imagePath = diff;
  missing.versionIndex = 5;
  EXPECT_NE(0u, VerifyImage(missing));
  EXPECT_EQ(1, displayer.finishCalls);
  g_TaskDisplayer = nullptr;
}

TEST(VerifyDiffTest, AChainWithoutVersionsSaysItStoresNoData) {
  TempFolder folder;
  ImageSpec spec;
  spec.size = 8 * MiB;
  spec.data = {{MiB, 0x10000}};
  const std::wstring base = folder.File("empty.hpi");
  ASSERT_EQ(0u, WriteImage(base, spec));
  ASSERT_EQ(0u, ImageLibInit());
  std::wstring diff;
  ASSERT_EQ(0u, HbxCreateDiffImage(base.c_str(), &diff, 0, 0, nullptr));
  ImageLibUninit();
  RecordingDisplayer displayer;
  g_TaskDisplayer = &displayer;
  VerifyImageParams params;
  params.imagePath = diff;
  EXPECT_EQ(0u, VerifyImage(params));  // the base alone is checked
  g_TaskDisplayer = nullptr;
  EXPECT_EQ(0u, displayer.GetTotalBytes());
  EXPECT_EQ(displayer.GetMessageText(), L"No data is stored in image " + std::wstring(diff));
}

}  // namespace
