// What verify says of an image whose head region or tables are damaged:
// one damaged copy of the head region is named in a warning and the check
// goes on; a stored layout or allocation table that a restore would refuse
// fails the check just as the restore fails.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "engine/create_image.h"
#include "engine/image_layout_check.h"
#include "engine/restore_image.h"
#include "engine/task_displayer.h"
#include "engine/verify_image.h"
#include "image/head_region.h"
#include "image/image_format.h"
#include "platform/strings.h"
#include "storage/crc32c.h"
#include "support/restore_machine.h"
#include "support/verify_images.h"

namespace {

using namespace restoretest;

class VerifyLayoutTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    machine = new RestoreMachine;
    made = machine->Make();
    if (made) image = Backup();
  }
  static void TearDownTestSuite() {
    delete machine;
    machine = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(made && !image.empty()) << machine->log; }
  void TearDown() override { g_TaskDisplayer = nullptr; }

  static std::string Backup() {
    CreateImageParams params;
    params.diskNumber = MBR_SOURCE;
    params.imagePath = machine->Wide("source.hpi");
    verifytest::RecordingDisplayer shown;
    g_TaskDisplayer = &shown;
    const DWORD rc = CreateDiskImage(params);
    g_TaskDisplayer = nullptr;
    return rc == 0 ? machine->Folder() + "/source.hpi" : std::string();
  }

  // A copy of the image with a change made to its bytes; the CRCs of the
  // head region and the allocation table are made whole again, and both
  // copies of the head region carry the change.
  static std::string Changed(const std::string& name, const std::function<void(std::vector<uint8_t>&)>& change) {
    std::vector<uint8_t> file = verifytest::ReadFileBytes(image);
    change(file);
    auto* h = reinterpret_cast<HBX_IMAGE_HEADER*>(file.data());
    auto* table = reinterpret_cast<HBX_META_TABLE*>(file.data() + HBX_META_TABLE_OFFSET);
    h->BatCrc = Crc32c(file.data() + HBX_BAT_OFFSET, h->BatSize);
    h->Crc = HeaderCrc(h);
    table->Crc = MetaTableCrc(table);
    std::memcpy(file.data() + file.size() - HBX_HEAD_REGION_SIZE, file.data(), HBX_HEAD_REGION_SIZE);
    const std::string path = machine->Folder() + "/" + name;
    verifytest::WriteFileBytes(path, file);
    return path;
  }

  // The stored drive layout's bytes inside the file (the item need not be
  // aligned for the record, so it is changed byte-wise).
  static BYTE* StoredLayout(std::vector<uint8_t>& file) {
    auto* table = reinterpret_cast<HBX_META_TABLE*>(file.data() + HBX_META_TABLE_OFFSET);
    DWORD size = 0;
    const BYTE* item = FindMetaItem(table, "DiskDriveLayout", &size);
    EXPECT_NE(item, nullptr);
    return const_cast<BYTE*>(item);
  }
  template <class T>
  static void Put(BYTE* at, T value) {
    std::memcpy(at, &value, sizeof value);
  }

  static DWORD Verify(const std::string& path, verifytest::RecordingDisplayer& shown) {
    VerifyImageParams params;
    params.imagePath = Utf8ToWide(path);
    g_TaskDisplayer = &shown;
    const DWORD rc = VerifyImage(params);
    g_TaskDisplayer = nullptr;
    return rc;
  }

  static DWORD Restore(const std::string& path) {
    machine->Blank(SPARE);
    DiskRestoreParams params;
    params.imagePath = Utf8ToWide(path);
    params.destinationDisk = SPARE;
    params.sourcePartitionSet = 0x8000FFFF;
    verifytest::RecordingDisplayer shown;
    g_TaskDisplayer = &shown;
    const DWORD rc = RestoreImageToDisk(params);
    g_TaskDisplayer = nullptr;
    return rc;
  }

  // Blank, as Restore leaves it before it starts.
  static bool SpareUntouched() {
    const std::vector<unsigned char> head = ReadDisk(*machine, SPARE, 0, 0x100000);
    return std::all_of(head.begin(), head.end(), [](unsigned char b) { return b == 0; });
  }

  static RestoreMachine* machine;
  static bool made;
  static std::string image;
};

RestoreMachine* VerifyLayoutTest::machine = nullptr;
bool VerifyLayoutTest::made = false;
std::string VerifyLayoutTest::image;

TEST_F(VerifyLayoutTest, WhatRestoreRefusesVerifyFails) {
  const struct {
    const char* name;
    std::function<void(std::vector<uint8_t>&)> change;
    DWORD expected;
    const wchar_t* message;
  } cases[] = {
      // The first entry's starting offset, far beyond the disk.
      {"start.hpi", [](std::vector<uint8_t>& f) { Put<INT64>(StoredLayout(f) + 48 + 8, INT64{1} << 62); }, 87,
       L"The drive layout stored in image "},
      {"style.hpi", [](std::vector<uint8_t>& f) { Put<DWORD>(StoredLayout(f), 0xFFFFFFFFu); }, 13,
       L"The drive layout stored in image "},
      // The chunk holding the boot record read as empty.
      {"chunk.hpi",
       [](std::vector<uint8_t>& f) { std::memset(f.data() + HBX_BAT_OFFSET, 0, sizeof(HBX_BAT_ENTRY)); },
       IMAGE_NO_BOOT_RECORD, L"holds no boot record of its disk"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = Changed(c.name, c.change);
    verifytest::RecordingDisplayer shown;
    EXPECT_EQ(Verify(path, shown), c.expected);
    EXPECT_EQ(shown.finishResult, c.expected);
    EXPECT_NE(shown.GetMessageText().find(c.message), std::wstring::npos) << WideToUtf8(shown.GetMessageText());
    // The restore refuses with the same code, before its destination is touched.
    EXPECT_EQ(Restore(path), c.expected);
    EXPECT_TRUE(SpareUntouched());
  }
  // The image as it was passes both.
  verifytest::RecordingDisplayer shown;
  EXPECT_EQ(Verify(image, shown), 0u);
  EXPECT_EQ(Restore(image), 0u);
}

}  // namespace
