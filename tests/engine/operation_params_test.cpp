// Completing the partition sets of the operation records, and the cut of the
// volume record's texts.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "engine/operation_params.h"
#include "engine/task_result.h"

namespace {

// Table rows feed the two normalising functions a fresh record each and compare the partition
// masks they leave behind. In a mask, bit n - 1 stands for partition n and bit 31 for the areas
// outside the partitions. The remaining tests use fixed-size buffers, checking where long texts
// are cut and that nothing old stays behind, and the plain texts given for result codes.
struct CreateCase {
  const char* name;
  std::vector<PartitionEntry> partitions;
  DWORD set;
  DWORD dataSet;
  DWORD expectedSet;
  DWORD expectedDataSet;
};

// The second number of an entry picks the bit: {3, 5} gives 1 << 4 = 0x10, and with {1, 1} the set
// is 0x11, replacing the given 0xFF. Number 33 wraps round to bit 0. An empty data set is filled
// from the finished set without bit 31, so {0, 0} alone leaves it 0.
TEST(CreateImageParams, Normalisation) {
  const CreateCase cases[] = {
      {"empty list copies everything", {}, 0, 0, 0xFFFFFFFFu, 0x7FFFFFFFu},
      {"empty list keeps a given set", {}, 0x5, 0, 0x5, 0x5},
      {"only the areas outside", {{0, 0}}, 0, 0, 0x80000000u, 0},
      {"rebuilt from layout numbers", {{1, 1}, {3, 5}}, 0xFF, 0, 0x11, 0x11},
      {"areas outside and a partition", {{0, 0}, {2, 2}}, 0, 0, 0x80000002u, 0x2},
      {"a given data set stays", {{1, 1}, {2, 2}}, 0, 0x2, 0x3, 0x2},
      {"number 33 shares bit 0", {{33, 33}}, 0, 0, 0x1, 0x1},
  };
  for (const CreateCase& c : cases) {
    CreateImageParams params;
    params.partitions = c.partitions;
    params.PartitionSet = c.set;
    params.dataSet = c.dataSet;
    NormalizeCreateImageParams(params);
    EXPECT_EQ(params.PartitionSet, c.expectedSet) << c.name;
    EXPECT_EQ(params.dataSet, c.expectedDataSet) << c.name;
  }
}

struct RestoreCase {
  const char* name;
  std::vector<PartitionEntry> source;
  std::vector<PartitionEntry> destination;
  DWORD sourceSet;
  DWORD destinationSet;
  DWORD expectedSource;
  DWORD expectedDestination;
};

// Here two empty lists with zero sets become 0x8000FFFF, not all ones as for an image. Once the
// source has bit 31, the destination takes the source's set: its own list gives only 0x1, yet
// 0x80000001 is expected.
TEST(DiskRestoreParams, Normalisation) {
  const RestoreCase cases[] = {
      {"everything", {}, {}, 0, 0, 0x8000FFFFu, 0x8000FFFFu},
      {"one partition to another", {{2, 2}}, {{1, 3}}, 0, 0, 0x2, 0x4},
      {"areas outside take the whole disk", {{0, 0}, {1, 1}}, {{1, 1}}, 0, 0, 0x80000001u,
       0x80000001u},
      {"given sets stay without lists", {}, {}, 0x3, 0x3, 0x3, 0x3},
  };
  for (const RestoreCase& c : cases) {
    DiskRestoreParams params;
    params.sourcePartitions = c.source;
    params.destinationPartitions = c.destination;
    params.sourcePartitionSet = c.sourceSet;
    params.destinationPartitionSet = c.destinationSet;
    NormalizeDiskRestoreParams(params);
    EXPECT_EQ(params.sourcePartitionSet, c.expectedSource) << c.name;
    EXPECT_EQ(params.destinationPartitionSet, c.expectedDestination) << c.name;
  }
}

TEST(VolumeRestoreParams, TextsAreCutAtSixtyThreeCharacters) {
  VolumeRestoreParams params;
  // 11 + 80 + 2 = 93 characters, so the cut falls among the a's and index 63 must hold the
  // terminator.
  std::wstring longName = L"\\\\?\\Volume{" + std::wstring(80, L'a') + L"}\\";
  SetVolumeRestoreNames(params, longName.c_str(), L"D:\\");
  EXPECT_EQ(std::wstring(params.volumeName), longName.substr(0, 63));
  EXPECT_EQ(params.volumeName[63], L'\0');
  EXPECT_STREQ(params.volumeDisplayPath, L"D:\\");
  // A null name must clear the one stored before, and exactly 63 characters must fit uncut.
  SetVolumeRestoreNames(params, nullptr, std::wstring(63, L'x').c_str());
  EXPECT_STREQ(params.volumeName, L"");
  EXPECT_EQ(std::wstring(params.volumeDisplayPath), std::wstring(63, L'x'));
}

TEST(OperationParams, KeyTextIsZeroFilledAndCut) {
  char key[OPERATION_KEY_BYTES];
  // The filler makes any byte the copy leaves untouched show up in the loop below.
  std::memset(key, 'z', sizeof(key));
  CopyKeyText(key, "abc");
  EXPECT_STREQ(key, "abc");
  for (size_t i = 3; i < sizeof(key); ++i) EXPECT_EQ(key[i], 0) << i;
  CopyKeyText(key, std::string(100, 'k').c_str());
  EXPECT_EQ(std::string(key), std::string(63, 'k'));
}

TEST(TaskResult, Texts) {
  EXPECT_STREQ(TaskResultPlainText(0), L"Success");
  EXPECT_STREQ(TaskResultPlainText(0x70000001), L"User abort");
  EXPECT_STREQ(TaskResultPlainText(0x70000013), L"Failure");
  EXPECT_STREQ(TaskResultPlainText(87), L"Failure");
}

}  // namespace
