// A table rewrite that fails leaves the disk's table as it was. Disks of each
// kind (MBR primaries only, MBR with logical drives, GPT) with data in every
// partition get their table rewritten through the layout controls, with the
// rewrite's sector writes failing, cut short or stalled until cancelled at
// each of them in turn; sfdisk and sgdisk then read the table from before
// and every partition holds its bytes. A disk that stops taking writes
// altogether, so that nothing can be put back, still holds the old table or
// the new one. GPT entries keep their slots through a rewrite, and the
// primary entry array its place.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>

#include "platform/devices.h"
#include "platform/errors.h"
#include "platform/faults.h"
#include "platform/files.h"
#include "platform/machine.h"
#include "platform/sync.h"
#include "support/machine_fixture.h"
#include "support/sfdisk_table.h"
#include "support/sgdisk_table.h"
#include "support/test_support.h"

namespace {

using testsupport::Errors;
using testsupport::IsExtendedType;
using testsupport::RunProgram;
using testsupport::RunShell;
using testsupport::SfdiskTable;
using testsupport::SgdiskEntries;
using testsupport::SgdiskEntry;
using testsupport::TempFolder;
using testsupport::TestMachine;

const wchar_t* const kDisk = L"\\\\.\\PhysicalDrive0";
constexpr LONGLONG kMiB = 1 << 20;

// What sfdisk says of the table, the image's own path left out, so copies
// of a disk compare; its notes on a table it had to take from the backup
// copy are not part of it.
std::string Dump(const std::string& image) {
  std::string dump = RunProgram({"sfdisk", "--dump", image}, Errors::kDiscard).output;
  for (size_t at; (at = dump.find(image)) != std::string::npos;) dump.replace(at, image.size(), "disk");
  return dump;
}
// What sgdisk says of a GPT disk (of an MBR disk it makes up a new GPT each time).
std::string GptPrint(const std::string& image, bool gpt = true) {
  return gpt ? RunProgram({"sgdisk", "-p", image}, Errors::kMerge).output : std::string();
}

std::vector<char> ReadBytes(const std::string& image, std::uint64_t offset, std::uint64_t length) {
  std::vector<char> out(length);
  std::ifstream in(image, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(offset));
  in.read(out.data(), static_cast<std::streamsize>(length));
  return out;
}

// Small disks of each kind, made by sfdisk.
const char* TableOf(const std::string& kind) {
  if (kind == "mbr")
    return "label: dos\nstart=2048, size=4096, type=c\nstart=6144, size=4096, type=83\n"
           "start=12288, size=8192, type=7\n";
  if (kind == "extended")
    return "label: dos\nstart=2048, size=4096, type=c\nstart=6144, size=20480, type=5\n"
           "start=28672, size=4096, type=83\nstart=8192, size=4096, type=83\nstart=14336, size=4096, type=7\n"
           "start=20480, size=4096, type=82\n";
  return "label: gpt\nstart=2048, size=4096, type=C12A7328-F81F-11D2-BA4B-00A0C93EC93B\n"
         "start=6144, size=4096, type=E3C9E316-0B5C-4DB8-817D-F92DF00215AE\n"
         "start=10240, size=4096, type=EBD0A0A2-B9E5-4433-87C0-68B6B72699C7\n"
         "start=14336, size=4096, type=EBD0A0A2-B9E5-4433-87C0-68B6B72699C7, name=\"Data\"\n"
         "start=18432, size=4096, type=0FC63DAF-8483-4772-8E79-3D69D8477DE4, name=\"linux\"\n";
}

// disk0.img of 16 MiB with the kind's table, and the machine of it.
bool MakeDisk(const TempFolder& folder, const std::string& kind) {
  int status = -1;
  const std::string output = RunShell(
      "truncate -s 16M disk0.img && printf '" + std::string(TableOf(kind)) +
          "' | sfdisk -q --no-reread --no-tell-kernel disk0.img && "
          "printf '{\"disks\": [{\"image\": \"disk0.img\"}]}\\n' > machine.json",
      &status, folder.path(), Errors::kMerge);
  EXPECT_EQ(status, 0) << output;
  return status == 0;
}

bool UseDisk(const TempFolder& folder) {
  std::wstring error;
  const DWORD rc = UseMachineDescription(folder.File("machine.json").c_str(), &error);
  EXPECT_EQ(rc, ERROR_SUCCESS) << WideToUtf8(error);
  return rc == ERROR_SUCCESS;
}

// Random bytes at the start, the middle and the end of every partition that
// sfdisk lists (not the extended container, whose gaps hold the chain), and
// the ranges to compare afterwards.
struct PartitionData {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;  // bytes
  std::vector<std::vector<char>> bytes;
};

PartitionData FillPartitions(const std::string& image) {
  PartitionData d;
  std::mt19937 random(51);
  std::fstream out(image, std::ios::binary | std::ios::in | std::ios::out);
  for (const auto& p : SfdiskTable(image).partitions) {
    if (IsExtendedType(p.type)) continue;
    const std::uint64_t start = p.start * 512, length = p.size * 512;
    for (std::uint64_t at : {start, start + length / 2, start + length - 64 * 1024}) {
      std::vector<char> block(64 * 1024);
      for (char& c : block) c = static_cast<char>(random());
      out.seekp(static_cast<std::streamoff>(at));
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
    d.ranges.emplace_back(start, length);
  }
  out.close();
  for (const auto& [start, length] : d.ranges) d.bytes.push_back(ReadBytes(image, start, length));
  return d;
}

// "" when every partition holds the bytes it held.
std::string ChangedPartitions(const std::string& image, const PartitionData& d) {
  std::string changed;
  for (size_t i = 0; i < d.ranges.size(); ++i)
    if (ReadBytes(image, d.ranges[i].first, d.ranges[i].second) != d.bytes[i])
      changed += "partition at " + std::to_string(d.ranges[i].first / 512) + " changed; ";
  return changed;
}

// A handle on disk 0, closed when it goes.
class DiskHandle {
 public:
  explicit DiskHandle(DWORD access, DWORD flags = 0)
      : h_(CreateFileW(kDisk, access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, flags, nullptr)) {
    EXPECT_NE(h_, INVALID_HANDLE_VALUE);
  }
  ~DiskHandle() {
    if (h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
  }
  DiskHandle(const DiskHandle&) = delete;
  DiskHandle& operator=(const DiskHandle&) = delete;
  operator HANDLE() const { return h_; }

 private:
  HANDLE h_;
};

std::vector<std::uint8_t> Layout() {
  DiskHandle h(GENERIC_READ);
  std::vector<std::uint8_t> buffer(1 << 16);
  DWORD returned = 0;
  EXPECT_TRUE(DeviceIoControl(h, IOCTL_DISK_GET_DRIVE_LAYOUT_EX, nullptr, 0, buffer.data(),
                              static_cast<DWORD>(buffer.size()), &returned, nullptr))
      << GetLastError();
  buffer.resize(returned);
  return buffer;
}

class TableRewriteTest : public ::testing::Test {
 protected:
  void TearDown() override {
    ClearFaults();
    UseMachineDescription(nullptr);
  }
};

// One rewrite: the control and what it carries.
struct Rewrite {
  DWORD code;
  std::vector<std::uint8_t> in;
};

// Every partition (not a container or a link) 1 MiB shorter, as a restore
// that shrinks them sends it.
Rewrite ShrinkAll(std::vector<std::uint8_t> layout) {
  for (DWORD i = 0; i < LayoutHead(layout).PartitionCount; ++i) {
    PARTITION_INFORMATION_EX& e = MutableLayoutEntry(layout, i);
    if (e.PartitionNumber == 0 || e.PartitionLength.QuadPart == 0) continue;
    e.PartitionLength.QuadPart -= kMiB;
    e.RewritePartition = 1;
  }
  return {IOCTL_DISK_SET_DRIVE_LAYOUT_EX, std::move(layout)};
}

Rewrite Grow(DWORD number) {
  DISK_GROW_PARTITION grow{number, {}};
  grow.BytesToGrow.QuadPart = kMiB;
  std::vector<std::uint8_t> in(sizeof grow);
  std::memcpy(in.data(), &grow, sizeof grow);
  return {IOCTL_DISK_GROW_PARTITION, in};
}

struct Fault {
  const char* name;
  IoFault (*make)(ULONGLONG n);
  DWORD error;
};

const Fault kFaults[] = {
    {"error", [](ULONGLONG n) { return IoFault::FailNth(n, ERROR_IO_DEVICE).Writes(); }, ERROR_IO_DEVICE},
    {"full disk", [](ULONGLONG n) { return IoFault::FailNth(n, ERROR_DISK_FULL).Writes(); }, ERROR_DISK_FULL},
    {"short write", [](ULONGLONG n) { return IoFault::CutShort(1).Nth(n).Writes(); }, ERROR_WRITE_FAULT},
    // Cancelled by the caller, as a Cancel or a caller's time-out does.
    {"stall", [](ULONGLONG n) { return IoFault::Stall().Nth(n).Writes(); }, ERROR_OPERATION_ABORTED},
};

TEST_F(TableRewriteTest, AFailedRewriteLeavesTheTableAndTheDataAsTheyWere) {
  struct Case {
    const char* kind;
    const char* what;
    std::function<Rewrite(const std::vector<std::uint8_t>&)> rewrite;
  };
  const Case cases[] = {
      {"mbr", "shrink", ShrinkAll},
      {"mbr", "grow", [](const auto&) { return Grow(3); }},
      {"extended", "shrink", ShrinkAll},
      {"extended", "grow", [](const auto&) { return Grow(5); }},
      {"gpt", "shrink", ShrinkAll},
      {"gpt", "grow", [](const auto&) { return Grow(5); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.kind) + ", " + c.what);
    TempFolder folder("rewrite");
    ASSERT_TRUE(MakeDisk(folder, c.kind));
    const std::string image = folder / "disk0.img";
    const PartitionData data = FillPartitions(image);
    ASSERT_FALSE(data.ranges.empty());
    const bool gpt = std::string(c.kind) == "gpt";
    const std::string dump = Dump(image), printed = GptPrint(image, gpt);
    ASSERT_NE(dump.find("start="), std::string::npos) << dump;

    // How many sector writes the rewrite makes, on a copy of the disk.
    ULONGLONG writes = 0;
    {
      TempFolder copy("rewrite-copy");
      ASSERT_TRUE(std::filesystem::copy_file(image, copy / "disk0.img"));
      ASSERT_TRUE(std::filesystem::copy_file(folder / "machine.json", copy / "machine.json"));
      ASSERT_TRUE(UseDisk(copy));
      const Rewrite rewrite = c.rewrite(Layout());
      DiskHandle h(GENERIC_READ | GENERIC_WRITE);
      DWORD returned = 0;
      ASSERT_TRUE(DeviceIoControl(h, rewrite.code, const_cast<std::uint8_t*>(rewrite.in.data()),
                                  static_cast<DWORD>(rewrite.in.size()), nullptr, 0, &returned, nullptr))
          << GetLastError();
      writes = FaultTransferCount(h, FaultOps::Writes);
      EXPECT_NE(Dump(copy / "disk0.img"), dump) << "the rewrite changes the table";
    }
    ASSERT_TRUE(UseDisk(folder));
    const std::vector<std::uint8_t> layout = Layout();
    Rewrite rewrite = c.rewrite(layout);
    DWORD returned = 0;
    ASSERT_GE(writes, 1u);
    if (gpt) EXPECT_EQ(writes, 2u) << "both copies, each header with its array, the protective record as it was";

    for (const Fault& fault : kFaults) {
      for (ULONGLONG n = 1; n <= writes; ++n) {
        SCOPED_TRACE(std::string(fault.name) + " at write " + std::to_string(n) + " of " + std::to_string(writes));
        DiskHandle h(GENERIC_READ | GENERIC_WRITE, FILE_FLAG_OVERLAPPED);
        ASSERT_TRUE(ArmFault(h, fault.make(n)));
        OVERLAPPED record{};
        record.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        BOOL ok = DeviceIoControl(h, rewrite.code, rewrite.in.data(), static_cast<DWORD>(rewrite.in.size()), nullptr, 0,
                                  &returned, &record);
        if (!ok && GetLastError() == ERROR_IO_PENDING) {
          if (fault.error == ERROR_OPERATION_ABORTED) {
            EXPECT_EQ(WaitForSingleObject(record.hEvent, 100), WAIT_TIMEOUT) << "the stall holds the control";
            CancelIoEx(h, &record);
          }
          // Only the fault's own end may finish it: one still held long
          // after is let go by clearing the faults, and fails the test.
          const bool ended = WaitForSingleObject(record.hEvent, 60000) == WAIT_OBJECT_0;
          if (!ended) ClearFaults();
          EXPECT_TRUE(ended);
          ok = GetOverlappedResult(h, &record, &returned, TRUE);
        }
        EXPECT_FALSE(ok);
        EXPECT_EQ(GetLastError(), fault.error);
        CloseHandle(record.hEvent);
        ClearFaults();
        EXPECT_EQ(Dump(image), dump);
        EXPECT_EQ(GptPrint(image, gpt), printed);
        EXPECT_EQ(ChangedPartitions(image, data), "");
        EXPECT_EQ(Layout(), layout);
      }
    }
    // And without a fault the rewrite goes through.
    DiskHandle h(GENERIC_READ | GENERIC_WRITE);
    EXPECT_TRUE(DeviceIoControl(h, rewrite.code, rewrite.in.data(), static_cast<DWORD>(rewrite.in.size()), nullptr, 0,
                                &returned, nullptr));
    EXPECT_NE(Dump(image), dump);
    EXPECT_EQ(ChangedPartitions(image, data), "");
    const auto verified = RunProgram({"sfdisk", "--verify", image}, Errors::kMerge);
    EXPECT_EQ(verified.status, 0) << verified.output;
    UseMachineDescription(nullptr);
  }
}

// A disk that takes the first writes of a rewrite and then none, not even
// those that would put the old bytes back.
class StopsTakingWrites : public SectorDevice {
 public:
  StopsTakingWrites(SectorDevice& disk, int taken) : disk_(disk), left_(taken) {}
  DWORD SectorSize() const override { return disk_.SectorSize(); }
  std::uint64_t Length() const override { return disk_.Length(); }
  DWORD ReadAt(std::uint64_t offset, void* buffer, std::uint32_t length) override {
    return disk_.ReadAt(offset, buffer, length);
  }
  DWORD WriteAt(std::uint64_t offset, const void* buffer, std::uint32_t length) override {
    if (left_ == 0) return ERROR_IO_DEVICE;
    --left_;
    return disk_.WriteAt(offset, buffer, length);
  }

 private:
  SectorDevice& disk_;
  int left_;
};

// After each write of a GPT rewrite, and of an MBR rewrite that changes one
// record, the disk holds the old table or the new one, for us and for sfdisk.
TEST(TableRewriteOrder, EachWriteLeavesTheOldTableOrTheNew) {
  for (const char* kind : {"gpt", "extended"}) {
    SCOPED_TRACE(kind);
    TestMachine m(kind);
    ASSERT_TRUE(m.ok());
    const std::string image = m.Image(0);
    std::vector<std::uint8_t> layout;
    int writes = 0;
    std::string oldDump, newDump;
    {
      ImageFileDisk disk(image, 512);
      ASSERT_EQ(ReadDriveLayout(disk, layout), ERROR_SUCCESS);
    }
    // GPT: every partition shorter. MBR: the last logical drive only, one
    // record of the chain.
    std::vector<std::uint8_t> changed = layout;
    if (std::string(kind) == "gpt") {
      changed = ShrinkAll(layout).in;
    } else {
      for (DWORD i = 0; i < LayoutHead(changed).PartitionCount; ++i)
        if (LayoutEntry(changed, i).PartitionNumber == 5) MutableLayoutEntry(changed, i).PartitionLength.QuadPart -= kMiB;
    }
    oldDump = Dump(image);
    {
      TestMachine copy(kind);
      ImageFileDisk disk(copy.Image(0), 512);
      ASSERT_EQ(WriteDriveLayout(disk, changed.data(), changed.size()), ERROR_SUCCESS);
      writes = disk.writes;
      newDump = Dump(copy.Image(0));
    }
    ASSERT_NE(oldDump, newDump);
    EXPECT_EQ(writes, std::string(kind) == "gpt" ? 2 : 1);
    for (int taken = 0; taken < writes; ++taken) {
      SCOPED_TRACE("writes taken: " + std::to_string(taken));
      TestMachine copy(kind);
      ImageFileDisk disk(copy.Image(0), 512);
      StopsTakingWrites failing(disk, taken);
      EXPECT_EQ(WriteDriveLayout(failing, changed.data(), changed.size()), ERROR_IO_DEVICE);
      std::vector<std::uint8_t> now;
      ASSERT_EQ(ReadDriveLayout(disk, now), ERROR_SUCCESS);
      for (DWORD i = 0; i < LayoutHead(changed).PartitionCount; ++i) MutableLayoutEntry(changed, i).RewritePartition = 0;
      EXPECT_TRUE(now == layout || now == changed);
      const std::string dump = Dump(copy.Image(0));
      EXPECT_TRUE(dump == oldDump || dump == newDump) << dump;
    }
  }
}

// A GPT whose used entries are 1, 3 and 5: the layout lists the unused
// slots between them and numbers the partitions 1, 2, 3 as before; a rewrite
// of that layout with a partition shrunk keeps every entry in its slot.
TEST_F(TableRewriteTest, GptEntriesKeepTheirSlots) {
  TempFolder folder("slots");
  int status = -1;
  const std::string output = RunShell(
      "truncate -s 64M disk0.img && sgdisk -o -n 1:2048:+8M -n 3:0:+8M -n 5:0:+8M -t 3:0700 disk0.img >/dev/null && "
      "printf '{\"disks\": [{\"image\": \"disk0.img\"}]}\\n' > machine.json",
      &status, folder.path(), Errors::kMerge);
  ASSERT_EQ(status, 0) << output;
  ASSERT_EQ(UseMachineDescription(folder.File("machine.json").c_str()), ERROR_SUCCESS);
  const std::string image = folder / "disk0.img";

  std::vector<std::uint8_t> layout = Layout();
  ASSERT_EQ(LayoutHead(layout).PartitionStyle, PARTITION_STYLE_GPT);
  ASSERT_EQ(LayoutHead(layout).PartitionCount, 5u);
  const DWORD numbers[] = {1, 0, 2, 0, 3};
  for (DWORD i = 0; i < 5; ++i) {
    EXPECT_EQ(LayoutEntry(layout, i).PartitionNumber, numbers[i]) << i;
    EXPECT_EQ(LayoutEntry(layout, i).PartitionLength.QuadPart != 0, numbers[i] != 0) << i;
  }
  EXPECT_EQ(LayoutEntry(layout, 2).StartingOffset.QuadPart, (2048 + 16384) * 512ll);

  const std::vector<SgdiskEntry> made = {{1, 2048, 18431}, {3, 18432, 34815}, {5, 34816, 51199}};
  ASSERT_EQ(SgdiskEntries(image), made) << GptPrint(image);
  MutableLayoutEntry(layout, 2).PartitionLength.QuadPart -= kMiB;
  DiskHandle h(GENERIC_READ | GENERIC_WRITE);
  DWORD returned = 0;
  ASSERT_TRUE(DeviceIoControl(h, IOCTL_DISK_SET_DRIVE_LAYOUT_EX, layout.data(), static_cast<DWORD>(layout.size()), nullptr,
                              0, &returned, nullptr))
      << GetLastError();
  EXPECT_EQ(Layout(), layout);
  // sgdisk's own numbers are the slots: 1, 3 and 5, the third now 14336
  // sectors (7 MiB) long, the others as they were.
  const std::vector<SgdiskEntry> expected = {{1, 2048, 18431}, {3, 18432, 32767}, {5, 34816, 51199}};
  EXPECT_EQ(SgdiskEntries(image), expected) << GptPrint(image);
  const std::string verified = RunProgram({"sgdisk", "-v", image}, Errors::kMerge).output;
  EXPECT_NE(verified.find("No problems found"), std::string::npos) << verified;
}

// A rewrite of a GPT whose primary entry array sgdisk moved to sector 2048
// keeps it there, and the bytes the disk holds from sector 2 stay; a table
// at sector 2 stays there.
TEST_F(TableRewriteTest, ARewriteKeepsThePrimaryEntryArrayInItsPlace) {
  const struct {
    const char* what;
    bool moved;
    bool grow;  // else every partition shrinks
    std::vector<SgdiskEntry> expected;
  } cases[] = {
      {"moved, partitions shrunk", true, false, {{1, 4096, 18431}, {2, 20480, 34815}}},
      {"moved, partition 2 grown", true, true, {{1, 4096, 20479}, {2, 20480, 38911}}},
      {"at sector 2, partitions shrunk", false, false, {{1, 4096, 18431}, {2, 20480, 34815}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempFolder folder("array");
    int status = -1;
    const std::string output = RunShell(
        std::string("truncate -s 64M disk0.img && sgdisk -o disk0.img >/dev/null && ") +
            (c.moved ? "sgdisk -j 2048 disk0.img >/dev/null && "
                       "dd if=/dev/urandom of=disk0.img bs=512 seek=2 count=32 conv=notrunc status=none && "
                     : "") +
            "sgdisk -n 1:4096:+8M -n 2:0:+8M disk0.img >/dev/null && "
            "printf '{\"disks\": [{\"image\": \"disk0.img\"}]}\\n' > machine.json",
        &status, folder.path(), Errors::kMerge);
    ASSERT_EQ(status, 0) << output;
    ASSERT_TRUE(UseDisk(folder));
    const std::string image = folder / "disk0.img";
    const std::string place = c.moved ? "begins at sector 2048 and ends at sector 2079" : "begins at sector 2 and";
    ASSERT_NE(GptPrint(image).find(place), std::string::npos) << GptPrint(image);
    const std::vector<char> before = ReadBytes(image, 2 * 512, 32 * 512);

    Rewrite r = c.grow ? Grow(2) : ShrinkAll(Layout());
    {
      DiskHandle h(GENERIC_READ | GENERIC_WRITE);
      DWORD returned = 0;
      ASSERT_TRUE(DeviceIoControl(h, r.code, r.in.data(), static_cast<DWORD>(r.in.size()), nullptr, 0, &returned, nullptr))
          << GetLastError();
    }
    EXPECT_EQ(SgdiskEntries(image), c.expected) << GptPrint(image);
    EXPECT_NE(GptPrint(image).find(place), std::string::npos) << GptPrint(image);
    const std::string verified = RunProgram({"sgdisk", "-v", image}, Errors::kMerge).output;
    EXPECT_NE(verified.find("No problems found"), std::string::npos) << verified;
    if (c.moved) {
      EXPECT_TRUE(ReadBytes(image, 2 * 512, 32 * 512) == before) << "the bytes at sector 2 on";
    }
    UseMachineDescription(nullptr);
  }
}

}  // namespace
