// The NTFS volume bitmap through the volume's controls, against a fake volume
// whose answers are scripted: the volume-data retry, a bitmap that arrives in
// pieces, and replies that do not hold what they claim; and the retrieval
// pointers of a file that leave the file out.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "log_capture.h"
#include "platform/devices.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/fsctl.h"
#include "storage/ntfs_partition.h"
#include "support/scripted_device.h"
#include "support/test_support.h"

namespace {

// What the fake volume answers.
struct Script {
  ULONGLONG length = 0;
  DWORD cluster = 4096;
  LONGLONG totalClusters = 0;
  int dataFailures = 0;       // volume-data calls answered with dataError first
  DWORD dataError = ERROR_INVALID_PARAMETER;
  int zeroClusterAnswers = 0;  // then this many answers that say 0 bytes per cluster
  // Changes a bitmap reply before it is returned (the answered LCN, the reply, its length, its error).
  std::function<void(LONGLONG lcn, BYTE* out, DWORD& returned, DWORD& error)> spoil;

  int dataCalls = 0;
  std::vector<LONGLONG> bitmapCalls;
};

// Cluster c of the fake volume is in use by this rule.
bool Used(ULONGLONG c) { return c % 7 == 0 || c % 11 == 3; }

// Answers the controls of a volume as the script says.
DWORD AnswerNtfsVolume(Script* s, DWORD code, const BYTE* in, DWORD inSize, BYTE* out, DWORD outSize,
                       DWORD& returned) {
  returned = 0;
  if (code == IOCTL_DISK_GET_LENGTH_INFO) {
    GET_LENGTH_INFORMATION info{};
    info.Length.QuadPart = static_cast<LONGLONG>(s->length);
    std::memcpy(out, &info, sizeof info);
    returned = sizeof info;
    return ERROR_SUCCESS;
  }
  if (code == FSCTL_GET_NTFS_VOLUME_DATA) {
    if (s->dataCalls++ < s->dataFailures) return s->dataError;
    NTFS_VOLUME_DATA_BUFFER d{};
    d.TotalClusters.QuadPart = s->totalClusters;
    d.BytesPerSector = 512;
    d.BytesPerCluster = s->dataCalls <= s->dataFailures + s->zeroClusterAnswers ? 0 : s->cluster;
    std::memcpy(out, &d, sizeof d);
    returned = sizeof d;
    return ERROR_SUCCESS;
  }
  if (code != FSCTL_GET_VOLUME_BITMAP || inSize < 8) return ERROR_INVALID_FUNCTION;
  LONGLONG lcn = 0;
  std::memcpy(&lcn, in, 8);
  s->bitmapCalls.push_back(lcn);
  // As the system answers: from the byte holding the asked cluster, as much as fits.
  ULONGLONG start = static_cast<ULONGLONG>(lcn) & ~7ull;
  ULONGLONG remaining = static_cast<ULONGLONG>(s->totalClusters) - start;
  ULONGLONG need = (remaining + 7) / 8, room = outSize - 16;
  ULONGLONG copy = need < room ? need : room;
  BYTE* o = out;
  std::memcpy(o, &start, 8);
  std::memcpy(o + 8, &remaining, 8);
  std::memset(o + 16, 0, static_cast<size_t>(copy));
  for (ULONGLONG i = 0; i < copy * 8 && start + i < static_cast<ULONGLONG>(s->totalClusters); ++i) {
    if (Used(start + i)) o[16 + i / 8] |= static_cast<BYTE>(1u << (i % 8));
  }
  returned = static_cast<DWORD>(16 + copy);
  DWORD error = copy < need ? ERROR_MORE_DATA : ERROR_SUCCESS;
  if (s->spoil) s->spoil(lcn, o, returned, error);
  return error;
}

class NtfsVolumeBitmapTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    ASSERT_NE(volume_, INVALID_HANDLE_VALUE);
    device_.responder = [this](DWORD code, const BYTE* in, DWORD inSize, BYTE* out, DWORD outSize, DWORD& returned) {
      return AnswerNtfsVolume(&script_, code, in, inSize, out, outSize, returned);
    };
  }
  // A volume of `clusters` clusters of 4 KiB and one more unit for the boot sector's copy.
  void Volume(LONGLONG clusters) {
    script_.totalClusters = clusters;
    script_.length = static_cast<ULONGLONG>(clusters + 1) * 4096;
  }

  testsupport::TempFolder dir_{"ntfsbitmap"};
  Script script_;
  ScriptedDevice device_{L"\\\\.\\FakeNtfsVolume"};
  HANDLE volume_ = device_.handle();
};

TEST_F(NtfsVolumeBitmapTest, ThreeHundredThousandClustersArriveInThreePieces) {
  Volume(300000);
  CStorageBitmap bitmap;
  DWORD cluster = 0;
  ASSERT_EQ(GetNtfsVolumeBitmap(volume_, &bitmap, &cluster, 0), 0u);
  EXPECT_EQ(cluster, 4096u);
  EXPECT_EQ(script_.bitmapCalls, (std::vector<LONGLONG>{0, 131072, 262144}));
  ASSERT_EQ(bitmap.bitCount, 300001u);
  uint32_t wrong = 0;
  for (uint32_t c = 0; c < 300000; ++c) wrong += bitmap.TestBit(c) != Used(c);
  EXPECT_EQ(wrong, 0u);
  EXPECT_TRUE(bitmap.TestBit(300000));  // past the counted clusters: the boot sector's copy
}

TEST_F(NtfsVolumeBitmapTest, VolumeDataIsAskedAgainWhileTheDeviceIsNotReady) {
  struct Case {
    int failures, zeroAnswers;
    DWORD result;
    int calls;
    const char* line;
  } cases[] = {
      {4, 0, ERROR_SUCCESS, 5, "maybe device is not ready, or RAW partition"},
      {2, 3, ERROR_SUCCESS, 6, "cluster size: 0"},
      {10, 0, ERROR_INVALID_PARAMETER, 10, "Could not get volume data for NTFS volume after 10 tries"},
      {0, 10, ERROR_INVALID_PARAMETER, 10, "Could not get volume data for NTFS volume after 10 tries"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failures * 100 + c.zeroAnswers);
    LogCapture log(dir_.path());
    script_ = Script{};
    Volume(1000);
    script_.dataFailures = c.failures;
    script_.zeroClusterAnswers = c.zeroAnswers;
    CStorageBitmap bitmap;
    DWORD cluster = 0;
    EXPECT_EQ(GetNtfsVolumeBitmap(volume_, &bitmap, &cluster, 0), c.result);
    EXPECT_EQ(script_.dataCalls, c.calls);
    EXPECT_NE(log.Text().find(c.line), std::string::npos) << log.Text();
    if (c.result == ERROR_SUCCESS) {
      EXPECT_EQ(cluster, 4096u);
      uint32_t used = 1;  // the unit past the counted clusters
      for (uint32_t i = 0; i < 1000; ++i) used += Used(i);
      EXPECT_EQ(bitmap.CountSetBits(), used);
    }
  }
  // Any other error ends the attempts at once and is the result.
  script_ = Script{};
  Volume(1000);
  script_.dataFailures = 1;
  script_.dataError = ERROR_NOT_READY;
  CStorageBitmap bitmap;
  DWORD cluster = 0;
  EXPECT_EQ(GetNtfsVolumeBitmap(volume_, &bitmap, &cluster, 0), static_cast<DWORD>(ERROR_NOT_READY));
  EXPECT_EQ(script_.dataCalls, 1);
}

TEST_F(NtfsVolumeBitmapTest, PiecesThatDoNotHoldWhatTheyClaimAreRefused) {
  struct Case {
    const char* what;
    std::function<void(LONGLONG, BYTE*, DWORD&, DWORD&)> spoil;
  } cases[] = {
      {"starts past the asked cluster",
       [](LONGLONG lcn, BYTE* o, DWORD&, DWORD&) {
         ULONGLONG start = static_cast<ULONGLONG>(lcn) + 8;
         std::memcpy(o, &start, 8);
       }},
      {"shorter than its header", [](LONGLONG, BYTE*, DWORD& returned, DWORD&) { returned = 12; }},
      {"more to come but no bits",
       [](LONGLONG, BYTE* o, DWORD& returned, DWORD&) {
         std::memset(o + 8, 0, 8);
         returned = 16;
       }},
      {"more to come with fewer bytes than it counts",
       [](LONGLONG, BYTE*, DWORD& returned, DWORD& error) {
         if (error == ERROR_MORE_DATA) returned = 16 + 100;
       }},
      {"a negative start", [](LONGLONG, BYTE* o, DWORD&, DWORD&) { std::memset(o, 0xFF, 8); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    script_ = Script{};
    Volume(300000);
    script_.spoil = c.spoil;
    CStorageBitmap bitmap;
    DWORD cluster = 0;
    EXPECT_EQ(GetNtfsVolumeBitmap(volume_, &bitmap, &cluster, 0), static_cast<DWORD>(ERROR_INVALID_DATA));
    EXPECT_LE(script_.bitmapCalls.size(), 3u);
  }
  // A cluster size that no NTFS has is refused before it sizes anything.
  script_ = Script{};
  Volume(1000);
  script_.cluster = 1000;
  CStorageBitmap bitmap;
  DWORD cluster = 0;
  EXPECT_EQ(GetNtfsVolumeBitmap(volume_, &bitmap, &cluster, 0), static_cast<DWORD>(ERROR_INVALID_DATA));
  EXPECT_TRUE(script_.bitmapCalls.empty());
}

// The retrieval pointers of a file, as the file answers them: runs that lie
// in the bitmap are cleared, holes and runs past it are not.
TEST(NtfsRetrievalPointersTest, OnlyRunsInsideTheBitmapAreCleared) {
  struct Run {
    LONGLONG next, lcn;
  };
  struct Case {
    const char* what;
    std::vector<Run> runs;
    DWORD result;
    uint32_t cleared;
  } cases[] = {
      {"runs and a hole", {{4, 10}, {6, -1}, {10, 95}}, ERROR_SUCCESS, 8},
      {"a run past the bitmap", {{4, 10}, {8, 98}}, ERROR_SUCCESS, 4},
      {"a run that wraps", {{4, 10}, {0x7FFFFFFFFFFFFFF0ll, 20}}, ERROR_SUCCESS, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedDevice file(L"\\\\.\\FakeNtfsFile");
    file.responder = [&](DWORD code, const BYTE*, DWORD, BYTE* out, DWORD outSize, DWORD& returned) -> DWORD {
      if (code != FSCTL_GET_RETRIEVAL_POINTERS) return ERROR_INVALID_FUNCTION;
      std::vector<BYTE> reply(16 + 16 * c.runs.size(), 0);
      DWORD count = static_cast<DWORD>(c.runs.size());
      std::memcpy(reply.data(), &count, 4);
      std::memcpy(reply.data() + 16, c.runs.data(), 16 * c.runs.size());
      if (reply.size() > outSize) return ERROR_INSUFFICIENT_BUFFER;
      std::memcpy(out, reply.data(), reply.size());
      returned = static_cast<DWORD>(reply.size());
      return ERROR_SUCCESS;
    };
    CStorageBitmap bitmap;
    ASSERT_TRUE(bitmap.Allocate(100));
    for (uint32_t i = 0; i < 100; ++i) bitmap.SetBit(i);
    EXPECT_EQ(ClearFileExtents(&bitmap, L"\\\\.\\FakeNtfsFile"), c.result);
    EXPECT_EQ(bitmap.CountSetBits(), 100u - c.cleared);
  }
}

}  // namespace
