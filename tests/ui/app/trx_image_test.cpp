// The image-path utilities over real images: backups of generated machines
// described as disks and compared with sfdisk's reading of the source disk,
// and the full image of a differential one as the engine opens it, never
// the file that merely has the same name.
#include <gtest/gtest.h>

#include <wx/debug.h>

#include <filesystem>

#include "engine/create_image.h"
#include "engine/task_displayer.h"
#include "image/diff_chain.h"
#include "image/image_version_info.h"
#include "platform/errors.h"
#include "platform/strings.h"
#include "support/sfdisk_table.h"
#include "support/test_support.h"
#include "ui/app/trx_util.h"
#include "ui/controls/display_texts.h"
#include "ui/controls/storage_snapshot.h"
#include "ui/support/common/assert_recorder.h"

namespace {

using testsupport::OracleRecord;
using testsupport::TestMachine;

class Displayer : public CTaskDisplayer {
 public:
  void SetTotal(UINT64) override {}
  void SetProgress(const WCHAR*, UINT64) override {}
  void Finish(DWORD) override {}
};

DWORD BackUp(DWORD disk, const std::wstring& path) {
  Displayer displayer;
  CreateImageParams p;
  p.diskNumber = disk;
  p.imagePath = path;
  g_TaskDisplayer = &displayer;
  const DWORD rc = CreateDiskImage(p);
  g_TaskDisplayer = nullptr;
  return rc;
}

std::string Shape(const std::vector<PartitionDesc>& list) {
  std::string out;
  for (const PartitionDesc& p : list) {
    out += "?PEL"[p.Type] + std::to_string(p.Index) + "#" + std::to_string(p.Entry.PartitionNumber) + "@" +
           std::to_string(p.Entry.StartingOffset.QuadPart) + " ";
    if (!p.Children.empty()) out += "[ " + Shape(p.Children) + "] ";
  }
  return out;
}

std::string Shape(const std::vector<OracleRecord>& list) {
  std::string out;
  for (const OracleRecord& r : list) {
    out += std::string(1, r.extended ? 'E' : r.logical ? 'L' : 'P') + std::to_string(r.index) + "#" +
           std::to_string(r.number) + "@" + std::to_string(r.start) + " ";
    if (!r.children.empty()) out += "[ " + Shape(r.children) + "] ";
  }
  return out;
}

TEST(TrxImageTest, ABackedUpDiskListsItsPartitionsInLayoutOrder) {
  for (const char* kind : {"extended", "mbr", "gpt"}) {
    SCOPED_TRACE(kind);
    TestMachine m(kind, testsupport::Presented::kYes);
    ASSERT_TRUE(m.ok());
    const std::wstring image = m.File("disk0.hpi");
    ASSERT_EQ(BackUp(0, image), 0u);
    ImageBackupInfo info;
    ASSERT_EQ(HbxImageGetVersionInfo(image.c_str(), &info), 0u);
    DiskDesc disk;
    ASSERT_EQ(TrxBackupStorageToDisk(disk, info), 0u);
    EXPECT_EQ(disk.Number, -1);
    EXPECT_EQ(disk.DiskId, info.DiskId);
    EXPECT_EQ(disk.Description, L"Backed up disk");
    EXPECT_EQ(disk.Length, std::filesystem::file_size(m.Image(0)));
    // Numbered as Windows numbers them, indexed in the layout's order.
    const testsupport::OracleTable table = testsupport::SfdiskTable(m.Image(0));
    EXPECT_EQ(Shape(disk.Partitions), Shape(testsupport::OracleRecords(table, false)));
    // The live disk judges its alignment the same way.
    CStorageSnapshot snapshot;
    ASSERT_EQ(snapshot.Refresh(), 0u);
    EXPECT_EQ(disk.Alignment, snapshot.FindDisk(0)->Alignment);
    EXPECT_EQ(TrxPartitionNumberMask(disk.Partitions), TrxPartitionNumberMask(snapshot.FindDisk(0)->Partitions));
    const std::string style = table.label == "gpt" ? "GPT" : "MBR";
    EXPECT_EQ(FormatDiskLayoutText(disk).utf8_string(),
              "Backed up disk, " + FormatSize(disk.Length).utf8_string() + ", " + style + " layout");
  }
}

TEST(TrxImageTest, AnImageWithoutALayoutDescribesNoPartitions) {
  ImageBackupInfo info;
  info.PartitionSet = 0x80000001;
  info.SourceSize = 1 << 20;
  DiskDesc disk;
  disk.Partitions.resize(1);
  EXPECT_EQ(TrxBackupStorageToDisk(disk, info), static_cast<DWORD>(ERROR_INVALID_DATA));
  EXPECT_TRUE(disk.Partitions.empty());
  EXPECT_EQ(FormatDiskLayoutText(disk).utf8_string(), "Backed up disk, 1 MB, N/A layout");
}

TEST(TrxImageTest, TheFullImageOfADifferentialOneIsTheOneItNames) {
  TestMachine m("minimal", testsupport::Presented::kYes);
  ASSERT_TRUE(m.ok());
  const std::wstring base = m.File("disk0.hpi");
  ASSERT_EQ(BackUp(0, base), 0u);
  std::wstring diff;
  ASSERT_EQ(HbxCreateDiffImage(base.c_str(), &diff, 0, 0, nullptr), 0u);
  // The same chain under another name, in upper case, beside a full image
  // that its name would point to.
  std::filesystem::copy_file(WideToUtf8(diff), m / "COPY.HDI");
  ASSERT_EQ(BackUp(1, m.File("COPY.hpi")), 0u);

  std::wstring path = diff;
  EXPECT_TRUE(TrxDiffPathToParent(path));
  EXPECT_EQ(path, base);
  path = m.File("COPY.HDI");
  EXPECT_TRUE(TrxDiffPathToParent(path));
  EXPECT_EQ(path, base);

  uitest::ExpectAsserts asserts;
  // Another image under the base's name is not the base: nothing changes.
  std::filesystem::rename(m / "disk0.hpi", m / "kept.hpi");
  ASSERT_EQ(BackUp(1, base), 0u);
  path = diff;
  EXPECT_FALSE(TrxDiffPathToParent(path));
  EXPECT_EQ(path, diff);
  std::filesystem::remove(m / "disk0.hpi");
  EXPECT_FALSE(TrxDiffPathToParent(path));
  EXPECT_EQ(path, diff);
  const std::wstring missing = m.File("gone.hdi");
  path = missing;
  EXPECT_FALSE(TrxDiffPathToParent(path));
  EXPECT_EQ(path, missing);
  EXPECT_TRUE(asserts.caught().empty());
#if wxDEBUG_LEVEL
  // A full image's path is no caller's to pass: the check says so.
  path = m.File("kept.hpi");
  EXPECT_FALSE(TrxDiffPathToParent(path));
  EXPECT_EQ(path, m.File("kept.hpi"));
  ASSERT_EQ(asserts.caught().size(), 1u);
  EXPECT_EQ(asserts.caught()[0].condition, "HbxIsDiffImagePath(DiffPath)");
#endif
}

TEST(TrxImageTest, ImagePathsByExtension) {
  const struct {
    const wchar_t* path;
    bool image;
  } cases[] = {
      {L"C:\\a.HPI", true},      {L"C:\\a.hdi", true},      {L"/home/u/w.Hdi", true}, {L"C:\\a.hpi.bak", false},
      {L"C:\\hpi", false},       {L"C:\\a.b\\c", false},    {L"C:\\a.hpix", false},   {L"", false},
      {L"C:\\a.", false},        {L".hpi", true},
  };
  for (const auto& c : cases) EXPECT_EQ(HbxIsImagePath(c.path), c.image) << WideToUtf8(c.path);
  EXPECT_FALSE(HbxIsImagePath(nullptr));
}

}  // namespace
