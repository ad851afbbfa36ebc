// DriveLayoutHolder copies and the record check that stands before every
// count taken from an image or a driver.
#include "storage/drive_layout_holder.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "platform/errors.h"

namespace {

// Feeds hand-made records to the layout check and to DriveLayoutHolder. Record takes the count
// written in the head separately from the number of entries there is room for, so a test can make
// the two disagree. A holder is filled from raw bytes, which are checked, from another holder,
// whose layout is copied whatever its style, or by Allocate with zeroed entries.
std::vector<BYTE> Record(DWORD style, DWORD count, size_t entries) {
  std::vector<BYTE> bytes(DriveLayoutSize(entries));
  std::memcpy(bytes.data(), &style, 4);
  std::memcpy(bytes.data() + 4, &count, 4);
  // The head takes 48 bytes and an entry 144, with its partition number 24 bytes in: the second
  // entry's number is at 48 + 144 + 24 = 216.
  for (size_t i = 0; i < entries; ++i) bytes[48 + 144 * i + 24] = static_cast<BYTE>(i + 1);
  return bytes;
}

TEST(DriveLayoutHolderTest, RecordCheckByTable) {
  struct Case {
    DWORD style, count;
    size_t entries;
    size_t cut;
    DWORD expected;
  } cases[] = {
      {PARTITION_STYLE_MBR, 4, 4, 0, ERROR_SUCCESS},
      {PARTITION_STYLE_GPT, 0, 0, 0, ERROR_SUCCESS},
      {PARTITION_STYLE_RAW, 0, 0, 0, ERROR_SUCCESS},
      {PARTITION_STYLE_MBR, 2, 4, 0, ERROR_SUCCESS},        // room to spare
      {PARTITION_STYLE_MBR, 5, 4, 0, ERROR_INVALID_DATA},   // count beyond the buffer
      {PARTITION_STYLE_GPT, 0xFFFFFFFF, 1, 0, ERROR_INVALID_DATA},
      {PARTITION_STYLE_MBR, 4, 4, 1, ERROR_INVALID_DATA},   // last entry cut short
      {3, 0, 0, 0, ERROR_INVALID_DATA},                      // unknown style
      {PARTITION_STYLE_MBR, 0, 0, 1, ERROR_INVALID_DATA},   // head cut short
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.style << "/" << c.count << "/" << c.entries << "/" << c.cut);
    std::vector<BYTE> bytes = Record(c.style, c.count, c.entries);
    // The cut shortens only the size that is passed: four entries need 48 + 4 * 144 = 624 bytes,
    // so 623 must be refused.
    EXPECT_EQ(CheckDriveLayoutRecord(bytes.data(), bytes.size() - c.cut), c.expected);
  }
  EXPECT_EQ(CheckDriveLayoutRecord(nullptr, 1000), static_cast<DWORD>(ERROR_INVALID_DATA));
}

TEST(DriveLayoutHolderTest, CopiesAreSizedByTheirCount) {
  std::vector<BYTE> bytes = Record(PARTITION_STYLE_GPT, 2, 6);
  DriveLayoutHolder a;
  ASSERT_EQ(a.AssignBytes(bytes.data(), bytes.size()), 0u);
  // The buffer has room for six entries but the count says two, so 336 bytes are kept instead of
  // 912.
  EXPECT_EQ(a.Size(), DriveLayoutSize(2));
  EXPECT_EQ(a.layout->PartitionEntry[1].PartitionNumber, 2u);
  DriveLayoutHolder b;
  ASSERT_EQ(b.Assign(a), 0u);
  ASSERT_FALSE(b.Empty());
  EXPECT_NE(b.layout, a.layout);
  EXPECT_EQ(0, std::memcmp(a.layout, b.layout, a.Size()));
  // Assigning a holder to itself must keep the layout, which freeing before copying would lose.
  EXPECT_EQ(b.Assign(b), 0u);
  EXPECT_FALSE(b.Empty());
  DriveLayoutHolder empty;
  // An empty source is no error; it empties the target.
  EXPECT_EQ(b.Assign(empty), 0u);
  EXPECT_TRUE(b.Empty());
  EXPECT_EQ(b.Size(), 0u);
  // A bad record leaves the holder empty rather than half-filled.
  std::vector<BYTE> bad = Record(PARTITION_STYLE_MBR, 9, 1);
  EXPECT_EQ(a.AssignBytes(bad.data(), bad.size()), static_cast<DWORD>(ERROR_INVALID_DATA));
  EXPECT_TRUE(a.Empty());
  a.Free();
  EXPECT_TRUE(a.Empty());
}

TEST(DriveLayoutHolderTest, MadeUpLayoutsAreZeroedCopiedAsTheyAreAndMoved) {
  DriveLayoutHolder made;
  ASSERT_EQ(made.Allocate(1), 0u);
  EXPECT_EQ(made.Size(), DriveLayoutSize(1));
  EXPECT_EQ(made.layout->PartitionEntry[0].PartitionLength.QuadPart, 0);
  made.layout->PartitionStyle = 0xFFFFFFFFu;  // a volume's layout: no disk has this style
  made.layout->PartitionEntry[0].PartitionNumber = 1;
  DriveLayoutHolder copy;
  ASSERT_EQ(copy.Assign(made), 0u);
  EXPECT_EQ(0, std::memcmp(copy.layout, made.layout, made.Size()));
  // Moving leaves the source empty, so one holder owns the layout, and the emptied one can be
  // assigned to again.
  DriveLayoutHolder moved(std::move(copy));
  EXPECT_TRUE(copy.Empty());
  EXPECT_EQ(moved.layout->PartitionStyle, 0xFFFFFFFFu);
  copy = std::move(moved);
  EXPECT_TRUE(moved.Empty());
  EXPECT_EQ(copy.layout->PartitionEntry[0].PartitionNumber, 1u);
  // Allocating again replaces the old layout. A count of 0 still gives a head, unlike an empty
  // holder, whose size is 0.
  ASSERT_EQ(made.Allocate(0), 0u);
  EXPECT_EQ(made.Size(), DriveLayoutSize(0));
}

}  // namespace
