// The backup's verdict on a disk whose table a restore would refuse because
// the disk is too small for it: the words name the entry in use, where it
// ends and what the disk holds; a disk copied whole for it gets a note for
// the message of the backup that then succeeds, not a fault.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "engine/backup_table_check.h"
#include "engine/create_image.h"
#include "platform/faults.h"
#include "platform/strings.h"
#include "storage/drive_layout_holder.h"
#include "storage/partition_mask.h"
#include "support/shell_bytes.h"
#include "support/test_support.h"
#include "support/verify_images.h"

namespace {

const bool kHostDisksForbidden = (ForbidHostDisks(), true);

struct Entry {
  LONGLONG firstSector;
  LONGLONG sectors;
  DWORD number;
  BYTE type;
};

// A disk that was never opened, with the table and length a test gives it;
// the disk frees the layout with std::free.
void GiveTable(CDiskStorage& disk, DWORD style, UINT64 length, const std::vector<Entry>& entries) {
  const size_t size = DriveLayoutSize(entries.size());
  auto* layout = static_cast<DRIVE_LAYOUT_INFORMATION_EX*>(std::calloc(1, size));
  ASSERT_NE(layout, nullptr);
  layout->PartitionStyle = style;
  layout->PartitionCount = static_cast<DWORD>(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    PARTITION_INFORMATION_EX& e = layout->PartitionEntry[i];
    e.PartitionStyle = static_cast<PARTITION_STYLE>(style);
    e.StartingOffset.QuadPart = entries[i].firstSector * 512;
    e.PartitionLength.QuadPart = entries[i].sectors * 512;
    e.PartitionNumber = entries[i].number;
    if (style == PARTITION_STYLE_MBR) e.Mbr.PartitionType = entries[i].type;
  }
  disk.layout = layout;
  disk.layoutSize = static_cast<DWORD>(size);
  disk.length = static_cast<INT64>(length);
  disk.geometry.BytesPerSector = 512;
}

std::string Text(const std::wstring& s) { return std::string(s.begin(), s.end()); }

TEST(BackupTableCheck, ADiskTooSmallForItsTableIsSaidInASentenceNamingTheEntry) {
  const std::string whole = ", which a restore refuses; the disk is backed up whole, every sector, as a disk without "
                            "a partition table\n";
  const std::string chosen = ", which a restore refuses. A backup of the whole disk copies it sector by sector\n";
  const struct {
    const char* name;
    DWORD style;
    UINT64 length;
    std::vector<Entry> entries;
    PartitionMask set;
    BackupTableVerdict verdict;
    const char* fault;  // what the words say is wrong, inside the verdict's sentence
  } cases[] = {
      // 40 sectors: fewer than the 67 a GPT's protective record, two heads
      // and two entry arrays of 32 sectors take; an MBR takes its sector.
      {"a GPT on 40 sectors, backed up whole", PARTITION_STYLE_GPT, 40 * 512, {{34, 6, 1, 0}}, PARTITION_MASK_ALL,
       BackupTableVerdict::kCopyWhole,
       "GPT entry 1 (partition 1, sectors 34 - 39) ends at byte 20480, the disk holds 20480 bytes, fewer than the "
       "34304 its partition table alone takes"},
      // The first slot is empty: the entry named is the one in use.
      {"an MBR on half a sector, its second slot in use", PARTITION_STYLE_MBR, 256,
       {{0, 0, 0, 0}, {1, 8, 1, 0x83}, {0, 0, 0, 0}, {0, 0, 0, 0}}, PartitionMaskBit(1), BackupTableVerdict::kRefused,
       "MBR entry 2 (partition 1, type 0x83, sectors 1 - 8) ends at byte 4608, the disk holds 256 bytes, fewer than "
       "the 512 its partition table alone takes"},
      {"a GPT on 40 sectors without an entry in use", PARTITION_STYLE_GPT, 40 * 512, {{0, 0, 0, 0}},
       PartitionMaskBit(1), BackupTableVerdict::kRefused,
       "the disk holds 20480 bytes, fewer than the 34304 its partition table alone takes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CDiskStorage disk(3, 1, L"Disk", nullptr);
    GiveTable(disk, c.style, c.length, c.entries);
    std::wstring why, note;
    ASSERT_EQ(CheckTableForBackup(&disk, c.set, &why, &note), c.verdict);
    if (c.verdict == BackupTableVerdict::kCopyWhole) {
      EXPECT_EQ(Text(why), "Disk 3: " + std::string(c.fault) + whole);
      EXPECT_EQ(Text(note), "Disk 3 was copied whole, every sector, as a disk without a partition table, because a "
                            "restore could not use its table: " + std::string(c.fault));
    } else {
      EXPECT_EQ(Text(why), "Disk 3 cannot be backed up by partitions: " + std::string(c.fault) + chosen);
    }
  }
}

// The same tables on a disk large enough pass, and give neither words nor a note.
TEST(BackupTableCheck, TheSameTablesOnALargeEnoughDiskPass) {
  const struct {
    DWORD style;
    std::vector<Entry> entries;
  } cases[] = {
      {PARTITION_STYLE_GPT, {{34, 6, 1, 0}}},
      {PARTITION_STYLE_MBR, {{0, 0, 0, 0}, {1, 8, 1, 0x83}, {0, 0, 0, 0}, {0, 0, 0, 0}}},
  };
  for (const auto& c : cases) {
    CDiskStorage disk(3, 1, L"Disk", nullptr);
    GiveTable(disk, c.style, 2048 * 512, c.entries);
    std::wstring why, note;
    EXPECT_EQ(CheckTableForBackup(&disk, PARTITION_MASK_ALL, &why, &note), BackupTableVerdict::kSound) << c.style;
    EXPECT_EQ(Text(why), "");
    EXPECT_EQ(Text(note), "");
  }
}

// A disk copied whole for its table whose backup then fails at a read: the
// message says what failed and that no image was made, not the notice of
// the whole copy, and there is no note of one.
TEST(BackupTableCheck, ADiskCopiedWholeWhoseBackupFailsSaysWhatFailed) {
  testsupport::TestMachine machine("filesystems");
  ASSERT_TRUE(machine.ok()) << machine.output();
  int status = -1;
  const std::string out = testsupport::RunShell(
      std::string(testsupport::kShellGptEntryEnd) + "gpt_end disk1.img 3 131060", &status, machine.Folder(),
      testsupport::Errors::kMerge);
  ASSERT_EQ(0, status) << out;
  ASSERT_EQ(0u, machine.Present());
  // Inside partition 3's FAT32, which a whole copy reads.
  ASSERT_TRUE(ArmFaultOnPath(L"\\\\.\\PhysicalDrive1", IoFault::FailAt(60000ull * 512, 1117).Reads().Always()));
  verifytest::RecordingDisplayer shown;
  CreateImageParams params;
  params.diskNumber = 1;
  params.PartitionSet = PARTITION_MASK_ALL;
  params.imagePath = machine.File("failed.hpi");
  g_TaskDisplayer = &shown;
  const DWORD rc = CreateDiskImage(params);
  g_TaskDisplayer = nullptr;
  ClearFaults();
  EXPECT_EQ(1117u, rc);
  const std::string said = WideToUtf8(shown.GetMessageText());
  EXPECT_EQ(std::string::npos, said.find("whole")) << said;
  EXPECT_EQ(std::string::npos, said.find("Success")) << said;
  EXPECT_NE(std::string::npos, said.find("an I/O error")) << said;
  EXPECT_EQ(testsupport::NamesStartingWith(machine.Folder(), "failed.hpi"), std::vector<std::string>{});
}

}  // namespace
