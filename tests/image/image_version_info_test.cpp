// The version list query by path for full images.
#include "image/image_version_info.h"

#include <gtest/gtest.h>

#include <cstring>

#include "image/codec_table.h"
#include "image/hbx_image.h"
#include "image/support/image_fixture.h"
#include "support/temp_folder.h"

namespace {

using testsupport::TempFolder;

using namespace imagetest;

// A 4 MiB disk image holding one 4 KiB extent at 1 MiB.
void WriteOneExtentImage(const std::wstring& path, HBX_IMAGE_CREATE_PARAMS& params) {
  SparseSource source;
  source.size = 4 << 20;
  source.extents = {{1 << 20, 4096}};
  source.Fill(1);
  // The writer is a local, so it is destroyed when the helper returns, before any caller opens the
  // path for a query.
  CHbxImage writer(path.c_str(), 0, 0, 0);
  ASSERT_EQ(0u, writer.Initialize(&params));
  ASSERT_EQ(0u, WriteSource(writer, source));
}

TEST(ImageVersionInfo, FullImageGivesOneBaseEntryWithItsBackupTime) {
  ASSERT_EQ(0u, ImageLibInit());
  {
    // Contexts and folder live in this inner block so that both are gone before ImageLibUninit
    // runs.
    ThreadContexts contexts(0, nullptr);
    TempFolder folder;
    const std::wstring path = folder.File(L"v.hpi");
    HBX_IMAGE_CREATE_PARAMS params = DiskParams(4 << 20, 0, nullptr);
    params.backupTime = 0x01D9000000000000ull;
    // A fatal assertion inside the helper only leaves the helper. The wrapper ends the test too,
    // so no query runs on a half-written image.
    ASSERT_NO_FATAL_FAILURE(WriteOneExtentImage(path, params));
    ImageBackupInfo info;
    info.Versions.push_back({});  // emptied by the query
    ASSERT_EQ(0u, HbxImageGetVersionInfo(path.c_str(), &info));
    ASSERT_EQ(1u, info.Versions.size());
    EXPECT_EQ(params.backupTime, info.Versions[0].CreationTime);
    EXPECT_EQ(0u, info.Versions[0].Kind);
    // The count covers the one stored extent of 4096 bytes, not the 4 MiB size of the disk.
    EXPECT_EQ(4096u, info.Versions[0].DataBytes);
    EXPECT_TRUE(info.Versions[0].Name.empty());
    EXPECT_EQ(L"TEST-DISK-0001", info.DiskId);
    EXPECT_EQ(0x80000001u, info.PartitionSet);
    EXPECT_FALSE(info.Layout.Empty());
    EXPECT_TRUE(info.VolumeName.empty());

    // Neither v.img nor missing.hpi exists, yet only the second reports a missing file: the name
    // is judged before the disk is looked at.
    EXPECT_EQ(ERROR_INVALID_PARAMETER, HbxImageGetVersionInfo(L"a.hp", &info));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, HbxImageGetVersionInfo(folder.File(L"v.img").c_str(), &info));
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, HbxImageGetVersionInfo(folder.File(L"missing.hpi").c_str(), &info));
  }
  ImageLibUninit();
}

TEST(ImageVersionInfo, ALayoutOfAStyleNoDiskHasIsABadImage) {
  ASSERT_EQ(0u, ImageLibInit());
  {
    ThreadContexts contexts(0, nullptr);
    TempFolder folder;
    const std::wstring path = folder.File(L"odd.hpi");
    HBX_IMAGE_CREATE_PARAMS params = DiskParams(4 << 20, 0, nullptr);
    // The odd style goes into a local copy, leaving the fixture's layout as it was. The array must
    // outlive the write, because params only points to it.
    BYTE layout[48 + 144];
    std::memcpy(layout, params.driveLayout, sizeof layout);
    layout[0] = 3;  // neither MBR, GPT nor raw
    params.driveLayout = layout;
    ASSERT_NO_FATAL_FAILURE(WriteOneExtentImage(path, params));
    ImageBackupInfo info;
    // Writing such a layout succeeds. It is the query that refuses it, and the caller's Layout
    // must stay empty when it does.
    EXPECT_EQ(HBX_ERROR_INVALID_FORMAT, HbxImageGetVersionInfo(path.c_str(), &info));
    EXPECT_TRUE(info.Layout.Empty());
  }
  ImageLibUninit();
}

}  // namespace
