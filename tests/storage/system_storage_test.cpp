// CSystemStorage over generated machines: disks by number with their names
// and identities, a disk that cannot be opened among readable ones, the
// system-disk lookup, and the reading of mount-manager replies.
#include "storage/system_storage.h"

#include <gtest/gtest.h>

#include <cstring>
#include <cwchar>
#include <filesystem>
#include <string>
#include <vector>

#include "log_capture.h"
#include "system_storage_manager.h"
#include "platform/errors.h"
#include "storage/disk_storage.h"
#include "storage/product_settings.h"
#include "support/disk_machine.h"

namespace {

// Runs the storage manager over generated disk images and over hand-made data. Some tests present
// a machine, call Refresh and look at the disks and the log; others put fake disks straight into
// the manager's map, or feed byte buffers to the mount-point parser without a machine. The text
// helper here keeps the low byte of each character, which is enough for the ASCII names compared.
// Where a machine is used, it must be presented before Refresh or the mount-point query runs.
std::string Narrow(const WCHAR* text) {
  std::string out;
  for (; *text; ++text) out += static_cast<char>(*text);
  return out;
}

// One partition of 8192 sectors starting at sector 2048; with 512-byte sectors that is 4 MiB,
// which fits the 16M images. The doubled backslashes leave the line breaks for the shell's printf
// to make.
const char* kOnePartition = "printf 'label: dos\\nstart=2048, size=8192, type=83\\n' | sfdisk -q $IMG";

using Manager = SystemStorageForTest;

TEST(SystemStorageTest, CreateSetsTheLiveManager) {
  Manager m;
  ASSERT_NE(m.storage, nullptr);
  EXPECT_EQ(g_SystemStorage, m.storage);
  EXPECT_TRUE(m.storage->disks.empty());
  EXPECT_TRUE(m.storage->volumes.empty());
  EXPECT_EQ(m.storage->bootManagerDevice[0], 0);
  EXPECT_EQ(m.storage->FindDisk(0), nullptr);
}

TEST(SystemStorageTest, DisksAreFoundByNumberWithNamesAndIdentities) {
  DiskMachine machine;
  ASSERT_TRUE(machine.AddDisk("16M", kOnePartition, "\"friendlyName\": \"First Disk\"")) << machine.lastOutput;
  ASSERT_TRUE(machine.AddDisk("16M", kOnePartition, "\"bus\": \"usb\", \"friendlyName\": \"Stick\""))
      << machine.lastOutput;
  // The script does nothing, so this image stays blank. The loop below still expects the disk to
  // be initialized, without a partition table.
  ASSERT_TRUE(machine.AddDisk("16M", "true")) << machine.lastOutput;
  ASSERT_TRUE(machine.Use()) << machine.lastOutput;
  LogCapture log(machine.folder.path());
  Manager m;
  ASSERT_EQ(m.storage->Refresh(), 0u) << log.Text();
  ASSERT_EQ(m.storage->disks.size(), 3u);
  for (DWORD number = 0; number < 3; ++number) {
    CDiskStorage* disk = m.storage->FindDisk(number);
    ASSERT_NE(disk, nullptr) << number;
    EXPECT_EQ(disk->diskNumber, number);
    EXPECT_EQ(disk->initialized, 1) << number;
    EXPECT_EQ(disk->readOnly, 1);
  }
  // Numbers start at 0, so 3 is the first one past the three disks.
  EXPECT_EQ(m.storage->FindDisk(3), nullptr);
  EXPECT_EQ(Narrow(m.storage->FindDisk(0)->name), "First Disk");
  EXPECT_EQ(Narrow(m.storage->FindDisk(1)->name), "Stick");
  EXPECT_EQ(m.storage->FindDisk(0)->partitions.size(), 1u);
  // A USB disk is listed without identity text; the others have one.
  EXPECT_NE(m.storage->FindDisk(0)->idText[0], 0);
  EXPECT_EQ(m.storage->FindDisk(1)->idText[0], 0);
  EXPECT_NE(m.storage->FindDisk(2)->idText[0], 0);
  const std::string text = log.Text();
  EXPECT_NE(text.find("Skip query Id of usb disk 1"), std::string::npos) << text;
  EXPECT_NE(text.find("Found disk 0("), std::string::npos) << text;

  // A second refresh rebuilds the same list.
  ASSERT_EQ(m.storage->Refresh(), 0u);
  EXPECT_EQ(m.storage->disks.size(), 3u);
}

TEST(SystemStorageTest, ADiskThatCannotBeOpenedIsSkippedAndTheOthersStay) {
  DiskMachine machine;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(machine.AddDisk("16M", kOnePartition)) << machine.lastOutput;
  ASSERT_TRUE(machine.Use()) << machine.lastOutput;
  // The middle disk's image goes away after the machine is presented.
  std::filesystem::remove(machine.Image(1));
  LogCapture log(machine.folder.path());
  Manager m;
  ASSERT_EQ(m.storage->Refresh(), 0u);
  // Disk 2 must keep its number although disk 1 is absent: lookup goes by disk number, not by
  // position among the disks that opened.
  EXPECT_NE(m.storage->FindDisk(0), nullptr);
  EXPECT_EQ(m.storage->FindDisk(1), nullptr);
  ASSERT_NE(m.storage->FindDisk(2), nullptr);
  EXPECT_EQ(m.storage->FindDisk(2)->initialized, 1);
  EXPECT_NE(log.Text().find("Failed to open disk"), std::string::npos) << log.Text();
}

// A disk that answers the system-partition question as told.
class FakeSystemDisk : public CDiskStorage {
 public:
  FakeSystemDisk(DWORD number, int systemPartition) : CDiskStorage(number, 1, L"Fake", nullptr), system_(systemPartition) {}
  // Stores the number even when it is 0, and reports through the return value whether there is a
  // system partition.
  int HasSystemPartition(int* partitionNumber) override {
    *partitionNumber = system_;
    return system_ != 0;
  }

 private:
  int system_;
};

TEST(SystemStorageTest, SystemDiskIsTheFirstDiskWithTheSystemPartition) {
  struct Case {
    const char* what;
    std::vector<int> systemPartitions;  // per disk number; 0: none
    int disk, system, boot;
  };
  // In the third case disk 0 has none and disk 1 answers 1, so the search must stop there and disk
  // 2's answer of 4 must not show up. In the last case nothing is found and both outputs keep the
  // values they had before the call.
  const Case cases[] = {
      // The boot manager is not known: it is taken to share the system partition.
      {"system on the only disk", {2}, 0, 2, 2},
      {"system on the second disk", {0, 3}, 1, 3, 3},
      {"first of two system disks", {0, 1, 4}, 1, 1, 1},
      {"no system partition", {0, 0}, -1, 77, 88},
  };
  for (const Case& c : cases) {
    Manager m;
    for (size_t i = 0; i < c.systemPartitions.size(); ++i) {
      m.storage->disks[static_cast<DWORD>(i)] = new FakeSystemDisk(static_cast<DWORD>(i), c.systemPartitions[i]);
    }
    // Values that no case yields as a partition number, so an output left alone can be told from
    // one set to 0.
    int system = 77, boot = 88;
    EXPECT_EQ(m.storage->GetSystemDisk(&system, &boot), c.disk) << c.what;
    EXPECT_EQ(system, c.system) << c.what;
    EXPECT_EQ(boot, c.boot) << c.what;
  }
}

TEST(SystemStorageTest, RamDiskBootHasNoSystemDisk) {
  Manager m;
  m.storage->disks[0] = new FakeSystemDisk(0, 1);
  // The flag is global, so it is put back right after the call. The check in between is an EXPECT,
  // which does not leave the function on failure, so the restore is reached.
  const int saved = g_RamdiskBootDetected;
  g_RamdiskBootDetected = 1;
  int system = 5, boot = 5;
  // Disk 0 claims a system partition, yet the RAM disk flag must win. Unlike a search that finds
  // nothing, this path sets both outputs to 0.
  EXPECT_EQ(m.storage->GetSystemDisk(&system, &boot), -1);
  g_RamdiskBootDetected = saved;
  EXPECT_EQ(system, 0);
  EXPECT_EQ(boot, 0);
}

// Builds mount-manager replies: header, 24-byte entries, then the items.
class ReplyBuilder {
 public:
  struct Item {
    ULONG offset;
    USHORT length;
  };
  // The braces fix the order of evaluation from left to right, so the bytes of link, id and device
  // follow one another in items_ in that order.
  void Add(const std::wstring& link, const std::vector<BYTE>& id, const std::wstring& device) {
    entries_.push_back({Text(link), Bytes(id), Text(device)});
  }
  // Takes offsets and lengths that need not match any stored bytes. Offsets below kRelative are
  // written as given; larger ones are still shifted by Build, so 0x7FFFFFF0 with two entries is
  // written as 0x40000028, far past the end.
  void AddRaw(Item link, Item id, Item device) { entries_.push_back({link, id, device}); }
  // A zero override means the true number of entries; another value is written to the header
  // unchanged while the entries stay as they are.
  std::vector<BYTE> Build(ULONG countOverride = 0) {
    // Items start after the 8-byte header and the entry table: at 32 for one entry, at 56 for two.
    const size_t itemsAt = 8 + entries_.size() * 24;
    std::vector<BYTE> reply(itemsAt);
    reply.insert(reply.end(), items_.begin(), items_.end());
    const ULONG size = static_cast<ULONG>(reply.size());
    const ULONG count = countOverride != 0 ? countOverride : static_cast<ULONG>(entries_.size());
    std::memcpy(reply.data(), &size, 4);
    std::memcpy(reply.data() + 4, &count, 4);
    for (size_t i = 0; i < entries_.size(); ++i) {
      BYTE* e = reply.data() + 8 + i * 24;
      // Walks the three items of an entry as an array, so Entry must hold exactly these Items, in
      // the order link, id, device.
      const Item* three = &entries_[i].link;
      for (int k = 0; k < 3; ++k) {
        // Offsets recorded before the header size was known move with it.
        ULONG offset = three[k].offset >= kRelative ? three[k].offset - kRelative + static_cast<ULONG>(itemsAt)
                                                     : three[k].offset;
        std::memcpy(e + k * 8, &offset, 4);
        // The length takes two of the last four bytes of an 8-byte item; the other two stay zero
        // from the vector's construction.
        std::memcpy(e + k * 8 + 4, &three[k].length, 2);
      }
    }
    return reply;
  }

 private:
  // Marks an offset as counted from the start of the items, whose final position depends on how
  // many entries are added later. It has to be larger than any plain offset a test wants written
  // unchanged.
  static constexpr ULONG kRelative = 0x40000000;
  struct Entry {
    Item link, id, device;
  };
  // Stores two bytes per character, low byte first, with no terminator. The recorded length is
  // therefore in bytes: the 14 characters of \DosDevices\C: give 28.
  Item Text(const std::wstring& text) {
    std::vector<BYTE> bytes;
    for (WCHAR c : text) {
      bytes.push_back(static_cast<BYTE>(c & 0xFF));
      bytes.push_back(static_cast<BYTE>((c >> 8) & 0xFF));
    }
    return Bytes(bytes);
  }
  Item Bytes(const std::vector<BYTE>& bytes) {
    // The offset has to be taken before the bytes are appended, while the size of items_ is still
    // the start of this item. The length field is 16 bits wide, so an item must stay below 65536
    // bytes.
    Item item{static_cast<ULONG>(kRelative + items_.size()), static_cast<USHORT>(bytes.size())};
    items_.insert(items_.end(), bytes.begin(), bytes.end());
    return item;
  }
  std::vector<Entry> entries_;
  std::vector<BYTE> items_;
};

// The same low-byte-first form as the builder's text, for unique ids that are themselves wide
// text.
std::vector<BYTE> WideBytes(const std::wstring& text) {
  std::vector<BYTE> bytes;
  for (WCHAR c : text) {
    bytes.push_back(static_cast<BYTE>(c & 0xFF));
    bytes.push_back(static_cast<BYTE>((c >> 8) & 0xFF));
  }
  return bytes;
}

TEST(SystemStorageTest, MountPointReplyItemsAndUniqueIdForms) {
  ReplyBuilder builder;
  builder.Add(L"\\DosDevices\\C:", {0x78, 0x56, 0x34, 0x12, 0x00, 0x10}, L"\\Device\\HarddiskVolume1");
  builder.Add(L"\\??\\Volume{6e1b0b7a-0001-4000-8000-000000000001}", WideBytes(L"\\??\\SCSI#Disk"),
              L"\\Device\\HarddiskVolume2");
  builder.Add(L"\\DosDevices\\E:", WideBytes(L"_??_USBSTOR#Disk"), L"\\Device\\CdRom0");
  builder.Add(L"\\DosDevices\\F:", std::vector<BYTE>(130, 0xAB), L"\\Device\\HarddiskVolume3");
  // 400 characters exceed the text limit, so the link is cut to one less than the limit. The empty
  // id is valid and gives empty text.
  builder.Add(std::wstring(400, L'x'), {}, L"\\Device\\HarddiskVolume4");
  const std::vector<BYTE> reply = builder.Build();
  std::vector<MountPointText> points;
  ASSERT_EQ(ParseMountPoints(reply.data(), reply.size(), points), 0u);
  ASSERT_EQ(points.size(), 5u);
  EXPECT_EQ(points[0].symbolicLink, L"\\DosDevices\\C:");
  EXPECT_EQ(points[0].uniqueId, L"785634120010");
  EXPECT_EQ(points[0].deviceName, L"\\Device\\HarddiskVolume1");
  EXPECT_EQ(points[1].uniqueId, L"\\??\\SCSI#Disk");
  EXPECT_EQ(points[2].uniqueId, L"_??_USBSTOR#Disk");
  EXPECT_EQ(points[3].uniqueId, L"");  // 130 bytes and more are not shown
  EXPECT_EQ(points[4].symbolicLink.size(), SYSTEM_STORAGE_PATH_CHARS - 1);
  EXPECT_EQ(points[4].uniqueId, L"");
}

TEST(SystemStorageTest, MountPointReplyThatLiesIsReadOnlyAsFarAsItHolds) {
  struct Case {
    const char* what;
    ReplyBuilder::Item link;
    size_t expected;
  };
  // The expected number includes the good first entry, so 1 means the second was dropped and 2
  // means it was kept. 8 + 2 * 24 = 56 is where the items begin: that offset is valid and only the
  // length runs over. An item of no bytes is not an error.
  const Case cases[] = {
      {"offset past the end", {0x7FFFFFF0, 4}, 1},
      {"length past the end", {8 + 2 * 24, 0xFFFF}, 1},
      {"offset at the end with no bytes", {0, 0}, 2},
  };
  for (const Case& c : cases) {
    ReplyBuilder builder;
    builder.Add(L"\\DosDevices\\D:", {1, 2}, L"\\Device\\HarddiskVolume9");
    builder.AddRaw(c.link, {0, 0}, {0, 0});
    const std::vector<BYTE> reply = builder.Build();
    std::vector<MountPointText> points;
    // A bad entry is dropped without failing the call, and the good entry before it must come
    // through intact.
    ASSERT_EQ(ParseMountPoints(reply.data(), reply.size(), points), 0u) << c.what;
    EXPECT_EQ(points.size(), c.expected) << c.what;
    EXPECT_EQ(points[0].deviceName, L"\\Device\\HarddiskVolume9") << c.what;
  }

  // A count far beyond the reply reads only the entries it holds.
  ReplyBuilder builder;
  builder.Add(L"\\DosDevices\\D:", {1}, L"\\Device\\HarddiskVolume9");
  const std::vector<BYTE> reply = builder.Build(0xFFFFFFFF);
  std::vector<MountPointText> points;
  ASSERT_EQ(ParseMountPoints(reply.data(), reply.size(), points), 0u);
  EXPECT_EQ(points.size(), 1u);

  // Shorter than the 8-byte header, so neither the size nor the count can be read in full. The
  // vector still holds the entry from the call above, so finding it empty shows that a failed
  // parse clears old results.
  const BYTE shortReply[6] = {};
  EXPECT_EQ(ParseMountPoints(shortReply, sizeof(shortReply), points), ERROR_INVALID_DATA);
  EXPECT_TRUE(points.empty());
}

TEST(SystemStorageTest, MountPointLinksNameTheVolume) {
  WCHAR driveRoot[SYSTEM_STORAGE_PATH_CHARS] = {};
  WCHAR guidPath[SYSTEM_STORAGE_PATH_CHARS] = {};
  WCHAR guidRoot[SYSTEM_STORAGE_PATH_CHARS] = {};
  const WCHAR* guidLink = L"\\??\\Volume{0c0ffee0-0003-4000-8000-000000000003}";
  ApplyMountPointLink(L"\\DosDevices\\D:", driveRoot, guidPath, guidRoot);
  ApplyMountPointLink(guidLink, driveRoot, guidPath, guidRoot);
  // A volume with two letters keeps the last one listed; the first GUID name stays.
  ApplyMountPointLink(L"\\DosDevices\\E:", driveRoot, guidPath, guidRoot);
  ApplyMountPointLink(L"\\??\\Volume{ffffffff-0000-0000-0000-000000000000}", driveRoot, guidPath, guidRoot);
  EXPECT_EQ(std::wstring(driveRoot), L"E:\\");
  EXPECT_EQ(std::wstring(guidPath), L"\\\\?\\Volume{0c0ffee0-0003-4000-8000-000000000003}");
  EXPECT_EQ(std::wstring(guidRoot), L"\\\\?\\Volume{0c0ffee0-0003-4000-8000-000000000003}\\");
  EXPECT_EQ(VolumeRootOfLink(L"\\DosDevices\\C:"), L"C:\\");
  EXPECT_EQ(VolumeRootOfLink(guidLink), L"\\\\?\\Volume{0c0ffee0-0003-4000-8000-000000000003}\\");

  // A link too long for the fields is cut, and the fields stay terminated.
  WCHAR shortRoot[SYSTEM_STORAGE_PATH_CHARS] = {};
  WCHAR longPath[SYSTEM_STORAGE_PATH_CHARS] = {};
  WCHAR longRoot[SYSTEM_STORAGE_PATH_CHARS] = {};
  const std::wstring huge = L"\\??\\" + std::wstring(600, L'v');
  ApplyMountPointLink(huge.c_str(), shortRoot, longPath, longRoot);
  EXPECT_EQ(std::wcslen(longPath), SYSTEM_STORAGE_PATH_CHARS - 1);
  EXPECT_EQ(std::wcslen(longRoot), SYSTEM_STORAGE_PATH_CHARS - 1);
}

TEST(SystemStorageTest, MountManagerOfAGeneratedMachineIsQueried) {
  DiskMachine machine;
  // The partition has 16384 sectors from sector 2048. mkfs.vfat takes its size in 1024-byte
  // blocks, so 8192 blocks fill exactly those 16384 sectors, and --offset counts sectors.
  ASSERT_TRUE(machine.AddDisk("16M",
                              "printf 'label: dos\\nstart=2048, size=16384, type=6\\n' | sfdisk -q $IMG && "
                              "mkfs.vfat --offset=2048 $IMG 8192 >/dev/null"))
      << machine.lastOutput;
  ASSERT_TRUE(machine.Use()) << machine.lastOutput;
  std::vector<MountPointText> points;
  ASSERT_EQ(QueryMountPoints(points), 0u);
  bool volumeDevice = false;
  // rfind with position 0 can match only at the start, so this is a prefix test. One such device
  // among the points is enough.
  for (const MountPointText& p : points) volumeDevice |= p.deviceName.rfind(L"\\Device\\HarddiskVolume", 0) == 0;
  EXPECT_TRUE(volumeDevice);
  Manager m;
  EXPECT_EQ(m.storage->Refresh(), 0u);
  EXPECT_EQ(m.storage->disks.size(), 1u);
}

}  // namespace
