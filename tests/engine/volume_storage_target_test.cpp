// The volume target over a generated machine: a volume opened, locked and
// written with hand-made frames at volume offsets; failed and short writes
// fail the frame and the run, and nothing is written past the volume's end.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "engine/volume_storage_target.h"
#include "image/codec_table.h"
#include "platform/errors.h"
#include "platform/faults.h"
#include "platform/machine.h"
#include "platform/memory.h"
#include "platform/strings.h"
#include "platform/volumes.h"
#include "support/test_support.h"
#include "support/worker_feed.h"

namespace {

constexpr UINT64 MiB = 0x100000;
constexpr UINT64 kVolumeStart = 1 * MiB;
constexpr UINT64 kVolumeBytes = 16 * MiB - 0x10000;

// One FAT16 partition of 16M less 64K at 1M (so a block runs past its end)
// with a volume at V:.
const char* kScript =
    "set -e; truncate -s 32M disk0.img;"
    "printf 'label: dos\\nstart=2048, size=32640, type=6\\n' | sfdisk -q --no-reread --no-tell-kernel disk0.img;"
    "mkfs.vfat -F 16 -i 1234ABCD --offset=2048 disk0.img 16320 >/dev/null 2>&1;"
    "printf '{\"disks\": [{\"image\": \"disk0.img\", \"partitions\": [{\"number\": 1, \"volume\": true, "
    "\"letters\": [\"V:\"]}]}]}' > machine.json";

std::string Shell(const std::string& command) {
  return testsupport::RunShell(command, nullptr, {}, testsupport::Errors::kMerge);
}

BYTE VolumeByte(UINT64 offset) { return static_cast<BYTE>(((offset >> 9) * 29 + offset) | 2); }

enum class Path { Sync, Overlapped };

class VolumeTargetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(ImageLibInit(), 0u);
    ASSERT_TRUE(scratch.ok());
    folder = scratch.path();
    const std::string out = Shell("cd " + folder + " && " + kScript);
    const std::string json = folder + "/machine.json";
    ASSERT_EQ(UseMachineDescription(std::wstring(json.begin(), json.end()).c_str()), 0u) << out;
    WCHAR root[MAX_PATH] = {};
    ASSERT_TRUE(GetVolumeNameForVolumeMountPointW(L"V:\\", root, MAX_PATH));
    volume = std::make_unique<CFatVolume>(L"\\Device\\HarddiskVolume1");
    std::wcsncpy(volume->guidRoot, root, VOLUME_PATH_CHARS - 1);
    std::wcsncpy(volume->guidPath, root, VOLUME_PATH_CHARS - 1);
    volume->guidPath[std::wcslen(volume->guidPath) - 1] = 0;
    buffer = static_cast<BYTE*>(VirtualAlloc(nullptr, FRAME_BUFFER_SIZE, MEM_COMMIT, PAGE_READWRITE));
  }
  void TearDown() override {
    ClearFaults();
    target.reset();
    volume.reset();
    VirtualFree(buffer, 0, MEM_RELEASE);
    UseMachineDescription(nullptr);
    ImageLibUninit();
  }

  // The synchronous path is a volume that cannot do overlapped I/O.
  void Open(Path path) {
    volume->asyncCapable = path == Path::Overlapped ? 1 : 0;
    target = std::make_unique<CVolumeStorageTarget>(volume.get());
    EXPECT_EQ(target->IsAsynchronous(), path == Path::Overlapped);
    ASSERT_EQ(target->Init(), 0u) << target->GetErrorText();
    EXPECT_EQ(volume->locked, 1);
    ASSERT_EQ(target->ThreadCtxInit(), 0u);
  }

  // What the task's threads do with one frame on either path.
  DWORD Feed(BASIC_FRAME_HEADER* frame, DWORD bytes, Path path) {
    if (path == Path::Sync) return target->WriteFrame(frame, bytes, frame->Key);
    return ProcessAsWorker(*target, frame);
  }

  // A frame of block `key` with extents at the given volume offsets.
  BASIC_FRAME_HEADER Frame(UINT64 key, const std::vector<std::pair<UINT64, DWORD>>& pieces) {
    BASIC_FRAME_HEADER frame{};
    frame.Key = frame.Offset = key;
    frame.Buffer = buffer;
    DWORD position = 0;
    for (const auto& [offset, length] : pieces) {
      frame.Extents[frame.ExtentCount++] =
          BASIC_FRAME_EXTENT{0, static_cast<DWORD>(offset - key), position, length, length, 0};
      for (DWORD i = 0; i < length; ++i) buffer[position + i] = VolumeByte(offset + i);
      position += length;
    }
    return frame;
  }

  std::vector<BYTE> DiskBytes(UINT64 offset, size_t length) {
    std::vector<BYTE> out(length);
    std::ifstream in(folder + "/disk0.img", std::ios::binary);
    in.seekg(static_cast<std::streamoff>(offset));
    in.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(length));
    return out;
  }
  static std::vector<BYTE> Expected(UINT64 offset, size_t length) {
    std::vector<BYTE> out(length);
    for (size_t i = 0; i < length; ++i) out[i] = VolumeByte(offset + i);
    return out;
  }

  testsupport::TempFolder scratch{"vst"};
  std::string folder;
  std::unique_ptr<CFatVolume> volume;
  std::unique_ptr<CVolumeStorageTarget> target;
  BYTE* buffer = nullptr;
};

TEST_F(VolumeTargetTest, WritesFramesAtVolumeOffsetsAndUnlocksWhenDone) {
  Open(Path::Overlapped);
  EXPECT_EQ(target->GetMaxOutstandingIos(), 2u);
  BASIC_FRAME_HEADER first = Frame(0, {{0, 0x1000}, {0x30000, 0x8000}});
  ASSERT_EQ(Feed(&first, 0x9000, Path::Overlapped), 0u);
  // The poll thread's way over the same overlapped handle.
  BASIC_FRAME_HEADER last = Frame(15 * MiB, {{kVolumeBytes - 0x2000, 0x2000}});
  ASSERT_EQ(Feed(&last, 0x2000, Path::Sync), 0u);
  // The volume's first 4 KiB and last sector wait for Finalize, which
  // writes them last.
  EXPECT_EQ(target->GetProcessedBytes(), 0xB000u - 0x1000u - 0x200u);
  EXPECT_NE(DiskBytes(kVolumeStart, 0x1000), Expected(0, 0x1000));
  EXPECT_EQ(target->Finalize(), 0u);
  EXPECT_EQ(target->GetProcessedBytes(), 0xB000u);
  target->ThreadCtxUninit();
  target.reset();
  EXPECT_EQ(volume->locked, 0);
  EXPECT_EQ(DiskBytes(kVolumeStart, 0x1000), Expected(0, 0x1000));
  EXPECT_EQ(DiskBytes(kVolumeStart + 0x30000, 0x8000), Expected(0x30000, 0x8000));
  EXPECT_EQ(DiskBytes(kVolumeStart + kVolumeBytes - 0x2000, 0x2000), Expected(kVolumeBytes - 0x2000, 0x2000));
}

TEST_F(VolumeTargetTest, FailedShortAndOversizedWritesFailTheRun) {
  struct Case {
    const char* name;
    bool arm;
    IoFault fault;
    UINT64 key;     // of the frame, whose first extent starts the block
    UINT64 offset;  // of the second extent
    DWORD expected;
  };
  const std::vector<Case> cases = {
      // Past the volume's first 4 KiB, which a restore writes last.
      {"write fault", true, IoFault::FailAt(0x10000, ERROR_IO_DEVICE).Writes(), 0x4000, 0x10000, ERROR_IO_DEVICE},
      {"short write", true, IoFault::CutShort(0x800).Writes().At(0x10000), 0x4000, 0x10000, ERROR_WRITE_FAULT},
      {"past the volume's end", false, IoFault{}, 15 * MiB, kVolumeBytes - 0x1000, ERROR_INVALID_PARAMETER},
  };
  for (const Case& c : cases) {
    for (Path path : {Path::Sync, Path::Overlapped}) {
      SCOPED_TRACE(std::string(c.name) + (path == Path::Sync ? ", sync" : ", overlapped"));
      const std::vector<BYTE> before = DiskBytes(kVolumeStart + c.offset, 0x2000);
      Open(path);
      if (c.arm) { ASSERT_TRUE(ArmFault(volume->volumeHandle, c.fault)); }
      BASIC_FRAME_HEADER frame = Frame(c.key, {{c.key, 0x1000}, {c.offset, 0x2000}});
      EXPECT_EQ(Feed(&frame, 0x3000, path), c.expected);
      // The first extent did reach the volume; the failed one does not count.
      EXPECT_EQ(target->GetProcessedBytes(), 0x1000u);
      EXPECT_EQ(target->Finalize(), c.expected);
      // A volume written in part is left without its boot sector.
      target->Abandon(c.expected);
      EXPECT_EQ(DiskBytes(kVolumeStart, 0x1000), std::vector<BYTE>(0x1000, 0));
      EXPECT_NE(WideToUtf8(target->FailureState()).find("is incomplete"), std::string::npos);
      target->ThreadCtxUninit();
      target.reset();
      ClearFaults();
      if (c.expected == ERROR_INVALID_PARAMETER) { EXPECT_EQ(DiskBytes(kVolumeStart + c.offset, 0x2000), before); }
    }
  }
}

}  // namespace
