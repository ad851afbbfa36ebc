// Physical drives of a generated machine through the Windows calls: open,
// transfers, the disk controls and their short-buffer codes, writing a
// layout through the control, attributes.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <fstream>

#include "platform/devices.h"
#include "platform/errors.h"
#include "platform/faults.h"
#include "platform/files.h"
#include "platform/machine.h"
#include "platform/memory.h"
#include "platform/src/machine.h"
#include "platform/sync.h"
#include "support/machine_fixture.h"
#include "support/test_support.h"

namespace {

using testsupport::CommandResult;
using testsupport::Errors;
using testsupport::RunProgram;
using testsupport::TempFolder;
using testsupport::TestMachine;

// Each test loads one generated machine with Use and opens its drives through Open. The
// TestMachine is a local of the test body, so it is destroyed before TearDown runs, while the
// recorded handles are still open.
class DiskControlsTest : public ::testing::Test {
 protected:
  // Takes the path of the machine's description and makes it the current one. A failed ASSERT here
  // only returns from this helper: the test body goes on after it.
  void Use(const TestMachine& m) {
    std::wstring error;
    std::string path = m.Description();
    // The path is widened byte by byte, which is right for ASCII paths only. The loader's own
    // error text is narrowed the same way for the failure message.
    ASSERT_EQ(UseMachineDescription(std::wstring(path.begin(), path.end()).c_str(), &error), ERROR_SUCCESS)
        << std::string(error.begin(), error.end());
  }
  // Handles go first, while the machine they belong to is still the current one; then the null
  // description drops it, so the next test does not inherit its disks.
  void TearDown() override {
    for (HANDLE h : handles) CloseHandle(h);
    UseMachineDescription(nullptr);
  }
  // Sharing both reading and writing lets a test hold a reader and a writer on the same drive at
  // once. A failed open is returned as it is and not recorded, so the caller can check
  // GetLastError straight after.
  HANDLE Open(const wchar_t* path, DWORD access = GENERIC_READ) {
    HANDLE h = CreateFileW(path, access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h != INVALID_HANDLE_VALUE) handles.push_back(h);
    return h;
  }
  // The layout by the caller's protocol: 624 bytes, doubled while 122.
  std::vector<std::uint8_t> Layout(HANDLE h, int* rounds = nullptr) {
    // 624 bytes are a head of 48 and four entries of 144, enough for a plain four-slot table.
    std::vector<std::uint8_t> buffer(624);
    for (int round = 1;; ++round) {
      DWORD returned = 0;
      if (DeviceIoControl(h, IOCTL_DISK_GET_DRIVE_LAYOUT_EX, nullptr, 0, buffer.data(), static_cast<DWORD>(buffer.size()),
                          &returned, nullptr)) {
        // Cut to the bytes really returned, so that callers can compare sizes and whole vectors
        // without a tail of unused zeros.
        buffer.resize(returned);
        if (rounds) *rounds = round;
        return buffer;
      }
      EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
      // An unexpected error or a size above 1 MiB ends the loop with an empty vector. Doubling 624
      // gives 638976 and then 1277952, so the twelfth round is the last one tried.
      if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || buffer.size() > (1u << 20)) return {};
      buffer.resize(buffer.size() * 2);
    }
  }
  // Handles that TearDown closes. A test must not close one of these itself, or it would be closed
  // twice.
  std::vector<HANDLE> handles;
};

TEST_F(DiskControlsTest, OpensOnlyTheMachinesDrives) {
  TestMachine m("minimal");
  ASSERT_TRUE(m.ok());
  Use(m);
  EXPECT_EQ(GetMachineDiskCount(), 2u);
  // Both device prefixes and any mix of case in the name have to reach the drives.
  EXPECT_NE(Open(L"\\\\.\\PhysicalDrive0"), INVALID_HANDLE_VALUE);
  EXPECT_NE(Open(L"\\\\?\\PhysicalDrive1"), INVALID_HANDLE_VALUE);
  EXPECT_NE(Open(L"\\\\.\\physicaldrive1"), INVALID_HANDLE_VALUE);
  // With two disks the valid numbers are 0 and 1. The refused names are the first number past the
  // end, a valid number with a leading zero, no number, and one too large for 32 bits; all must
  // look like a missing file.
  for (const wchar_t* bad : {L"\\\\.\\PhysicalDrive2", L"\\\\.\\PhysicalDrive01", L"\\\\.\\PhysicalDrive",
                             L"\\\\.\\PhysicalDrive99999999999"}) {
    EXPECT_EQ(Open(bad), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  }
}

TEST_F(DiskControlsTest, GeometryLengthAndTransfersFollowTheImage) {
  struct Case {
    const char* kind;
    DWORD sectorSize;
  };
  // The two kinds differ in sector size but have the same length, so the loop shows which answers
  // depend on the sector and which do not.
  for (const Case& c : {Case{"extended", 512}, Case{"gpt4k", 4096}}) {
    TestMachine m(c.kind);
    ASSERT_TRUE(m.ok());
    Use(m);
    HANDLE h = Open(L"\\\\.\\PhysicalDrive0");
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    DISK_GEOMETRY g{};
    DWORD returned = 0;
    ASSERT_TRUE(DeviceIoControl(h, IOCTL_DISK_GET_DRIVE_GEOMETRY, nullptr, 0, &g, sizeof g, &returned, nullptr));
    EXPECT_EQ(returned, sizeof g);
    EXPECT_EQ(g.BytesPerSector, c.sectorSize);
    EXPECT_EQ(g.MediaType, FixedMedia);
    GET_LENGTH_INFORMATION length{};
    ASSERT_TRUE(DeviceIoControl(h, IOCTL_DISK_GET_LENGTH_INFO, nullptr, 0, &length, sizeof length, &returned, nullptr));
    // 128 MiB, or 134217728 bytes, whatever the sector size.
    EXPECT_EQ(length.Length.QuadPart, 128ll << 20);
    // Four bytes cannot hold the 64-bit length, so the control must fail and not hand back half of
    // it.
    EXPECT_FALSE(DeviceIoControl(h, IOCTL_DISK_GET_LENGTH_INFO, nullptr, 0, &length, 4, &returned, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);

    // Sector 0 through ReadFile is the image's sector 0; a part sector is refused.
    void* page = VirtualAlloc(nullptr, 8192, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
    DWORD read = 0;
    ASSERT_TRUE(ReadFile(h, page, c.sectorSize, &read, nullptr));
    EXPECT_EQ(read, c.sectorSize);
    // The last two bytes of a boot record's first 512 are 0x55 and 0xAA. With 4096-byte sectors
    // the mark is still at byte 510, not at the end of the sector.
    EXPECT_EQ(static_cast<std::uint8_t*>(page)[510], 0x55);
    // 100 is no multiple of 512 or of 4096, so the same request is wrong for both drives.
    EXPECT_FALSE(ReadFile(h, page, 100, &read, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    // Past the end a read moves nothing.
    LARGE_INTEGER end;
    // The end is itself a multiple of both sector sizes and the length asked is one whole sector,
    // so nothing but the position can stop this read. It must succeed with zero bytes, as at the
    // end of a file, and not fail.
    end.QuadPart = length.Length.QuadPart;
    ASSERT_TRUE(SetFilePointerEx(h, end, nullptr, FILE_BEGIN));
    ASSERT_TRUE(ReadFile(h, page, c.sectorSize, &read, nullptr));
    EXPECT_EQ(read, 0u);
    VirtualFree(page, 0, MEM_RELEASE);
  }
}

TEST_F(DiskControlsTest, LayoutControlGrowsItsBufferAndMatchesTheReader) {
  TestMachine m("extended");
  ASSERT_TRUE(m.ok());
  Use(m);
  HANDLE h = Open(L"\\\\.\\PhysicalDrive0");
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  // Starts at 0, a value Layout does not report on success, so a failed walk cannot pass for a
  // right count.
  int rounds = 0;
  std::vector<std::uint8_t> layout = Layout(h, &rounds);
  // Sixteen entries of 144 bytes after the head of 48 make 2352 bytes: too many for the second
  // buffer of 1248, and within the third of 2496.
  ASSERT_EQ(layout.size(), DriveLayoutSize(16));  // four slots and three records of four
  EXPECT_EQ(rounds, 3);                           // 624, 1248, 2496 bytes
  // Reads the same image without going through the drive handle. The comparison covers each byte,
  // so padding and unused fields must agree as well as the partitions.
  ImageFileDisk disk(m.Image(0), 512);
  std::vector<std::uint8_t> direct;
  ASSERT_EQ(ReadDriveLayout(disk, direct), ERROR_SUCCESS);
  EXPECT_EQ(layout, direct);
}

TEST_F(DiskControlsTest, SetLayoutWritesAVerifiedTableAndTellsListeners) {
  TestMachine m("gpt");
  ASSERT_TRUE(m.ok());
  Use(m);
  std::atomic<int> heard{0};
  // Disk 0 adds 1 and any other disk adds 100, so a total of 1 proves exactly one call, for the
  // right disk. The lambda refers to heard, which has to outlive the registration.
  int listener = RegisterDiskLayoutListener([&](DWORD disk) { heard += disk == 0 ? 1 : 100; });
  // The read-only handle serves twice: to show that the set control needs write access, and to
  // read the table back through a handle other than the one that wrote it.
  HANDLE reader = Open(L"\\\\.\\PhysicalDrive0");
  HANDLE writer = Open(L"\\\\.\\PhysicalDrive0", GENERIC_READ | GENERIC_WRITE);
  ASSERT_NE(writer, INVALID_HANDLE_VALUE);
  std::vector<std::uint8_t> layout = Layout(reader);
  ASSERT_EQ(LayoutHead(layout).PartitionCount, 6u);
  // Drop the last partition and shrink the fourth, as a restore plan would.
  auto* head = reinterpret_cast<DRIVE_LAYOUT_INFORMATION_EX*>(layout.data());
  // The count in the head and the size of the buffer have to change together, since the control is
  // given both.
  head->PartitionCount = 5;
  layout.resize(DriveLayoutSize(5));
  // Halving the length keeps the start, so the entry still lies inside its old range and cannot
  // run into a neighbour.
  MutableLayoutEntry(layout, 3).PartitionLength.QuadPart /= 2;
  DWORD returned = 0;
  EXPECT_FALSE(DeviceIoControl(reader, IOCTL_DISK_SET_DRIVE_LAYOUT_EX, layout.data(), static_cast<DWORD>(layout.size()),
                               nullptr, 0, &returned, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  ASSERT_TRUE(DeviceIoControl(writer, IOCTL_DISK_SET_DRIVE_LAYOUT_EX, layout.data(), static_cast<DWORD>(layout.size()),
                              nullptr, 0, &returned, nullptr))
      << GetLastError();
  // Still 1 after one refused and one accepted call: the refusal told nobody.
  EXPECT_EQ(heard.load(), 1);
  // The flag is an order to the writer and not part of the stored table. It is cleared in the
  // expected copy because the layout read back is compared byte for byte.
  for (size_t i = 0; i < 5; ++i) MutableLayoutEntry(layout, i).RewritePartition = 0;
  EXPECT_EQ(Layout(reader), layout);
  // Two outside tools judge the image itself, so a mistake shared by this code's writer and reader
  // would still show. sfdisk is judged by its exit status, sgdisk by its text.
  CommandResult verify = RunProgram({"sfdisk", "--verify", m.Image(0)}, Errors::kMerge);
  EXPECT_EQ(verify.status, 0) << verify.output;
  std::string v = RunProgram({"sgdisk", "-v", m.Image(0)}, Errors::kMerge).output;
  EXPECT_NE(v.find("No problems found"), std::string::npos) << v;

  // A bad record through the control: 87, table unchanged, nobody told.
  std::vector<std::uint8_t> bad = layout;
  // Entry 1 now begins where entry 0 begins, so the two overlap.
  MutableLayoutEntry(bad, 1).StartingOffset = MutableLayoutEntry(bad, 0).StartingOffset;
  EXPECT_FALSE(DeviceIoControl(writer, IOCTL_DISK_SET_DRIVE_LAYOUT_EX, bad.data(), static_cast<DWORD>(bad.size()), nullptr,
                               0, &returned, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  // 100 bytes hold the head and part of the first entry, while the count in the head still says
  // five.
  EXPECT_FALSE(DeviceIoControl(writer, IOCTL_DISK_SET_DRIVE_LAYOUT_EX, bad.data(), 100, nullptr, 0, &returned, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(Layout(reader), layout);
  EXPECT_EQ(heard.load(), 1);
  UnregisterDiskLayoutListener(listener);
}

// An overlapped table write whose sector write stalls is pending until the
// control is cancelled, by its record or by its thread's CancelIo, as a
// stalled overlapped transfer is; then it fails with 995 and the table that
// was there stays.
TEST_F(DiskControlsTest, AStalledTableWriteEndsWhenItsControlIsCancelled) {
  TestMachine m("gpt");
  ASSERT_TRUE(m.ok());
  Use(m);
  HANDLE reader = Open(L"\\\\.\\PhysicalDrive0");
  // The table as it stands before the first round; each round must leave the disk with exactly
  // this.
  const std::vector<std::uint8_t> layout = Layout(reader);
  ASSERT_GT(LayoutHead(layout).PartitionCount, 0u);
  // A table the disk does not hold yet: one it holds needs no write.
  std::vector<std::uint8_t> changed = layout;
  // One MiB shorter, with the start unchanged, so the new table differs from the disk's but is
  // still valid.
  MutableLayoutEntry(changed, 0).PartitionLength.QuadPart -= 1 << 20;
  // Both ways share one signature so that the loop can call either. CancelIo takes no record and
  // reaches only requests issued by the calling thread, which holds here because the loop issues
  // and cancels on the same thread.
  const struct {
    const char* name;
    BOOL (*cancel)(HANDLE, OVERLAPPED*);
  } cancels[] = {{"by its record", [](HANDLE h, OVERLAPPED* o) { return CancelIoEx(h, o); }},
                 {"by its thread", [](HANDLE h, OVERLAPPED*) { return CancelIo(h); }}};
  for (const auto& c : cancels) {
    SCOPED_TRACE(c.name);
    // Not opened through Open, which passes no flags: without FILE_FLAG_OVERLAPPED the control
    // would block this thread in the stall, and the cancel below would never be reached.
    HANDLE writer = CreateFileW(L"\\\\.\\PhysicalDrive0", GENERIC_READ | GENERIC_WRITE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED,
                                nullptr);
    ASSERT_NE(writer, INVALID_HANDLE_VALUE);
    handles.push_back(writer);
    // Armed before the control is sent, and for writes only, so that the sector write is what
    // stalls.
    ASSERT_TRUE(ArmFault(writer, IoFault::Stall().Writes()));
    // The record and its event must stay alive until the control has ended, so no path after the
    // request is pending may leave this scope before that.
    OVERLAPPED record{};
    // A manual-reset event, not signalled at first: it stays set after the wait below, so the
    // final query for the result finds it set too.
    record.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    DWORD returned = 0;
    EXPECT_FALSE(DeviceIoControl(writer, IOCTL_DISK_SET_DRIVE_LAYOUT_EX, changed.data(),
                                 static_cast<DWORD>(changed.size()), nullptr, 0, &returned, &record));
    EXPECT_EQ(GetLastError(), ERROR_IO_PENDING);
    EXPECT_EQ(WaitForSingleObject(record.hEvent, 100), WAIT_TIMEOUT) << "the stall holds the control";
    EXPECT_TRUE(c.cancel(writer, &record));
    // Only the cancel may end it: a control still held long after is let go
    // by clearing the faults, and fails the test.
    const bool ended = WaitForSingleObject(record.hEvent, 60000) == WAIT_OBJECT_0;
    // Must come before GetOverlappedResult, which waits without a limit: if the cancel had no
    // effect, the stall would otherwise hang the test there. It also gives the next round a start
    // without faults.
    ClearFaults();
    EXPECT_TRUE(ended) << "the cancel did not reach the stalled write";
    EXPECT_FALSE(GetOverlappedResult(writer, &record, &returned, TRUE));
    EXPECT_EQ(GetLastError(), ERROR_OPERATION_ABORTED);
    CloseHandle(record.hEvent);
    // The old table is also what the next round relies on: if the change had been written, that
    // round's request would need no write and could not stall.
    EXPECT_EQ(Layout(reader), layout);
  }
}

// The order of the steps counts: the grow needs the generated partitions, the delete leaves the
// disk raw, and the create then starts from that raw disk.
TEST_F(DiskControlsTest, CreateDeleteAndGrowThroughTheControls) {
  TestMachine m("gpt");
  ASSERT_TRUE(m.ok());
  Use(m);
  HANDLE h = Open(L"\\\\.\\PhysicalDrive0", GENERIC_READ | GENERIC_WRITE);
  DWORD returned = 0;
  // Partition numbers count from 1 and layout entries from 0, so number 6 here is entry 5 below.
  DISK_GROW_PARTITION grow{6, {}};
  grow.BytesToGrow.QuadPart = 1 << 20;
  ASSERT_TRUE(DeviceIoControl(h, IOCTL_DISK_GROW_PARTITION, &grow, sizeof grow, nullptr, 0, &returned, nullptr));
  // The partition had 40960 sectors of 512 bytes, 20971520 bytes; one MiB more makes 22020096.
  EXPECT_EQ(LayoutEntry(Layout(h), 5).PartitionLength.QuadPart, (40960ll << 9) + (1 << 20));
  // Eight bytes end just before BytesToGrow, so the request names a partition but no amount.
  EXPECT_FALSE(DeviceIoControl(h, IOCTL_DISK_GROW_PARTITION, &grow, 8, nullptr, 0, &returned, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

  ASSERT_TRUE(DeviceIoControl(h, IOCTL_DISK_DELETE_DRIVE_LAYOUT, nullptr, 0, nullptr, 0, &returned, nullptr));
  EXPECT_EQ(LayoutHead(Layout(h)).PartitionStyle, PARTITION_STYLE_RAW);
  CREATE_DISK create{};
  create.PartitionStyle = PARTITION_STYLE_GPT;
  create.Gpt.DiskId = {0xC0FFEE, 1, 0x4002, {0x80, 1, 2, 3, 4, 5, 6, 7}};
  // CREATE_DISK takes 24 bytes for GPT: the style, a 16-byte id and the partition limit. 20 bytes
  // leave out the limit.
  EXPECT_FALSE(DeviceIoControl(h, IOCTL_DISK_CREATE_DISK, &create, 20, nullptr, 0, &returned, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  ASSERT_TRUE(DeviceIoControl(h, IOCTL_DISK_CREATE_DISK, &create, sizeof create, nullptr, 0, &returned, nullptr));
  std::vector<std::uint8_t> layout = Layout(h);
  EXPECT_EQ(LayoutHead(layout).PartitionStyle, PARTITION_STYLE_GPT);
  // Creating a disk writes an empty table of the style; partitions come only with a later layout.
  EXPECT_EQ(LayoutHead(layout).PartitionCount, 0u);
  EXPECT_TRUE(DeviceIoControl(h, IOCTL_DISK_UPDATE_PROPERTIES, nullptr, 0, nullptr, 0, &returned, nullptr));
}

TEST_F(DiskControlsTest, AttributesGuardWrites) {
  TestMachine m("mbr");
  ASSERT_TRUE(m.ok());
  Use(m);
  HANDLE h = Open(L"\\\\.\\PhysicalDrive0", GENERIC_READ | GENERIC_WRITE);
  GET_DISK_ATTRIBUTES got{};
  DWORD returned = 0;
  ASSERT_TRUE(DeviceIoControl(h, IOCTL_DISK_GET_DISK_ATTRIBUTES, nullptr, 0, &got, sizeof got, &returned, nullptr));
  EXPECT_EQ(got.Attributes, 0u);
  SET_DISK_ATTRIBUTES set{};
  // Version carries the size of the structure, and the control checks it, as the last step of this
  // test shows.
  set.Version = sizeof set;
  set.Attributes = DISK_ATTRIBUTE_OFFLINE | DISK_ATTRIBUTE_READ_ONLY;
  // The mask says which bits to change and Attributes gives their new values. 3 covers offline (1)
  // and read-only (2).
  set.AttributesMask = 3;
  ASSERT_TRUE(DeviceIoControl(h, IOCTL_DISK_SET_DISK_ATTRIBUTES, &set, sizeof set, nullptr, 0, &returned, nullptr));
  ASSERT_TRUE(DeviceIoControl(h, IOCTL_DISK_GET_DISK_ATTRIBUTES, nullptr, 0, &got, sizeof got, &returned, nullptr));
  EXPECT_EQ(got.Attributes, 3u);
  // Reading the layout still works on a disk that is offline and read-only; only writing it back
  // is refused.
  std::vector<std::uint8_t> layout = Layout(h);
  EXPECT_FALSE(DeviceIoControl(h, IOCTL_DISK_SET_DRIVE_LAYOUT_EX, layout.data(), static_cast<DWORD>(layout.size()), nullptr,
                               0, &returned, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_WRITE_PROTECT);
  void* page = VirtualAlloc(nullptr, 4096, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
  DWORD written = 0;
  // The guard covers plain sector writes as well as the layout control, with the same code.
  EXPECT_FALSE(WriteFile(h, page, 512, &written, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_WRITE_PROTECT);
  // What the restore's online step sends: both cleared.
  set.Attributes = 0;
  // The mask is still 3, so zero in Attributes clears both bits; with a mask of 0 it would change
  // nothing.
  ASSERT_TRUE(DeviceIoControl(h, IOCTL_DISK_SET_DISK_ATTRIBUTES, &set, sizeof set, nullptr, 0, &returned, nullptr));
  LARGE_INTEGER at;
  // Byte 51200, the start of sector 100: aligned for the write, and away from the partition table
  // in sector 0.
  at.QuadPart = 512 * 100;
  ASSERT_TRUE(SetFilePointerEx(h, at, nullptr, FILE_BEGIN));
  EXPECT_TRUE(WriteFile(h, page, 512, &written, nullptr));
  // The structure is larger than 16 bytes, so this size must be refused even though the buffer
  // passed is complete.
  set.Version = 16;
  EXPECT_FALSE(DeviceIoControl(h, IOCTL_DISK_SET_DISK_ATTRIBUTES, &set, sizeof set, nullptr, 0, &returned, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  VirtualFree(page, 0, MEM_RELEASE);
}

TEST_F(DiskControlsTest, StoragePropertyAndDeviceNumber) {
  TestMachine m("gpt4k");
  ASSERT_TRUE(m.ok());
  Use(m);
  HANDLE h = Open(L"\\\\.\\PhysicalDrive0");
  STORAGE_PROPERTY_QUERY q{StorageDeviceProperty, PropertyStandardQuery, {0}};
  std::uint8_t buffer[1024];
  DWORD returned = 0;
  // Too small even for the 8-byte header, so the caller learns nothing, not even the size it
  // needs.
  EXPECT_FALSE(DeviceIoControl(h, IOCTL_STORAGE_QUERY_PROPERTY, &q, sizeof q, buffer, 4, &returned, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  // Room for the header but not for the strings behind the descriptor: the call fails with a
  // different code, yet fills in the header, whose Size tells how much to ask for next.
  EXPECT_FALSE(DeviceIoControl(h, IOCTL_STORAGE_QUERY_PROPERTY, &q, sizeof q, buffer, 40, &returned, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_MORE_DATA);
  STORAGE_DESCRIPTOR_HEADER header;
  std::memcpy(&header, buffer, sizeof header);
  ASSERT_GT(header.Size, 40u);
  ASSERT_TRUE(DeviceIoControl(h, IOCTL_STORAGE_QUERY_PROPERTY, &q, sizeof q, buffer, header.Size, &returned, nullptr));
  EXPECT_EQ(returned, header.Size);
  STORAGE_DEVICE_DESCRIPTOR desc;
  std::memcpy(&desc, buffer, sizeof desc);
  EXPECT_EQ(desc.BusType, BusTypeSas);
  // String fields are offsets from the start of the buffer, and 0 means that there is no such
  // string. Both bounds are checked before the offset is used as a pointer.
  ASSERT_GT(desc.SerialNumberOffset, 0u);
  ASSERT_LT(desc.SerialNumberOffset, returned);
  EXPECT_STREQ(reinterpret_cast<const char*>(buffer + desc.SerialNumberOffset), "TRX0000000000001");
  // Four bytes end inside the query, before its QueryType.
  EXPECT_FALSE(DeviceIoControl(h, IOCTL_STORAGE_QUERY_PROPERTY, &q, 4, buffer, sizeof buffer, &returned, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

  STORAGE_DEVICE_NUMBER n{};
  ASSERT_TRUE(DeviceIoControl(h, IOCTL_STORAGE_GET_DEVICE_NUMBER, nullptr, 0, &n, sizeof n, &returned, nullptr));
  EXPECT_EQ(n.DeviceType, FILE_DEVICE_DISK);
  EXPECT_EQ(n.DeviceNumber, 0u);
  // A control code the drive does not know.
  EXPECT_FALSE(DeviceIoControl(h, 0x12345678, nullptr, 0, nullptr, 0, &returned, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_FUNCTION);
}

TEST_F(DiskControlsTest, ABadDescriptionGivesNoDisksAndItsError) {
  TempFolder folder;
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before the loader reads it.
  std::ofstream(folder / "machine.json") << "{\"disks\": [{\"image\": \"gone.img\"}]}";
  std::string path = folder / "machine.json";
  std::wstring error;
  EXPECT_EQ(UseMachineDescription(std::wstring(path.begin(), path.end()).c_str(), &error), ERROR_INVALID_DATA);
  // rfind from position 0 is a test for a prefix: the message begins with the path of the wrong
  // field, and what follows is left open.
  EXPECT_EQ(error.rfind(L"disks[0].image: no such file", 0), 0u);
  // The error is also kept for callers that did not load the description themselves.
  EXPECT_EQ(GetMachineLoadError(), error);
  EXPECT_EQ(GetMachineDiskCount(), 0u);
  EXPECT_EQ(Open(L"\\\\.\\PhysicalDrive0"), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

}  // namespace
