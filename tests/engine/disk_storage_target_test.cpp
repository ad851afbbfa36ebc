// The disk target over a generated machine, fed hand-made frames on the
// synchronous path (the poll thread's WriteFrame) and the overlapped one (a
// write-pool thread's ProcessRequest): the first sector and a GPT's own
// sectors held back until Finalize and never written after a failure, a
// layout the system refuses leaving no boot record, planned moves, one partition
// into a larger one, writes outside the destination refused, write faults,
// short writes and a stalled write.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "engine/disk_storage_target.h"
#include "engine/disk_target_map.h"
#include "image/codec_table.h"
#include "platform/errors.h"
#include "platform/faults.h"
#include "platform/machine.h"
#include "support/test_support.h"
#include "platform/memory.h"
#include "platform/threads.h"
#include "platform/timeouts.h"
#include "storage/partition_storage.h"
#include "support/fakes.h"
#include "support/worker_feed.h"

namespace {

constexpr UINT64 MiB = 0x100000;
constexpr DWORD kWholeDisk = 0x80000000u;
constexpr const char* kSfdisk = "sfdisk -q --no-reread --no-tell-kernel";

// Disk 0: the MBR disk the image was taken of (partitions at 1M and 30M,
// 10M each); 1: a blank disk; 2: partition 1 at 2M of 20M and partition 2
// at 24M of 8M; 3: a GPT disk like disk 0; 4 and 5: more blank disks; 6: a
// blank disk of 32M, too small for disk 0's layout.
const std::string kScript = std::string("set -e; for d in 0 1 2 3 4 5; do truncate -s 64M disk$d.img; done; truncate -s 32M disk6.img;") +
                            "printf 'label: dos\\nlabel-id: 0x5eed0001\\nstart=2048, size=20480, type=7\\n"
                            "start=61440, size=20480, type=83\\n' | " + kSfdisk + " disk0.img;"
                            "printf 'label: dos\\nstart=4096, size=40960, type=7\\nstart=49152, size=16384, "
                            "type=83\\n' | " + kSfdisk + " disk2.img;"
                            "printf 'label: gpt\\nlabel-id: 5EED0000-1111-4222-8333-444455556666\\n"
                            "start=2048, size=20480, type=EBD0A0A2-B9E5-4433-87C0-68B6B72699C7, "
                            "uuid=5EED0000-0001-4000-8000-000000000001\\nstart=61440, size=20480, "
                            "type=0FC63DAF-8483-4772-8E79-3D69D8477DE4, uuid=5EED0000-0002-4000-8000-000000000002\\n'"
                            " | " + kSfdisk + " disk3.img;"
                            "printf '{\"disks\": [{\"image\": \"disk0.img\"}, {\"image\": \"disk1.img\"}, "
                            "{\"image\": \"disk2.img\"}, {\"image\": \"disk3.img\"}, {\"image\": \"disk4.img\"}, "
                            "{\"image\": \"disk5.img\"}, {\"image\": \"disk6.img\"}]}' "
                            "> machine.json";

std::string Shell(const std::string& command) {
  return testsupport::RunShell(command, nullptr, {}, testsupport::Errors::kMerge);
}

// The byte the image holds at a disk offset: differs between sectors and
// between blocks, never all zero over a sector.
BYTE ImageByte(UINT64 offset) { return static_cast<BYTE>(((offset >> 9) * 37 + (offset >> 20) * 11 + offset) | 1); }

struct Piece {
  UINT64 offset;  // disk offset in the image
  DWORD length;
};

// One frame of plain extents of block `key` in a page-aligned pool buffer.
struct TestFrame {
  TestFrame(UINT64 key, const std::vector<Piece>& pieces)
      : buffer(static_cast<BYTE*>(VirtualAlloc(nullptr, FRAME_BUFFER_SIZE, MEM_COMMIT, PAGE_READWRITE))) {
    frame.Key = frame.Offset = key;
    frame.Length = static_cast<DWORD>(MiB);
    frame.Buffer = buffer;
    for (const Piece& p : pieces) {
      BASIC_FRAME_EXTENT& e = frame.Extents[frame.ExtentCount++];
      e = BASIC_FRAME_EXTENT{0, static_cast<DWORD>(p.offset - key), bytes, p.length, p.length, 0};
      for (DWORD i = 0; i < p.length; ++i) buffer[bytes + i] = ImageByte(p.offset + i);
      bytes += p.length;
    }
  }
  ~TestFrame() { VirtualFree(buffer, 0, MEM_RELEASE); }
  TestFrame(const TestFrame&) = delete;
  TestFrame& operator=(const TestFrame&) = delete;
  BYTE* buffer;
  BASIC_FRAME_HEADER frame{};
  DWORD bytes = 0;
};

enum class Path { Sync, Overlapped };

class DiskTargetTest : public ::testing::Test {
 protected:
  // The machine is made once; each test gets its destinations back as the
  // script left them (the tables of disks 0, 2 and 3 live in their first
  // sectors and the GPT's tail, which no test writes on disks 0 and 3).
  static void SetUpTestSuite() {
    scratch = new testsupport::TempFolder("dst");
    made = Shell("cd " + scratch->path() + " && " + kScript);
    std::ifstream in(scratch->path() + "/disk2.img", std::ios::binary);
    in.read(reinterpret_cast<char*>(disk2Table), sizeof disk2Table);
  }
  static void TearDownTestSuite() {
    delete scratch;
    scratch = nullptr;
  }
  void SetUp() override {
    ASSERT_EQ(ImageLibInit(), 0u);
    ASSERT_TRUE(scratch->ok());
    folder = scratch->path();
    for (DWORD n : {1, 2, 4, 5, 6}) {
      const std::string image = folder + "/disk" + std::to_string(n) + ".img";
      std::error_code ignored;
      const auto size = std::filesystem::file_size(image, ignored);
      std::filesystem::resize_file(image, 0, ignored);
      std::filesystem::resize_file(image, size, ignored);
    }
    std::fstream out(folder + "/disk2.img", std::ios::binary | std::ios::in | std::ios::out);
    out.write(reinterpret_cast<const char*>(disk2Table), sizeof disk2Table);
    out.close();
    const std::string json = folder + "/machine.json";
    ASSERT_EQ(UseMachineDescription(std::wstring(json.begin(), json.end()).c_str()), 0u) << made;
  }
  void TearDown() override {
    ClearFaults();
    HoldTransfers(false);
    ResetSystemTimeoutsForTest();
    Done();
    UseMachineDescription(nullptr);
    ImageLibUninit();
  }

  // The drive layout of disk n as the image would carry it.
  std::vector<BYTE> LayoutOf(DWORD n) {
    CDiskStorage disk(n, 1, L"Source", nullptr);
    EXPECT_EQ(disk.Initialize(), 0u);
    if (disk.layout == nullptr) return {};
    const BYTE* bytes = reinterpret_cast<const BYTE*>(disk.layout);
    return std::vector<BYTE>(bytes, bytes + DriveLayoutSize(disk.layout->PartitionCount));
  }
  static DRIVE_LAYOUT_INFORMATION_EX* AsLayout(std::vector<BYTE>& bytes) {
    return reinterpret_cast<DRIVE_LAYOUT_INFORMATION_EX*>(bytes.data());
  }

  // A target over disk n; the synchronous path is a disk that cannot do
  // overlapped I/O, as the poll thread then writes itself.
  DWORD Make(DWORD n, DWORD set, DWORD force, Path path, std::vector<BYTE>& image,
             std::vector<BYTE>* moved = nullptr, DWORD sourceSet = 0, bool start = true) {
    auto* disk = new CDiskStorage(n, 0, L"Destination", nullptr);
    disk->asyncCapable = path == Path::Overlapped ? 1 : 0;
    target = std::make_unique<CDiskStorageTarget>(disk, set, force);
    DiskTargetLayouts layouts;
    layouts.imageLayout = AsLayout(image);
    layouts.imageLayoutBytes = image.size();
    if (moved != nullptr) {
      layouts.newLayout = AsLayout(*moved);
      layouts.newLayoutBytes = moved->size();
    }
    layouts.sourceSet = sourceSet;
    const DWORD rc = target->Configure(layouts);
    if (rc != 0) return rc;
    EXPECT_EQ(target->IsAsynchronous(), path == Path::Overlapped);
    EXPECT_EQ(target->ThreadCtxInit(), 0u);
    contexts = true;
    return start ? target->ResetStream() : 0;
  }
  // The test thread's contexts go with the target.
  void Done() {
    if (target && contexts) target->ThreadCtxUninit();
    contexts = false;
    target.reset();
  }

  // What the task's threads do with one frame on either path.
  DWORD Feed(TestFrame& f, Path path) {
    if (path == Path::Sync) return target->WriteFrame(&f.frame, f.bytes, f.frame.Key);
    return ProcessAsWorker(*target, &f.frame);
  }

  std::vector<BYTE> DiskBytes(DWORD n, UINT64 offset, size_t length) {
    std::vector<BYTE> out(length);
    std::ifstream in(folder + "/disk" + std::to_string(n) + ".img", std::ios::binary);
    in.seekg(static_cast<std::streamoff>(offset));
    in.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(length));
    return out;
  }
  static std::vector<BYTE> ImageBytes(UINT64 offset, size_t length) {
    std::vector<BYTE> out(length);
    for (size_t i = 0; i < length; ++i) out[i] = ImageByte(offset + i);
    return out;
  }
  // Faults go on the handle the target writes through.
  bool Arm(const IoFault& fault) {
    return ArmFault(static_cast<CDiskStorage*>(target->GetStorage())->handle, fault);
  }
  // Write transfers the target has issued to its disk so far.
  ULONGLONG Writes() {
    return FaultTransferCount(static_cast<CDiskStorage*>(target->GetStorage())->handle, FaultOps::Writes);
  }
  std::string Table(DWORD n) {
    return Shell("sfdisk -d " + folder + "/disk" + std::to_string(n) + ".img 2>/dev/null | grep -v -e '^device' -e '^unit'"
                 " -e '^first-lba' -e '^last-lba' -e '^sector-size' | sed 's/^[^:]*://'");
  }

  static testsupport::TempFolder* scratch;
  static std::string made;
  static BYTE disk2Table[512];
  std::string folder;
  std::unique_ptr<CDiskStorageTarget> target;
  bool contexts = false;
};

testsupport::TempFolder* DiskTargetTest::scratch = nullptr;
std::string DiskTargetTest::made;
BYTE DiskTargetTest::disk2Table[512];

// Sector 0 with the gap after it, data in both partitions.
std::vector<std::unique_ptr<TestFrame>> WholeDiskFrames() {
  std::vector<std::unique_ptr<TestFrame>> frames;
  frames.push_back(std::make_unique<TestFrame>(0, std::vector<Piece>{{0, 0x10000}, {0x40000, 0x1000}}));
  frames.push_back(std::make_unique<TestFrame>(1 * MiB, std::vector<Piece>{{1 * MiB, 0x20000}}));
  frames.push_back(std::make_unique<TestFrame>(35 * MiB, std::vector<Piece>{{35 * MiB + 0x8000, 0x4000}}));
  return frames;
}

TEST_F(DiskTargetTest, WholeDiskKeepsTheFirstSectorForFinalize) {
  struct Case {
    const char* name;
    DWORD source;
    DWORD destination;
    Path path;
  };
  for (const Case& c : {Case{"mbr sync", 0, 1, Path::Sync}, Case{"mbr overlapped", 0, 4, Path::Overlapped},
                        Case{"gpt overlapped", 3, 5, Path::Overlapped}}) {
    SCOPED_TRACE(c.name);
    std::vector<BYTE> image = LayoutOf(c.source);
    ASSERT_FALSE(image.empty());
    ASSERT_EQ(Make(c.destination, kWholeDisk | 3, 0, c.path, image), 0u) << target->GetErrorText();
    auto frames = WholeDiskFrames();
    UINT64 total = 0;
    for (auto& f : frames) {
      ASSERT_EQ(Feed(*f, c.path), 0u);
      total += f->bytes;
    }
    // Until Finalize the disk has no boot sector of the image, but all else;
    // on a GPT disk all before its first usable byte (1M here) waits too.
    const bool gpt = c.source == 3;
    const DWORD held = gpt ? 0x10000 + 0x1000 : 512;
    EXPECT_EQ(DiskBytes(c.destination, 0, 512), std::vector<BYTE>(512, 0));
    EXPECT_EQ(target->GetProcessedBytes(), total - held);
    if (gpt) {
      EXPECT_EQ(DiskBytes(c.destination, 512, 0x10000 - 512), std::vector<BYTE>(0x10000 - 512, 0));
    } else {
      EXPECT_EQ(DiskBytes(c.destination, 512, 0x10000 - 512), ImageBytes(512, 0x10000 - 512));
    }
    EXPECT_EQ(DiskBytes(c.destination, 1 * MiB, 0x20000), ImageBytes(1 * MiB, 0x20000));
    EXPECT_EQ(DiskBytes(c.destination, 35 * MiB + 0x8000, 0x4000), ImageBytes(35 * MiB + 0x8000, 0x4000));
    ASSERT_EQ(target->Finalize(), 0u) << target->GetErrorText();
    EXPECT_EQ(Table(c.destination), Table(c.source));
    // What the layout update wrote counts as the held-back bytes.
    EXPECT_EQ(target->GetProcessedBytes(), total);
    // The boot code is the image's; the table is the layout's.
    if (!gpt) EXPECT_EQ(DiskBytes(c.destination, 0, 440), ImageBytes(0, 440));
    Done();
  }
}

// Configure only checks: the clean waits for the task's start (ResetStream),
// so a refusal before it leaves the disk as it was.
TEST_F(DiskTargetTest, TheDiskIsCleanedOnlyOnceTheTaskStarts) {
  std::vector<BYTE> image = LayoutOf(0);
  const std::string before = Table(2);
  ASSERT_NE(before, "");
  // Without force, a disk with partitions is not cleaned at all.
  ASSERT_EQ(Make(2, kWholeDisk | 3, 0, Path::Overlapped, image), TRX_ERROR_DISK_HAS_PARTITIONS);
  EXPECT_EQ(Table(2), before);
  Done();
  ASSERT_EQ(Make(2, kWholeDisk | 3, 1, Path::Overlapped, image, nullptr, 0, false), 0u) << target->GetErrorText();
  EXPECT_EQ(Table(2), before);
  EXPECT_EQ(target->ResetStream(), 0u);
  EXPECT_EQ(Table(2), "");
  Done();
  // A layout that does not fit the disk is refused before anything is done.
  ASSERT_EQ(Make(6, kWholeDisk | 3, 1, Path::Overlapped, image), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(Writes(), 0u);
  Done();
  // So is a layout record that holds fewer entries than its count says.
  image.resize(image.size() - 144);
  ASSERT_EQ(Make(1, kWholeDisk | 3, 1, Path::Overlapped, image), static_cast<DWORD>(ERROR_INVALID_DATA));
  EXPECT_EQ(Writes(), 0u);
}

// Nothing that makes a disk look partitioned reaches it before the last
// write: neither the boot sector nor, for GPT, either header or entry array,
// even when the frames carrying them came before the failing one.
TEST_F(DiskTargetTest, FailedWritesLeaveNothingThatLooksPartitioned) {
  struct Case {
    const char* name;
    DWORD source;
    Path path;
    IoFault fault;
    DWORD expected;
  };
  // The write at 1M is the second frame's, inside partition 1.
  const std::vector<Case> cases = {
      {"sync fault", 0, Path::Sync, IoFault::FailAt(1 * MiB, ERROR_IO_DEVICE).Writes(), ERROR_IO_DEVICE},
      {"sync short", 0, Path::Sync, IoFault::CutShort(0x1000).Writes().At(1 * MiB), ERROR_WRITE_FAULT},
      {"overlapped fault", 0, Path::Overlapped, IoFault::FailAt(1 * MiB, ERROR_IO_DEVICE).Writes(), ERROR_IO_DEVICE},
      {"overlapped short", 0, Path::Overlapped, IoFault::CutShort(0x1000).Writes().At(1 * MiB), ERROR_WRITE_FAULT},
      {"gpt sync fault", 3, Path::Sync, IoFault::FailAt(1 * MiB, ERROR_IO_DEVICE).Writes(), ERROR_IO_DEVICE},
      {"gpt overlapped short", 3, Path::Overlapped, IoFault::CutShort(0x1000).Writes().At(1 * MiB),
       ERROR_WRITE_FAULT},
  };
  constexpr UINT64 kTail = 64 * MiB - 33 * 512;  // backup entry array and header
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<BYTE> image = LayoutOf(c.source);
    ASSERT_EQ(Make(1, kWholeDisk | 3, 0, c.path, image), 0u) << target->GetErrorText();
    ASSERT_TRUE(Arm(c.fault));
    // The source's real first 64 KiB and last sectors, as a backup carries them.
    TestFrame head(0, {{0, 0x10000}});
    TestFrame tail(kTail & ~(MiB - 1), {{kTail, 33 * 512}});
    const std::vector<BYTE> headBytes = DiskBytes(c.source, 0, 0x10000);
    const std::vector<BYTE> tailBytes = DiskBytes(c.source, kTail, 33 * 512);
    std::memcpy(head.buffer, headBytes.data(), headBytes.size());
    std::memcpy(tail.buffer, tailBytes.data(), tailBytes.size());
    ASSERT_EQ(Feed(head, c.path), 0u);
    ASSERT_EQ(Feed(tail, c.path), 0u);
    TestFrame data(1 * MiB, {{1 * MiB, 0x20000}});
    const UINT64 before = target->GetProcessedBytes();
    EXPECT_EQ(Feed(data, c.path), c.expected);
    // Nothing of the failed write counts, and the failure is the target's.
    EXPECT_EQ(target->GetProcessedBytes(), before);
    EXPECT_EQ(target->GetLastErrorCode(), c.expected);
    EXPECT_EQ(target->Finalize(), c.expected);
    EXPECT_EQ(DiskBytes(1, 0, 34 * 512), std::vector<BYTE>(34 * 512, 0)) << "boot sector, GPT header or array";
    EXPECT_EQ(DiskBytes(1, kTail, 33 * 512), std::vector<BYTE>(33 * 512, 0)) << "backup GPT array or header";
    EXPECT_EQ(Table(1), "");
    Done();
    ClearFaults();
  }
}

// A layout the system refuses (a logical partition's link record at the
// partition's own start) fails the update, and the disk keeps no boot
// record: the boot code alone, without a table or the boot signature.
TEST_F(DiskTargetTest, ALayoutTheSystemRefusesLeavesNoBootRecord) {
  ASSERT_EQ(Shell("cd " + folder + " && printf 'label: dos\\nstart=2048, size=20480, type=7\\n"
                  "start=30720, size=40960, type=5\\nstart=32768, size=8192, type=83\\n"
                  "start=43008, size=8192, type=83\\n' | " + kSfdisk + " disk2.img && echo ok"), "ok\n");
  std::vector<BYTE> image = LayoutOf(2);
  ASSERT_EQ(AsLayout(image)->PartitionCount, 12u);
  std::vector<BYTE> moved = image;
  // The second logical partition moves 1M up; its link follows it, with no
  // room left for the record in front of it.
  DRIVE_LAYOUT_INFORMATION_EX* layout = AsLayout(moved);
  layout->PartitionEntry[8].StartingOffset.QuadPart += MiB;
  layout->PartitionEntry[5].StartingOffset = layout->PartitionEntry[8].StartingOffset;
  ASSERT_EQ(Make(1, kWholeDisk | 0x3F, 0, Path::Sync, image, &moved), 0u) << target->GetErrorText();
  TestFrame first(0, {{0, 512}});
  ASSERT_EQ(Feed(first, Path::Sync), 0u);
  EXPECT_EQ(target->Finalize(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  const std::vector<BYTE> sector = DiskBytes(1, 0, 512);
  EXPECT_EQ(std::vector<BYTE>(sector.begin() + 446, sector.end()), std::vector<BYTE>(66, 0));
  EXPECT_EQ(Table(1), "");
}

TEST_F(DiskTargetTest, PlannedMovesWritePartitionsAtTheirNewOffsets) {
  std::vector<BYTE> image = LayoutOf(0);
  std::vector<BYTE> moved = image;
  // Partition 1 moves from 1M to 14M; partition 2 stays at 30M.
  AsLayout(moved)->PartitionEntry[0].StartingOffset.QuadPart = 14 * MiB;
  ASSERT_EQ(Make(1, kWholeDisk | 3, 0, Path::Overlapped, image, &moved), 0u) << target->GetErrorText();
  auto frames = WholeDiskFrames();
  for (auto& f : frames) ASSERT_EQ(Feed(*f, Path::Overlapped), 0u);
  ASSERT_EQ(target->Finalize(), 0u) << target->GetErrorText();
  EXPECT_EQ(DiskBytes(1, 0x40000, 0x1000), ImageBytes(0x40000, 0x1000));  // outside: at its image offset
  EXPECT_EQ(DiskBytes(1, 14 * MiB, 0x20000), ImageBytes(1 * MiB, 0x20000));
  EXPECT_EQ(DiskBytes(1, 1 * MiB, 0x20000), std::vector<BYTE>(0x20000, 0));
  EXPECT_EQ(DiskBytes(1, 35 * MiB + 0x8000, 0x4000), ImageBytes(35 * MiB + 0x8000, 0x4000));
  EXPECT_NE(Table(1).find("start=       28672, size=       20480"), std::string::npos) << Table(1);
}

TEST_F(DiskTargetTest, OnePartitionIntoALargerOneIsShrunkAfterwards) {
  std::vector<BYTE> image = LayoutOf(0);
  // Image partition 1 (1M, 10M) into destination partition 1 (2M, 20M).
  ASSERT_EQ(Make(2, 0x1, 0, Path::Sync, image, nullptr, 0x1), 0u) << target->GetErrorText();
  EXPECT_EQ(target->DestinationPartitionNumber(), 1u);
  TestFrame f(1 * MiB, {{1 * MiB, 0x10000}, {1 * MiB + 0x80000, 0x8000}});
  ASSERT_EQ(Feed(f, Path::Sync), 0u);
  // The partition's first 4 KiB wait for Finalize, which writes them last.
  EXPECT_EQ(DiskBytes(2, 2 * MiB + 0x1000, 0xF000), ImageBytes(1 * MiB + 0x1000, 0xF000));
  EXPECT_NE(DiskBytes(2, 2 * MiB, 0x1000), ImageBytes(1 * MiB, 0x1000));
  EXPECT_EQ(DiskBytes(2, 2 * MiB + 0x80000, 0x8000), ImageBytes(1 * MiB + 0x80000, 0x8000));
  ASSERT_EQ(target->Finalize(), 0u) << target->GetErrorText();
  EXPECT_EQ(DiskBytes(2, 2 * MiB, 0x10000), ImageBytes(1 * MiB, 0x10000));
  Done();
  EXPECT_NE(Table(2).find("start=        4096, size=       20480"), std::string::npos) << Table(2);
}

TEST_F(DiskTargetTest, AnImagePartitionLargerThanItsDestinationIsRefused) {
  std::vector<BYTE> image = LayoutOf(0);
  // Image partition 1 (10M) into destination partition 2 (8M).
  EXPECT_EQ(Make(2, 0x2, 0, Path::Sync, image, nullptr, 0x1), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  EXPECT_NE(std::wstring(target->GetErrorText()).find(L"larger"), std::wstring::npos);
  EXPECT_EQ(Writes(), 0u);
}

TEST_F(DiskTargetTest, WritesOutsideTheDestinationPartitionsAreRefused) {
  struct Case {
    const char* name;
    DWORD set;
    UINT64 key;
    UINT64 offset;
    DWORD expected;
  };
  const std::vector<Case> cases = {
      // Between the boot sector and partition 1: no partition of the image.
      {"outside every image partition", 0x1, 0, 0x40000, DISK_TARGET_NO_PARTITION},
      // A second image partition would land on the one destination.
      {"second image partition into one", 0x1, 30 * MiB, 30 * MiB, ERROR_INVALID_PARAMETER},
      // At 1M the destination disk has no partition.
      {"no destination partition there", 0x3, 1 * MiB, 1 * MiB, ERROR_INVALID_PARAMETER},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (Path path : {Path::Sync, Path::Overlapped}) {
      std::vector<BYTE> image = LayoutOf(0);
      ASSERT_EQ(Make(2, c.set, 0, path, image), 0u) << target->GetErrorText();
      if (c.key == 30 * MiB) {
        TestFrame first(1 * MiB, {{1 * MiB, 0x1000}});
        ASSERT_EQ(Feed(first, path), 0u);
      }
      const ULONGLONG before = Writes();
      TestFrame f(c.key, {{c.offset, 0x1000}});
      EXPECT_EQ(Feed(f, path), c.expected);
      EXPECT_EQ(Writes(), before) << "a refused extent reached the disk";
      EXPECT_EQ(target->Finalize(), c.expected);
      Done();
    }
  }
}

TEST_F(DiskTargetTest, AStalledWriteTimesOutWithNothingLeftInFlight) {
  SystemTimeouts timeouts;
  timeouts.ioTransferMs = 200;
  SetSystemTimeoutsForTest(timeouts);
  std::vector<BYTE> image = LayoutOf(0);
  ASSERT_EQ(Make(1, kWholeDisk | 3, 0, Path::Overlapped, image), 0u) << target->GetErrorText();
  TestFrame f(1 * MiB, {{1 * MiB, 0x10000}, {1 * MiB + 0x20000, 0x10000}});
  HoldTransfers(true);
  EXPECT_EQ(Feed(f, Path::Overlapped), static_cast<DWORD>(ERROR_TIMEOUT));
  // Released now, a write still pending would land in the disk.
  HoldTransfers(false);
  Sleep(100);
  EXPECT_EQ(DiskBytes(1, 1 * MiB, 0x30000), std::vector<BYTE>(0x30000, 0));
  EXPECT_EQ(target->GetProcessedBytes(), 0u);
  EXPECT_EQ(target->Finalize(), static_cast<DWORD>(ERROR_TIMEOUT));
}

// The whole path through a task: frames of block k filled with k, from a
// source of eight frames, into the whole disk on the write pool.
TEST_F(DiskTargetTest, ATaskRestoresTheWholeDiskOnlyWhenEveryWriteLanded) {
  UseShortTimeouts();
  for (bool fail : {false, true}) {
    SCOPED_TRACE(fail ? "write fault in frame 6" : "clean run");
    std::vector<BYTE> image = LayoutOf(0);
    ASSERT_EQ(Make(1, kWholeDisk | 3, 0, Path::Overlapped, image), 0u);
    if (fail) { ASSERT_TRUE(Arm(IoFault::FailAt(6 * MiB, ERROR_IO_DEVICE).Writes())); }
    target->ThreadCtxUninit();
    contexts = false;
    FakeConfig config;
    config.bytesPerFrame = 0x8000;
    FakeSource source(true, config);
    FakeDisplayer displayer;
    const TaskOutcome outcome = RunTask(source, *target, displayer);
    EXPECT_EQ(outcome.result, fail ? static_cast<DWORD>(ERROR_IO_DEVICE) : 0u);
    EXPECT_EQ(outcome.freeBuffers, outcome.allocatedBuffers);
    Done();
    EXPECT_EQ(DiskBytes(1, 3 * MiB, 0x8000), std::vector<BYTE>(0x8000, 3));
    EXPECT_EQ(Table(1), fail ? "" : Table(0));
    ClearFaults();
    std::filesystem::resize_file(folder + "/disk1.img", 0);
    std::filesystem::resize_file(folder + "/disk1.img", 64 * MiB);
  }
}

}  // namespace
