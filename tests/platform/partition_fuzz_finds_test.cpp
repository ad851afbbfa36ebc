// Inputs the fuzzers found the partition manager mishandling, made by hand:
// each must give a clear result and touch no sector outside the disk.
#include <gtest/gtest.h>

#include <vector>

#include "platform/errors.h"
#include "support/machine_fixture.h"

namespace {

// A disk whose ReadAt and WriteAt fail the test for any sector it lacks.
class StrictDisk : public MemoryDisk {
 public:
  using MemoryDisk::MemoryDisk;
  DWORD ReadAt(std::uint64_t offset, void* buffer, std::uint32_t length) override {
    EXPECT_LE(offset + length, bytes.size()) << "read outside the disk at " << offset;
    return MemoryDisk::ReadAt(offset, buffer, length);
  }
  DWORD WriteAt(std::uint64_t offset, const void* buffer, std::uint32_t length) override {
    EXPECT_LE(offset + length, bytes.size()) << "write outside the disk at " << offset;
    return MemoryDisk::WriteAt(offset, buffer, length);
  }
};

// Writing an empty MBR layout to a disk of one sector once probed sector 1
// for a GPT header to wipe, and failed.
TEST(PartitionFuzzFinds, EmptyMbrLayoutOnOneSectorDisk) {
  StrictDisk disk(512, 512);
  std::vector<std::uint8_t> record(DriveLayoutSize(0), 0);
  auto* head = reinterpret_cast<DRIVE_LAYOUT_INFORMATION_EX*>(record.data());
  head->PartitionStyle = PARTITION_STYLE_MBR;
  head->Mbr.Signature = 0x1234ABCD;
  ASSERT_EQ(ValidateDriveLayout(disk, record.data(), record.size()), ERROR_SUCCESS);
  EXPECT_EQ(WriteDriveLayout(disk, record.data(), record.size()), ERROR_SUCCESS);
  EXPECT_EQ(disk.bytes[510], 0x55);
  EXPECT_EQ(disk.bytes[511], 0xAA);
}

}  // namespace
