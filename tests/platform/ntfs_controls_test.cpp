// NTFS controls of a generated machine against the NTFS tools on the same
// file system: volume data and the cluster bitmap against ntfsinfo, the
// retrieval pointers of pagefile.sys and hiberfil.sys against their runlists,
// the piecewise replies (234) and the codes for files without clusters.
#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <sstream>
#include <vector>

#include "platform/fsctl.h"
#include "platform/volumes.h"
#include "support/test_support.h"
#include "volume_machine.h"

namespace {

using testsupport::Errors;
using testsupport::RunProgram;

// All three values count clusters. The defaulted comparison lets whole run vectors go into
// EXPECT_EQ.
struct RunOut {
  long long vcn, lcn, length;
  bool operator==(const RunOut&) const = default;
};

// The runlist that ntfsinfo prints for a file.
std::vector<RunOut> ToolRunlist(const std::string& image, const std::string& file) {
  std::string text = RunProgram({"ntfsinfo", "-F", file, "-v", image}, Errors::kDiscard).output;
  std::vector<RunOut> runs;
  std::istringstream in(text);
  std::string line;
  // Set by the "Runlist:" line; text before it is skipped, so other tables in the output cannot
  // pass for runs.
  bool inList = false;
  while (std::getline(in, line)) {
    if (line.find("Runlist:") != std::string::npos) {
      inList = true;
      continue;
    }
    if (!inList) continue;
    std::istringstream fields(line);
    std::string a, b, c;
    // The list ends at the first line with fewer than three fields or a first field not starting
    // with 0x, so lists of later attributes are not appended. rfind with position 0 tests the
    // prefix only.
    if (!(fields >> a >> b >> c) || a.rfind("0x", 0) != 0) break;
    runs.push_back({std::stoll(a, nullptr, 16), std::stoll(b, nullptr, 16), std::stoll(c, nullptr, 16)});
  }
  return runs;
}

// Reads the decimal number after the first colon that follows the first occurrence of the label. A
// missing label gives -1, which makes the comparison against the control's value fail instead of
// throwing. Parsing stops at the first non-digit, so text after the number does no harm.
long long ToolNumber(const std::string& text, const std::string& label) {
  size_t at = text.find(label);
  if (at == std::string::npos) return -1;
  return std::stoll(text.substr(text.find(':', at) + 1));
}

// One machine serves the whole suite, while each test opens its own handle to C:. Tests must
// therefore leave the machine as they found it.
class NtfsControlsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { machine_ = new VolumeMachine; }
  static void TearDownTestSuite() {
    delete machine_;
    machine_ = nullptr;
  }
  // A failed assertion here makes gtest skip the test body.
  void SetUp() override {
    ASSERT_TRUE(machine_->ok());
    machine_->Use();
    volume_ = OpenShared(L"\\\\.\\C:");
    ASSERT_NE(volume_, INVALID_HANDLE_VALUE);
  }
  void TearDown() override {
    CloseHandle(volume_);
    UseMachineDescription(nullptr);
  }

  // The caller's protocol: 1024-byte replies, continued from the last next VCN while 234.
  static DWORD Runs(const wchar_t* path, std::vector<RunOut>& runs, int* calls = nullptr, DWORD replySize = 1024) {
    HANDLE f = CreateFileW(path, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                           nullptr);
    // An open error is returned like a control error and leaves runs untouched, so missing files
    // and files without clusters can share one table of expected codes.
    if (f == INVALID_HANDLE_VALUE) return GetLastError();
    std::vector<std::uint8_t> reply(replySize);
    STARTING_VCN_INPUT_BUFFER in{};
    DWORD rc = 0;
    for (int n = 1;; ++n) {
      if (calls != nullptr) *calls = n;
      DWORD returned = 0;
      rc = DeviceIoControl(f, FSCTL_GET_RETRIEVAL_POINTERS, &in, sizeof in, reply.data(), replySize, &returned, nullptr)
               ? 0
               : GetLastError();
      // ERROR_MORE_DATA still delivers valid extents, so only other errors leave before the reply
      // is parsed.
      if (rc != 0 && rc != ERROR_MORE_DATA) break;
      RETRIEVAL_POINTERS_BUFFER head;
      // The header is 16 bytes: the extent count, four bytes of padding and the starting VCN. The
      // extents are read from the byte buffer below, not from this struct.
      std::memcpy(&head, reply.data(), 16);
      long long vcn = head.StartingVcn.QuadPart;
      // Each extent is 16 bytes, the next VCN followed by the LCN. The length is not in the reply
      // but is the distance from the previous VCN: a start of 0 with next VCNs 100 and 150 gives
      // lengths 100 and 50.
      for (DWORD i = 0; i < head.ExtentCount; ++i) {
        long long next, lcn;
        std::memcpy(&next, reply.data() + 16 + 16 * i, 8);
        std::memcpy(&lcn, reply.data() + 24 + 16 * i, 8);
        runs.push_back({vcn, lcn, next - vcn});
        vcn = next;
      }
      if (rc == 0) break;
      // The next request starts where the last extent ended, so no run is repeated or left out. A
      // 1024-byte reply has room for (1024 - 16) / 16 = 63 extents.
      in.StartingVcn.QuadPart = vcn;
    }
    CloseHandle(f);
    return rc;
  }

  static VolumeMachine* machine_;
  HANDLE volume_ = INVALID_HANDLE_VALUE;
};

VolumeMachine* NtfsControlsTest::machine_ = nullptr;

TEST_F(NtfsControlsTest, VolumeDataAgreesWithNtfsinfo) {
  NTFS_VOLUME_DATA_BUFFER data{};
  DWORD returned = 0;
  ASSERT_TRUE(DeviceIoControl(volume_, FSCTL_GET_NTFS_VOLUME_DATA, nullptr, 0, &data, sizeof data, &returned, nullptr))
      << GetLastError();
  // Five 8-byte values, four 4-byte values and five more 8-byte values make 96 bytes.
  EXPECT_EQ(returned, 96u);
  std::string info = RunProgram({"ntfsinfo", "-m", machine_->Ntfs()}, Errors::kDiscard).output;
  EXPECT_EQ(data.BytesPerCluster, static_cast<DWORD>(ToolNumber(info, "Cluster Size")));
  EXPECT_EQ(data.TotalClusters.QuadPart, ToolNumber(info, "Volume Size in Clusters"));
  EXPECT_EQ(data.FreeClusters.QuadPart, ToolNumber(info, "Free Clusters"));
  EXPECT_EQ(data.BytesPerFileRecordSegment, static_cast<DWORD>(ToolNumber(info, "MFT Record Size")));
  EXPECT_EQ(data.MftStartLcn.QuadPart, ToolNumber(info, "LCN of Data Attribute for FILE_MFT"));
  EXPECT_EQ(data.BytesPerSector, 512u);
  // 64 bytes cannot hold the 96-byte structure, and the control must refuse rather than return a
  // part of it.
  EXPECT_FALSE(DeviceIoControl(volume_, FSCTL_GET_NTFS_VOLUME_DATA, nullptr, 0, &data, 64, &returned, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  // A FAT volume is not NTFS.
  HANDLE fat = OpenShared(L"\\\\.\\D:");
  ASSERT_NE(fat, INVALID_HANDLE_VALUE);
  EXPECT_FALSE(DeviceIoControl(fat, FSCTL_GET_NTFS_VOLUME_DATA, nullptr, 0, &data, sizeof data, &returned, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_FUNCTION);
  CloseHandle(fat);
}

TEST_F(NtfsControlsTest, BitmapInPiecesHasTheToolsUsedClusters) {
  std::string info = RunProgram({"ntfsinfo", "-m", machine_->Ntfs()}, Errors::kDiscard).output;
  const long long total = ToolNumber(info, "Volume Size in Clusters");
  // The expected count comes from the tool alone, so the bitmap is checked against an independent
  // source.
  const long long used = total - ToolNumber(info, "Free Clusters");
  ASSERT_GT(used, 0);
  // Pieces of 100 bytes (800 clusters) each, continued while 234.
  std::vector<std::uint8_t> bits((total + 7) / 8);
  STARTING_LCN_INPUT_BUFFER in{};
  // The 16 bytes in front hold the starting LCN and the bitmap size.
  std::vector<std::uint8_t> reply(16 + 100);
  int pieces = 0;
  for (;;) {
    ++pieces;
    DWORD returned = 0;
    BOOL ok = DeviceIoControl(volume_, FSCTL_GET_VOLUME_BITMAP, &in, sizeof in, reply.data(),
                              static_cast<DWORD>(reply.size()), &returned, nullptr);
    DWORD rc = ok ? 0 : GetLastError();
    ASSERT_TRUE(rc == 0 || rc == ERROR_MORE_DATA) << rc;
    long long start, size;
    std::memcpy(&start, reply.data(), 8);
    std::memcpy(&size, reply.data() + 8, 8);
    EXPECT_EQ(start, in.StartingLcn.QuadPart);
    // The size counts all clusters from the start to the end of the volume, not those in this
    // piece: with 2000 clusters, a start of 800 reports 1200.
    EXPECT_EQ(size, total - start);
    // Starts are multiples of 800, so each piece begins on a byte boundary: cluster 800 goes to
    // byte 100. The length must come from returned, because the last piece can be shorter than 100
    // bytes and a fixed copy would run past bits.
    std::memcpy(bits.data() + start / 8, reply.data() + 16, returned - 16);
    if (rc == 0) break;
    in.StartingLcn.QuadPart += 800;
  }
  // Rounds up: 2000 clusters need 2799 / 800 = 3 pieces.
  EXPECT_EQ(pieces, static_cast<int>((total + 799) / 800));
  long long set = 0;
  // The last byte may have bits beyond the last cluster; they must be clear or the sum exceeds the
  // used count.
  for (std::uint8_t b : bits) set += std::popcount(b);
  EXPECT_EQ(set, used);
  // The page file's clusters are in use.
  for (const RunOut& r : ToolRunlist(machine_->Ntfs(), "/pagefile.sys"))
    for (long long c = r.lcn; c < r.lcn + r.length; ++c) ASSERT_TRUE(bits[c / 8] & (1 << (c % 8))) << c;
  // A start past the last cluster, a short reply buffer and a missing request.
  in.StartingLcn.QuadPart = total;
  DWORD returned = 0;
  // Valid clusters are 0 to total - 1, so total itself is the first start to be refused.
  EXPECT_FALSE(DeviceIoControl(volume_, FSCTL_GET_VOLUME_BITMAP, &in, sizeof in, reply.data(), 116, &returned, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  in.StartingLcn.QuadPart = 0;
  // Twelve bytes do not even hold the 16-byte header, so this is an error and not a partial reply.
  EXPECT_FALSE(DeviceIoControl(volume_, FSCTL_GET_VOLUME_BITMAP, &in, sizeof in, reply.data(), 12, &returned, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_FALSE(DeviceIoControl(volume_, FSCTL_GET_VOLUME_BITMAP, nullptr, 0, reply.data(), 116, &returned, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST_F(NtfsControlsTest, RetrievalPointersMatchTheRunlists) {
  for (const char* name : {"pagefile.sys", "hiberfil.sys"}) {
    // Widening character by character is enough for these plain ASCII names.
    std::wstring path = L"C:\\" + std::wstring(name, name + std::strlen(name));
    std::vector<RunOut> runs;
    EXPECT_EQ(Runs(path.c_str(), runs), 0u) << name;
    std::vector<RunOut> expected = ToolRunlist(machine_->Ntfs(), std::string("/") + name);
    // Without this, two empty lists would compare equal and the test would prove nothing.
    ASSERT_FALSE(expected.empty()) << name;
    EXPECT_EQ(runs, expected) << name;
  }
  // hiberfil.sys has two runs: a reply with room for one says 234 and goes on.
  std::vector<RunOut> runs;
  int calls = 0;
  // 32 bytes are the 16-byte header and a single extent, so the first call ends with 234 and the
  // second with 0.
  EXPECT_EQ(Runs(L"C:\\hiberfil.sys", runs, &calls, 32), 0u);
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(runs, ToolRunlist(machine_->Ntfs(), "/hiberfil.sys"));
  // The same file through the volume's GUID path.
  WCHAR name[64];
  ASSERT_TRUE(GetVolumeNameForVolumeMountPointW(L"C:\\", name, 64));
  // Runs appends to the vector, so the earlier result must go first.
  runs.clear();
  // The volume name ends in a backslash, so the file name follows it directly.
  EXPECT_EQ(Runs((std::wstring(name) + L"pagefile.sys").c_str(), runs), 0u);
  EXPECT_EQ(runs, ToolRunlist(machine_->Ntfs(), "/pagefile.sys"));
}

TEST_F(NtfsControlsTest, FilesWithoutClustersAndMissingFiles) {
  struct Case {
    const wchar_t* path;
    DWORD result;
  } cases[] = {
      {L"C:\\empty.sys", ERROR_HANDLE_EOF},
      {L"C:\\small.txt", ERROR_HANDLE_EOF},  // resident data
      {L"C:\\swapfile.sys", ERROR_FILE_NOT_FOUND},
      {L"C:\\nofolder\\pagefile.sys", ERROR_FILE_NOT_FOUND},
  };
  for (const Case& c : cases) {
    std::vector<RunOut> runs;
    EXPECT_EQ(Runs(c.path, runs), c.result) << std::wstring(c.path);
    // An error on the first call leaves the loop before any extent is parsed.
    EXPECT_TRUE(runs.empty());
  }
  // Files here are read, never written.
  EXPECT_EQ(CreateFileW(L"C:\\pagefile.sys", GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_WRITE_PROTECT);
  // The file's bytes come through as well.
  HANDLE f = CreateFileW(L"C:\\small.txt", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(f, INVALID_HANDLE_VALUE);
  char text[16] = {};
  DWORD read = 0;
  EXPECT_TRUE(ReadFile(f, text, sizeof text, &read, nullptr));
  // The buffer asks for 16 bytes and the file has 6, so the string is built from the returned
  // count and not from a terminator.
  EXPECT_EQ(std::string(text, read), "small\n");
  CloseHandle(f);
}

}  // namespace
