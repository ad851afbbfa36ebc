// The storage snapshot of generated machines against sfdisk and the volumes'
// own facts: partition numbers and running indexes, logical drives below
// their extended partition, Hidden, System up to the disk, volume links, a
// blank disk; a second refresh gives equal lists; a failed refresh leaves no
// manager alive; image paths on partitions by volume identity.
#include "ui/controls/storage_snapshot.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/errors.h"
#include "platform/files.h"
#include "platform/src/kernel_object.h"
#include "platform/strings.h"
#include "platform/volumes.h"
#include "storage/product_settings.h"
#include "storage/system_storage.h"
#include "storage/trace_log.h"
#include "support/sfdisk_table.h"
#include "support/test_support.h"

namespace {

using testsupport::OracleRecord;
using testsupport::OracleRecords;
using testsupport::SfdiskTable;
using testsupport::ReplaceInFile;
using testsupport::TempFolder;
using testsupport::TestMachine;

// The MBR type byte as sfdisk writes it ("C", "83").
std::string MbrType(const PartitionDesc& p) {
  // A type byte takes at most two hex digits and the terminator. %X writes no leading zero, so
  // 0x0C becomes "C", the form the oracle's type has.
  char text[8];
  std::snprintf(text, sizeof text, "%X", p.Entry.Mbr.PartitionType);
  return text;
}

// Compares one partition with sfdisk's record, then calls itself for the logical drives below it.
// An ASSERT in here returns only from the current level; the callers carry on with the next
// partition.
void ExpectRecordMatches(const PartitionDesc& p, const OracleRecord& o, bool gpt) {
  SCOPED_TRACE(testing::Message() << "partition at " << o.start);
  EXPECT_EQ(static_cast<UINT64>(p.Entry.StartingOffset.QuadPart), o.start);
  EXPECT_EQ(static_cast<UINT64>(p.Entry.PartitionLength.QuadPart), o.size);
  EXPECT_EQ(p.Entry.PartitionNumber, o.number);
  EXPECT_EQ(p.Index, o.index);
  EXPECT_EQ(p.Type, o.extended ? PT_EXTENDED : o.logical ? PT_LOGICAL : PT_PRIMARY);
  // Only an MBR entry has a type byte; on a GPT disk Entry.Mbr does not describe the partition.
  if (!gpt) {
    EXPECT_EQ(MbrType(p), o.type);
  }
  if (o.extended) {
    EXPECT_EQ(p.FileSystem, L"Extended");
  }
  // The loop indexes both lists with one counter, so different sizes must stop it here.
  ASSERT_EQ(p.Children.size(), o.children.size());
  for (size_t i = 0; i < o.children.size(); ++i) ExpectRecordMatches(p.Children[i], o.children[i], gpt);
}

// Every disk of the machine against sfdisk's reading of its image.
void ExpectDisksMatchSfdisk(const CStorageSnapshot& s, const TestMachine& m, size_t diskCount) {
  ASSERT_EQ(s.disks.size(), diskCount);
  for (size_t d = 0; d < diskCount; ++d) {
    SCOPED_TRACE(testing::Message() << "disk " << d);
    const DiskDesc& disk = s.disks[d];
    const testsupport::OracleTable table = SfdiskTable(m.Image(static_cast<int>(d)));
    EXPECT_EQ(disk.Number, static_cast<int>(d));
    EXPECT_EQ(disk.Length, std::filesystem::file_size(m.Image(static_cast<int>(d))));
    EXPECT_EQ(disk.BytesPerSector, table.sectorSize);
    EXPECT_FALSE(disk.Description.empty());
    // The next line reads through the layout pointer, so an empty layout has to end the check
    // first.
    ASSERT_FALSE(disk.Layout.Empty());
    const DWORD style = disk.Layout.layout->PartitionStyle;
    // 0 stands for an MBR table, 1 for GPT and 2 for a raw disk. A blank image has neither label
    // and so falls through to 2.
    EXPECT_EQ(style, table.label == "dos" ? 0u : table.label == "gpt" ? 1u : 2u);
    const std::vector<OracleRecord> expected = OracleRecords(table, true);
    ASSERT_EQ(disk.Partitions.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) ExpectRecordMatches(disk.Partitions[i], expected[i], style == 1);
  }
}

// The disk count in each row is the one after the edit below: "minimal" expects 3 because
// disk2.img is added to its description before the reload.
TEST(StorageSnapshotTest, ExtendedGptAndBlankDisksAsSfdiskReadsThem) {
  const struct {
    const char* kind;
    size_t disks;
    bool blank;
  } cases[] = {{"extended", 1, false}, {"gpt", 1, false}, {"mbr", 1, false}, {"minimal", 3, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    TestMachine m(c.kind);
    ASSERT_TRUE(m.ok());
    if (c.blank) {
      // A third disk that was never partitioned: listed, with a raw layout.
      std::ofstream(m / "disk2.img").close();
      // resize_file needs an existing file, which the stream above creates empty. Growing it to 16
      // MiB (16 << 20 bytes) fills it with zeros, so it holds no partition table.
      std::filesystem::resize_file(m / "disk2.img", 16 << 20);
      ASSERT_TRUE(ReplaceInFile(m.Description(), R"({"image": "disk1.img"}]})",
                                R"({"image": "disk1.img"}, {"image": "disk2.img"}]})"));
    }
    // Comes after the edit, so that the description read here already names the blank disk.
    ASSERT_TRUE(m.Reload());
    CStorageSnapshot s;
    ASSERT_EQ(s.Refresh(), 0u);
    ExpectDisksMatchSfdisk(s, m, c.disks);
    if (c.blank) {
      EXPECT_EQ(s.disks[2].Layout.layout->PartitionCount, 0u);
      EXPECT_TRUE(s.disks[2].Partitions.empty());
      EXPECT_EQ(s.disks[2].Alignment, 2u);
    }
  }
}

TEST(StorageSnapshotTest, HiddenFollowsTheMbrTypeAndNeverAGptEntry) {
  TempFolder folder;
  int status = 0;
  // The commands are joined with &&, so one status covers both disks: if the first sfdisk fails,
  // the second does not run. The four MBR partitions lie end to end, each 4096 sectors long: 2048
  // + 4096 = 6144 is the start of the second.
  testsupport::RunShell("cd " + testsupport::ShellQuote(folder.path()) +
                            " && truncate -s 32M disk0.img disk1.img"
                            " && printf 'label: dos\\nstart=2048, size=4096, type=27\\nstart=6144, size=4096, type=7\\n"
                            "start=10240, size=4096, type=1c\\nstart=14336, size=4096, type=72\\n' | sfdisk -q disk0.img"
                            " && printf 'label: gpt\\nstart=2048, size=4096, type=DE94BBA4-06D1-4D40-A16A-BFD50179D6AC\\n'"
                            " | sfdisk -q disk1.img",
                        &status);
  ASSERT_EQ(status, 0);
  // The unnamed stream is destroyed at the end of this statement, which writes and closes the file
  // before the next line has it read.
  std::ofstream(folder / "machine.json") << R"({"disks": [{"image": "disk0.img"}, {"image": "disk1.img"}]})";
  ASSERT_EQ(UseMachineDescription(folder.File("machine.json").c_str(), nullptr), 0u);
  CStorageSnapshot s;
  ASSERT_EQ(s.Refresh(), 0u);
  ASSERT_EQ(s.disks.size(), 2u);
  ASSERT_EQ(s.disks[0].Partitions.size(), 4u);
  const BYTE hidden[] = {1, 0, 1, 0};  // 0x27, 0x07, 0x1C, 0x72
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(s.disks[0].Partitions[i].Hidden, hidden[i]) << i;
  ASSERT_EQ(s.disks[1].Partitions.size(), 1u);
  EXPECT_EQ(s.disks[1].Partitions[0].Hidden, 0);
  // Called while `folder`, which holds the description and the images, still exists; it is
  // destroyed on leaving the test.
  UseMachineDescription(nullptr);
}

// Gives the volume's GUID name, or an empty string when the lookup fails. The mount point must end
// in a backslash, as the Windows call requires, so callers pass "C:\" and not "C:".
std::wstring VolumeGuidOf(const std::wstring& mountPoint) {
  WCHAR name[MAX_PATH] = {};
  return GetVolumeNameForVolumeMountPointW(mountPoint.c_str(), name, MAX_PATH) ? name : L"";
}

// Each volume record against what the volume says of itself.
void ExpectVolumeFacts(const VolumeDesc& v) {
  SCOPED_TRACE(WideToUtf8(v.Name));
  WCHAR label[MAX_PATH] = {}, fileSystem[MAX_PATH] = {};
  // When the volume cannot be queried its label is not compared, and the kind must be 0, the same
  // value as for a file system name outside the list below.
  if (GetVolumeInformationW(v.Name.c_str(), label, MAX_PATH, nullptr, nullptr, nullptr, fileSystem, MAX_PATH)) {
    EXPECT_EQ(v.Label, label);
    const std::wstring fs = fileSystem;
    EXPECT_EQ(v.FileSystemKind, fs == L"FAT" ? 2u : fs == L"FAT32" ? 3u : fs == L"NTFS" ? 4u : fs == L"RAW" ? 1u : 0u);
  } else {
    EXPECT_EQ(v.FileSystemKind, 0u);
  }
  WCHAR paths[1024] = {};
  DWORD needed = 0;
  ASSERT_TRUE(GetVolumePathNamesForVolumeNameW(v.Name.c_str(), paths, 1024, &needed));
  std::wstring letter;
  // The buffer holds strings one after another, each with its own terminator, and an empty string
  // ends the list; hence the step of length + 1. Only a drive root such as "F:\" has three
  // characters, so "C:\mnt\fat32\" is passed over and a volume mounted just in a folder must have
  // an empty MountPath.
  for (const WCHAR* p = paths; *p != 0; p += std::wcslen(p) + 1)
    if (std::wcslen(p) == 3) letter = p;
  EXPECT_EQ(v.MountPath, letter);
  ULARGE_INTEGER freeBytes{}, total{};
  // Used space is the record's own length less the free bytes, so it also counts what the file
  // system keeps for itself. A volume that gives no free space is not checked.
  if (GetDiskFreeSpaceExW(v.Name.c_str(), &freeBytes, &total, nullptr)) {
    EXPECT_EQ(v.UsedBytes, v.Length - freeBytes.QuadPart);
  }
  // Either of the two low flag bits makes a volume a system volume: flags 1, 2 and 3 all give 1.
  EXPECT_EQ(v.System, (v.Flags & 3) != 0 ? 1 : 0);
}

TEST(StorageSnapshotTest, FileSystemMachineLinksVolumesAndCarriesSystemUpToTheDisk) {
  TestMachine m("filesystems", testsupport::Presented::kYes);
  ASSERT_TRUE(m.ok());
  CStorageSnapshot s;
  ASSERT_EQ(s.Refresh(), 0u);
  ExpectDisksMatchSfdisk(s, m, 2);

  // One record per volume the machine walks, in the manager's order.
  size_t walked = 0;
  WCHAR name[MAX_PATH];
  // The first call already returns a name, so the loop handles that name before it asks for the
  // next.
  HANDLE find = FindFirstVolumeW(name, MAX_PATH);
  ASSERT_NE(find, INVALID_HANDLE_VALUE);
  do {
    ++walked;
    EXPECT_NE(s.FindVolumeByName(name), nullptr) << WideToUtf8(name);
  } while (FindNextVolumeW(find, name, MAX_PATH));
  FindVolumeClose(find);
  // Each walked name was found in the list above; the equal count now rules out records for
  // volumes that the walk did not give.
  EXPECT_EQ(s.volumes.size(), walked);
  for (const VolumeDesc& v : s.volumes) ExpectVolumeFacts(v);

  // Each partition is linked to the volume on its extent, or to none.
  const struct {
    int disk;
    DWORD number;
    const wchar_t* mountPoint;  // empty: no volume
  } links[] = {{0, 1, L"F:\\"}, {0, 2, L"C:\\"}, {0, 3, L"C:\\mnt\\fat32\\"}, {0, 4, L"D:\\"}, {0, 5, L""},
               {0, 8, L""},     {1, 3, L"E:\\"}};
  for (const auto& l : links) {
    SCOPED_TRACE(testing::Message() << l.disk << "/" << l.number);
    const DiskDesc* disk = s.FindDisk(l.disk);
    ASSERT_NE(disk, nullptr);
    const PartitionDesc* found = nullptr;
    // Logical drives are not in the disk's own list but among the children of their extended
    // partition, so the search goes one level down. Drive 0/4 is found that way, under the
    // extended partition at index 3.
    for (const PartitionDesc& p : disk->Partitions) {
      if (p.Entry.PartitionNumber == l.number) found = &p;
      for (const PartitionDesc& c : p.Children)
        if (c.Entry.PartitionNumber == l.number) found = &c;
    }
    ASSERT_NE(found, nullptr);
    if (*l.mountPoint == 0) {
      EXPECT_EQ(found->Volume, nullptr);
      continue;
    }
    ASSERT_NE(found->Volume, nullptr);
    EXPECT_EQ(found->Volume->Name, VolumeGuidOf(l.mountPoint));
    // Compares addresses: the partition's link and the lookup by disk and start offset must lead
    // to the same record, not to two equal ones.
    EXPECT_EQ(found->Volume, s.FindVolumeByExtent(l.disk, found->Entry.StartingOffset.QuadPart));
    // Needed before Extents[0] is read. With a single extent, the extent, the volume and the
    // partition all have the same length.
    ASSERT_EQ(found->Volume->Extents.size(), 1u);
    EXPECT_EQ(found->Volume->Extents[0].ExtentLength, found->Entry.PartitionLength.QuadPart);
    EXPECT_EQ(found->Volume->Length, static_cast<UINT64>(found->Entry.PartitionLength.QuadPart));
  }
  // No volume starts at this offset; the lookup must not settle for one nearby.
  EXPECT_EQ(s.FindVolumeByExtent(0, 12345), nullptr);
  // The first ten characters of a real name must not match: names are compared whole.
  EXPECT_EQ(s.FindVolumeByName(VolumeGuidOf(L"C:\\").substr(0, 10)), nullptr);
  EXPECT_EQ(s.FindDisk(2), nullptr);

  // C: holds the Windows folder and the page file; the boot manager lives
  // on the stick's first partition.
  const DiskDesc& disk0 = *s.FindDisk(0);
  const DiskDesc& disk1 = *s.FindDisk(1);
  EXPECT_EQ(disk0.Partitions[1].System, 1);
  // C: has both flag bits set, while the boot manager's volume on disk 1 has only the lowest; each
  // counts as System.
  EXPECT_EQ(disk0.Partitions[1].Volume->Flags, 3u);
  EXPECT_EQ(disk0.Partitions[0].System, 0);
  EXPECT_EQ(disk0.Partitions[3].System, 0);  // the extended partition
  EXPECT_EQ(disk0.HasSystem, 1);
  EXPECT_EQ(disk1.Partitions[0].System, 1);
  EXPECT_EQ(disk1.Partitions[0].Volume->Flags, 1u);
  EXPECT_EQ(disk1.HasSystem, 1);
}

// The system volume, the page file and the boot manager all move to partition 4, a logical drive.
// If one stayed behind, partition 2 or disk 1 would still be marked and the checks for 0 at the
// end would fail.
TEST(StorageSnapshotTest, ALogicalDriveWithTheSystemMarksItsExtendedPartitionAndTheDisk) {
  TestMachine m("filesystems");
  ASSERT_TRUE(m.ok());
  ASSERT_TRUE(ReplaceInFile(m.Description(), R"("systemVolume": {"disk": 0, "partition": 2})",
                            R"("systemVolume": {"disk": 0, "partition": 4})"));
  // The raw string keeps both backslashes, because the description is JSON and holds the path with
  // its backslash escaped.
  ASSERT_TRUE(ReplaceInFile(m.Description(), R"("C:\\pagefile.sys 0 0")", R"("D:\\pagefile.sys 0 0")"));
  ASSERT_TRUE(ReplaceInFile(m.Description(), R"("bootManagerVolume": {"disk": 1, "partition": 1})",
                            R"("bootManagerVolume": {"disk": 0, "partition": 4})"));
  ASSERT_TRUE(m.Reload());
  CStorageSnapshot s;
  ASSERT_EQ(s.Refresh(), 0u);
  const DiskDesc& disk0 = *s.FindDisk(0);
  const PartitionDesc& extended = disk0.Partitions[3];
  ASSERT_EQ(extended.Type, PT_EXTENDED);
  ASSERT_FALSE(extended.Children.empty());
  EXPECT_EQ(extended.Children[0].Entry.PartitionNumber, 4u);
  EXPECT_EQ(extended.Children[0].System, 1);
  // The mark goes up to the extended partition and the disk, not across to the other logical
  // drives.
  for (size_t i = 1; i < extended.Children.size(); ++i) EXPECT_EQ(extended.Children[i].System, 0) << i;
  EXPECT_EQ(extended.System, 1);
  EXPECT_EQ(disk0.Partitions[1].System, 0);
  EXPECT_EQ(disk0.HasSystem, 1);
  EXPECT_EQ(s.FindDisk(1)->HasSystem, 0);
}

// Two absent links are equal, one absent and one present are not; two present ones are compared by
// volume name, not by address.
bool SameVolume(const VolumeDesc* a, const VolumeDesc* b) {
  return a == nullptr ? b == nullptr : b != nullptr && a->Name == b->Name;
}

void ExpectSamePartitions(const std::vector<PartitionDesc>& a, const std::vector<PartitionDesc>& b) {
  ASSERT_EQ(a.size(), b.size());
  for (size_t i = 0; i < a.size(); ++i) {
    EXPECT_EQ(a[i].Type, b[i].Type);
    EXPECT_EQ(a[i].FileSystem, b[i].FileSystem);
    EXPECT_EQ(a[i].Hidden, b[i].Hidden);
    EXPECT_EQ(a[i].System, b[i].System);
    EXPECT_EQ(a[i].Index, b[i].Index);
    // Compares the entries as raw bytes, so fields that no other line names, and padding as well,
    // must come out the same in both refreshes.
    EXPECT_EQ(0, std::memcmp(&a[i].Entry, &b[i].Entry, sizeof a[i].Entry));
    EXPECT_TRUE(SameVolume(a[i].Volume, b[i].Volume));
    ExpectSamePartitions(a[i].Children, b[i].Children);
  }
}

void ExpectSameDisk(const DiskDesc& a, const DiskDesc& b) {
  EXPECT_EQ(a.Number, b.Number);
  EXPECT_EQ(a.Description, b.Description);
  EXPECT_EQ(a.Length, b.Length);
  EXPECT_EQ(a.HasSystem, b.HasSystem);
  EXPECT_EQ(a.Alignment, b.Alignment);
  // The byte comparison below takes its length from `a` alone, so the sizes must agree first.
  ASSERT_EQ(a.Layout.Size(), b.Layout.Size());
  EXPECT_EQ(0, std::memcmp(a.Layout.layout, b.Layout.layout, a.Layout.Size()));
  ExpectSamePartitions(a.Partitions, b.Partitions);
}

TEST(StorageSnapshotTest, ASecondRefreshGivesEqualListsAndCopiesAreDeep) {
  TestMachine m("filesystems", testsupport::Presented::kYes);
  ASSERT_TRUE(m.ok());
  CStorageSnapshot s;
  ASSERT_EQ(s.Refresh(), 0u);
  std::vector<DiskDesc> before;
  for (const DiskDesc& d : s.disks) {
    DiskDesc copy;
    ASSERT_EQ(copy.Assign(d), 0u);
    // Each copy must own a layout of its own: the second refresh replaces those in `s`, and the
    // copies are compared after it.
    EXPECT_NE(copy.Layout.layout, d.Layout.layout);
    before.push_back(std::move(copy));
  }
  const std::vector<VolumeDesc> volumesBefore = s.volumes;
  ASSERT_EQ(s.Refresh(), 0u);
  // The manager exists only while Refresh runs. Both the member and the global pointer must be
  // null again once it returns, after a success as well as after a failure.
  EXPECT_EQ(s.manager, nullptr);
  EXPECT_EQ(g_SystemStorage, nullptr);
  ASSERT_EQ(s.disks.size(), before.size());
  for (size_t i = 0; i < before.size(); ++i) ExpectSameDisk(s.disks[i], before[i]);
  ASSERT_EQ(s.volumes.size(), volumesBefore.size());
  for (size_t i = 0; i < s.volumes.size(); ++i) {
    EXPECT_EQ(s.volumes[i].Name, volumesBefore[i].Name);
    EXPECT_EQ(s.volumes[i].MountPath, volumesBefore[i].MountPath);
    EXPECT_EQ(s.volumes[i].UsedBytes, volumesBefore[i].UsedBytes);
    EXPECT_EQ(s.volumes[i].Extents.size(), volumesBefore[i].Extents.size());
  }
  // Links point into the new list.
  for (const PartitionDesc& p : s.disks[0].Partitions) {
    if (p.Volume != nullptr) {
      EXPECT_EQ(p.Volume, s.FindVolumeByName(p.Volume->Name));
    }
  }
  s.Clear();
  EXPECT_TRUE(s.disks.empty());
  EXPECT_TRUE(s.volumes.empty());
}

// The mount manager refuses to open, so the manager's refresh fails.
class RefusedMountManager {
 public:
  // Registers an opener for as long as the object lives. The length test comes first because
  // substr(4) throws on a path shorter than four characters. Only the path that reads
  // "MountPointManager" after its four-character prefix gets an error; for others `error` stays as
  // it was.
  RefusedMountManager()
      : id_(RegisterDeviceOpener([](const std::wstring& path, DWORD, DWORD, DWORD, DWORD, DWORD& error) -> FileObject* {
          if (path.size() > 4 && path.substr(4) == L"MountPointManager") error = ERROR_NOT_READY;
          return nullptr;
        })) {}
  // Ends the refusal with the scope, so that a later refresh can open the mount manager again.
  ~RefusedMountManager() { UnregisterDeviceOpener(id_); }

 private:
  // Handle from the registration, needed to take the same opener out again.
  int id_;
};

TEST(StorageSnapshotTest, AFailedRefreshLeavesEmptyListsAndNoLiveManager) {
  TestMachine m("filesystems", testsupport::Presented::kYes);
  ASSERT_TRUE(m.ok());
  CStorageSnapshot s;
  // Fills the lists first; otherwise finding them empty after the failure would prove nothing.
  ASSERT_EQ(s.Refresh(), 0u);
  ASSERT_FALSE(s.disks.empty());
  {
    // Lives only in this block: the refresh inside it fails, and the one at the end of the test
    // must succeed on the same snapshot.
    RefusedMountManager refused;
    EXPECT_EQ(s.Refresh(), static_cast<DWORD>(ERROR_NOT_READY));
  }
  EXPECT_TRUE(s.disks.empty());
  EXPECT_TRUE(s.volumes.empty());
  // A backup after this makes the only live manager.
  EXPECT_EQ(s.manager, nullptr);
  EXPECT_EQ(g_SystemStorage, nullptr);
  // A failure must not leave the snapshot unusable: the next refresh lists both disks again.
  ASSERT_EQ(s.Refresh(), 0u);
  EXPECT_EQ(s.disks.size(), 2u);
  EXPECT_EQ(g_SystemStorage, nullptr);
}

TEST(StorageSnapshotTest, ImagePathsLieOnAPartitionByTheVolumeThatHoldsThem) {
  TestMachine m("filesystems");
  ASSERT_TRUE(m.ok());
  // Gives D: a folder on the host, so that a host path below it counts as lying on partition 4.
  // The folder is created before the reload.
  ASSERT_TRUE(ReplaceInFile(m.Description(), R"({"number": 4, "volume": true, "letters": ["D:"]})",
                            R"({"number": 4, "volume": true, "letters": ["D:"], "hostRoot": "droot"})"));
  std::filesystem::create_directories(m / "droot");
  ASSERT_TRUE(m.Reload());
  CStorageSnapshot s;
  ASSERT_EQ(s.Refresh(), 0u);
  // A folder that belongs to no volume of the machine, so paths in it must match no partition,
  // even with every bit set.
  TempFolder host;
  const std::wstring inHostRoot = m.File("droot/images/w.hpi");
  const std::wstring c = VolumeGuidOf(L"C:\\");
  const struct {
    std::wstring path;
    int disk;
    // Bit n - 1 stands for partition number n: 0x2 selects partition 2, 0x8 partition 4, and 0x7
    // partitions 1 to 3. That is why the path in D:'s host folder matches 0x8 and not 0x7.
    DWORD set;
    bool on;
  } cases[] = {
      {L"C:\\images\\w.hpi", 0, 0x2, true},
      {L"c:\\images\\w.hpi", 0, 0x2, true},  // letter case
      {L"C:\\images\\w.hpi", 0, 0x8000FFFD, false},  // partition 2's bit clear
      {L"C:\\images\\w.hpi", 1, 0xFFFFFFFF, false},  // another disk
      {L"C:\\images\\w.hpi", 2, 0xFFFFFFFF, false},  // no such disk
      {c + L"images\\w.hpi", 0, 0x2, true},  // by GUID path
      // A mount folder below C: is its own volume: partition 3, not 2.
      {L"C:\\mnt\\fat32\\w.hpi", 0, 0x2, false},
      {L"C:\\mnt\\fat32\\w.hpi", 0, 0x4, true},
      {L"C:\\mnt\\fat32x\\w.hpi", 0, 0x2, true},
      {L"F:\\w.hpi", 0, 0x1, true},
      {L"D:\\w.hpi", 0, 0x8, true},  // a logical drive
      {L"E:\\w.hpi", 1, 0x4, true},
      {L"Q:\\w.hpi", 0, 0xFFFFFFFF, false},
      // Host paths: on the volume whose host folder holds them, else on none.
      {inHostRoot, 0, 0x8, true},
      {inHostRoot, 0, 0x7, false},
      {host.File("w.hpi"), 0, 0xFFFFFFFF, false},
      {host.File("w.hpi"), 1, 0xFFFFFFFF, false},
      {L"", 0, 0xFFFFFFFF, false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(testing::Message() << WideToUtf8(k.path) << " disk " << k.disk << " set " << std::hex << k.set);
    EXPECT_EQ(s.IsPathOnPartitions(k.path.c_str(), k.disk, k.set), k.on);
  }
  // An entry without a partition number never matches, even with a volume.
  PartitionDesc unnumbered;
  unnumbered.Type = PT_PRIMARY;
  unnumbered.Volume = s.FindVolumeByName(c);
  ASSERT_NE(unnumbered.Volume, nullptr);
  EXPECT_FALSE(IsPathOnPartitionList(L"C:\\w.hpi", {unnumbered}, 0xFFFFFFFF));
  // The bit is chosen modulo 32: (33 - 1) mod 32 = 0, so partition 33 shares bit 0 with partition
  // 1 and matches the set 0x1.
  unnumbered.Entry.PartitionNumber = 33;
  EXPECT_TRUE(IsPathOnPartitionList(L"C:\\w.hpi", {unnumbered}, 0x1));
  EXPECT_TRUE(IsPathOnVolume(L"C:\\x", *unnumbered.Volume));
  EXPECT_FALSE(IsPathOnVolume(host.File("x").c_str(), *unnumbered.Volume));
}

// What a start writes to the trace log: the banner, the folders and the
// machine's disks, without a fatal line and with every path in one form,
// whether or not the machine names a system volume.
TEST(StorageSnapshotTest, StartLogsNoFatalLineAndPathsOfOneForm) {
  for (const char* kind : {"minimal", "filesystems"}) {
    SCOPED_TRACE(kind);
    TestMachine m(kind, testsupport::Presented::kYes);
    ASSERT_TRUE(m.ok());
    TempFolder install;
    std::filesystem::create_directory(install / "bin");
    const std::string executable = install / "bin/trovex";
    // The program's folders and its log path derive from this name. Only the bin folder is
    // created; no file exists at the executable's path.
    SetModuleFileNameForTest(Utf8ToWide(executable).c_str());
    std::string logPath;
    {
      // The snapshot's scope ends before the log is read. The log path is taken inside it, while
      // the test's module name still applies.
      CStorageSnapshot s;
      logPath = WideToUtf8(TraceLogPath());
      EXPECT_EQ(s.Refresh(), 0u);
      EXPECT_EQ(WideToUtf8(g_InstallDirectory), install / "bin");
      EXPECT_EQ(WideToUtf8(g_ConfDirectory), install / "bin/Conf");
      EXPECT_EQ(WideToUtf8(g_LogDirectory), install / "bin/Log");
      // Shares the Conf folder with g_ConfDirectory; it has none of its own.
      EXPECT_EQ(WideToUtf8(g_MetaDirectory), install / "bin/Conf");
    }
    // Put back before the checks that can end the test, so the next machine does not start with
    // this folder's name.
    SetModuleFileNameForTest(nullptr);
    // The extension is added to the full executable path: bin/trovex gives bin/trovex.log.
    EXPECT_EQ(logPath, executable + ".log");
    std::ifstream in(logPath);
    ASSERT_TRUE(in) << logPath;
    std::string line;
    size_t lines = 0;
    while (std::getline(in, line)) {
      ++lines;
      EXPECT_EQ(line.find("|F|"), std::string::npos) << line;
      std::istringstream words(line);
      // Splits the line at white space and looks at each word alone, so a line may hold a host
      // path and a Windows path side by side. Only a single word with both kinds of slash fails,
      // such as C:\Conf/x.
      for (std::string word; words >> word;)
        EXPECT_FALSE(word.find('/') != std::string::npos && word.find('\\') != std::string::npos) << line;
    }
    // An empty log would pass the loop without a single check, so more than one line is required.
    EXPECT_GT(lines, 1u);
  }
}

}  // namespace
