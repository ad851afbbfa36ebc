// The create operation end to end on generated machines: every used byte of
// every region comes back through the image's Read, with each codec, with
// and without a key; failures leave no image and keep a file already there.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include "engine/create_image.h"
#include "engine/current_task.h"
#include "platform/timeouts.h"
#include "engine/task_displayer.h"
#include "image/codec_table.h"
#include "image/hbx_image.h"
#include "image/image_format.h"
#include "image/image_paths.h"
#include "platform/faults.h"
#include "platform/machine.h"
#include "platform/memory.h"
#include "support/test_support.h"

namespace {

// Drives CreateDiskImage on generated machines and judges the outcome from outside the operation.
// Backup fills the parameters, publishes a Displayer through g_TaskDisplayer for the length of one
// call and hands back the result code, while the Displayer keeps the totals and final result for
// the test to compare. After a success CheckImage opens the image with a codec and key set-up of
// its own and compares it with the machine's bytes. Faults, time-outs, the cancel request and
// g_TaskDisplayer live outside the test objects, so a test that changes one must put it back
// before the next backup.
class Displayer : public CTaskDisplayer {
 public:
  void SetTotal(UINT64 total) override {
    totalBytes.store(total);
    // Kept by the current-task lock and applied when the task is published.
    if (cancelAtTotal) CancelCurrentTask();
  }
  // Set before Backup. The cancel is then requested from inside the operation's own SetTotal call,
  // so the abort comes at a fixed point and not after a delay that could miss a short backup.
  bool cancelAtTotal = false;
  void SetProgress(const WCHAR*, UINT64 processed) override { processedBytes.store(processed); }
  void Finish(DWORD result) override {
    finished = true;
    finishResult = result;
  }
  bool finished = false;
  // Starts as a value no test expects, so a check for result 0 cannot pass when Finish was not
  // called.
  DWORD finishResult = ~0u;
};

// The generated machine, presented for one test; faults armed on its files
// go with it.
class Machine : public testsupport::TestMachine {
 public:
  explicit Machine(const std::string& kind) : TestMachine(kind, testsupport::Presented::kYes) {}
  // The destructor also runs when an ASSERT leaves the test early, so an armed fault does not
  // reach the next test.
  ~Machine() { ClearFaults(); }
};

// An empty `parts` asks for the whole disk, and a null `key` for an image without encryption. The
// key goes in as plain text here, while CheckImage has to pad it itself.
DWORD Backup(Displayer& d, DWORD disk, const std::wstring& path, std::vector<PartitionEntry> parts, DWORD codec,
             const char* key) {
  CreateImageParams p;
  p.diskNumber = disk;
  p.partitions = std::move(parts);
  p.compressionId = codec;
  p.encryptAlgorithm = key ? 1 : 0;
  if (key) CopyKeyText(p.key, key);
  p.imagePath = path;
  // The displayer lives on the caller's stack, so the global points to it only during the call and
  // is null again before this returns.
  g_TaskDisplayer = &d;
  DWORD rc = CreateDiskImage(p);
  g_TaskDisplayer = nullptr;
  // The operation leaves no key in the record, whatever the result.
  EXPECT_EQ(std::string(p.key, sizeof p.key), std::string(sizeof p.key, '\0'));
  return rc;
}

// Every used unit of every region the source digests reads back equal.
void CheckImage(const Machine& m, DWORD diskNumber, DWORD set, const std::wstring& path, DWORD codec, const char* key) {
  CDiskStorage disk(diskNumber, 1, L"Disk", nullptr);
  ASSERT_EQ(disk.Initialize(), 0u);
  // The mask argument drops the top bit of `set`: 0x800000C0 is passed on as 0xC0 beside the full
  // value.
  CDiskStorageSource source(&disk, set, set & 0x7FFFFFFF, 0, 0, 0);
  ASSERT_EQ(source.Init(), 0u);
  ASSERT_EQ(ImageLibInit(), 0u);
  char padded[64] = {};
  // At most 63 characters are copied into the zeroed array, so its last byte stays zero and the
  // text stays terminated.
  if (key) std::strncpy(padded, key, 63);
  // Pads in place, and must come before the copy into decryptKey: the context and CheckEncryptKey
  // below are both given the padded form.
  PadCipherKey(padded, key ? 1 : 0);
  IMAGE_CTX_PARAMS p{};
  p.compressionId = codec;
  p.codecFlags = CODEC_FLAG_DECOMPRESS;
  if (key) {
    p.encryptAlgorithm = 1;
    std::memcpy(p.decryptKey, padded, sizeof p.decryptKey);
    p.cipherFlags = CIPHER_FLAG_DECRYPT;
  }
  DWORD bound = GetCompressBound(codec);
  // Both work buffers get at least 1 MiB, or the codec's bound where that is larger.
  p.workBuffer1Size = p.workBuffer2Size = bound > 0x100000 ? bound : 0x100000;
  ASSERT_EQ(ImageCtxInit(&p), 0u);
  {
    // The inner block ends the reader's life before ImageCtxUninit and ImageLibUninit take down
    // what it reads with.
    CHbxImage reader(path.c_str(), 0, 1, 0);
    ASSERT_EQ(reader.Initialize(nullptr), 0u);
    EXPECT_EQ(reader.GetCompressionType(), codec);
    if (key) {
      EXPECT_TRUE(reader.CheckEncryptKey(padded));
      EXPECT_EQ(reader.GetEncryptAlgorithm(), 1u);
    }
    // One buffer serves every read, so a region's unit may not be larger than these 0x100000
    // bytes.
    BYTE* buffer = static_cast<BYTE*>(VirtualAlloc(nullptr, 0x100000, MEM_COMMIT, PAGE_READWRITE));
    for (const StorageRegion* r : source.GetRegions()) {
      for (UINT64 unit = 0; unit < r->bitmap.bitCount; ++unit) {
        // A clear bit marks a unit the source does not count as used, and nothing is asked of the
        // image there.
        if (!r->bitmap.TestBit(static_cast<uint32_t>(unit))) continue;
        UINT64 at = r->start + (unit << r->bytesPerBitShift);
        // The last unit is cut at the region's end. With 4096-byte units in a region of 10000
        // bytes, unit 2 begins at 8192 and only 1808 bytes are read.
        DWORD length = static_cast<DWORD>(std::min<UINT64>(r->bytesPerBit, r->start + r->length - at));
        DWORD done = 0;
        ASSERT_EQ(reader.Read(at, buffer, length, &done), 0u) << at;
        ASSERT_EQ(done, length);
        ASSERT_EQ(0, std::memcmp(buffer, m.Bytes(diskNumber, at, length).data(), length))
            << "partition " << r->partitionNumber << " at " << at;
      }
    }
    VirtualFree(buffer, 0, MEM_RELEASE);
  }
  ImageCtxUninit();
  ImageLibUninit();
}

TEST(BackupCreateTest, WholeDisksAndPartitionsWithEveryCodecAndKey) {
  Machine m("filesystems");
  ASSERT_TRUE(m.ok()) << m.output();
  const struct {
    DWORD disk;
    std::vector<PartitionEntry> parts;
    // The same choice as `parts`, as a mask: partition N is bit N - 1, and number 0 is the top
    // bit. So 5 and 6 give 0x30, 1 and 3 give 0x5, and 0, 7 and 8 give 0x800000C0.
    DWORD set;
    DWORD codec;
    const char* key;
  } cases[] = {
      {0, {}, 0xFFFFFFFF, 0, nullptr},
      {0, {}, 0xFFFFFFFF, 1, "short"},
      {0, {{5, 0}, {6, 0}}, 0x30, 2, nullptr},
      {0, {{0, 0}, {7, 0}, {8, 0}}, 0x800000C0, 4, "sixteen chars ok"},
      {1, {}, 0xFFFFFFFF, 4, nullptr},
      {1, {{1, 0}, {3, 0}}, 0x5, 1, "k"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE("case " + std::to_string(n));
    // The counter moves on only here, after the trace has used it, so a trace and its image file
    // share a number.
    std::wstring path = m.File("image" + std::to_string(n++) + ".hpi");
    Displayer d;
    ASSERT_EQ(Backup(d, c.disk, path, c.parts, c.codec, c.key), 0u) << std::string(
        d.GetMessageText().begin(), d.GetMessageText().end());
    EXPECT_TRUE(d.finished);
    EXPECT_EQ(d.finishResult, 0u);
    // Without this check the equality below would also hold for a backup that reported nothing, 0
    // and 0.
    EXPECT_GT(d.GetTotalBytes(), 0u);
    EXPECT_EQ(d.GetTotalBytes(), d.GetProcessedBytes());
    CheckImage(m, c.disk, c.set, path, c.codec, c.key);
  }
}

// The image records the bus the disk is on: 1 IDE, 2 SCSI, 3 USB, 0 any
// other (the bus names are the machine description's).
TEST(BackupCreateTest, TheImageRecordsTheBusOfItsDisk) {
  const struct {
    const char* bus;
    DWORD recorded;
  } cases[] = {{"usb", 3}, {"ide", 1}, {"sas", 2}, {"nvme", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bus);
    Machine m("minimal");
    ASSERT_TRUE(m.ok());
    {
      // The temporary stream is closed at the end of the statement, so Reload finds the whole
      // description on disk.
      std::ofstream(m.Description()) << R"({"disks": [{"image": "disk0.img", "bus": ")" << c.bus
                                     << R"("}, {"image": "disk1.img"}]})";
    }
    ASSERT_TRUE(m.Reload());
    Displayer d;
    const std::wstring image = m.File("bus.hpi");
    ASSERT_EQ(0u, Backup(d, 0, image, {}, 0, nullptr));
    std::ifstream in(m / "bus.hpi", std::ios::binary);
    std::vector<char> file(HBX_META_TABLE_OFFSET + HBX_META_TABLE_SIZE);
    in.read(file.data(), static_cast<std::streamsize>(file.size()));
    // An image too short to hold the whole meta table fails here, before the table is searched.
    ASSERT_EQ(in.gcount(), static_cast<std::streamsize>(file.size()));
    DWORD size = 0;
    const BYTE* item =
        FindMetaItem(reinterpret_cast<const HBX_META_TABLE*>(file.data() + HBX_META_TABLE_OFFSET), "DiskType", &size);
    ASSERT_NE(item, nullptr);
    ASSERT_EQ(size, 4u);
    DWORD recorded = 0;
    // Copied and not cast, because the item may lie at any alignment in the file's bytes.
    std::memcpy(&recorded, item, 4);
    EXPECT_EQ(recorded, c.recorded);
  }
}

// One refusal has to show the same code in the return value and in Finish, with its sentence in
// the message text, and no image may appear.
TEST(BackupCreateTest, RefusalsReachTheMessageTextAndFinish) {
  Machine m("extended");
  ASSERT_TRUE(m.ok()) << m.output();
  const struct {
    DWORD disk;
    std::vector<PartitionEntry> parts;
    DWORD result;
    const wchar_t* text;
  } cases[] = {
      {3, {}, 2, L"Disk 3 is not found"},
      {0, {{42, 0}}, 87, L"Disk 0 partition 42 does not exist"},
  };
  for (const auto& c : cases) {
    Displayer d;
    EXPECT_EQ(Backup(d, c.disk, m.File("x.hpi"), c.parts, 0, nullptr), c.result);
    EXPECT_EQ(d.GetMessageText(), c.text);
    EXPECT_EQ(d.finishResult, c.result);
    EXPECT_FALSE(m.Exists("x.hpi"));
  }
}

// Each round puts a known old file at the target path, brings about one kind of failure, and then
// expects that file unchanged with nothing beside it.
TEST(BackupCreateTest, FailuresLeaveNoImageAndKeepAnOldFile) {
  Machine m("minimal");
  ASSERT_TRUE(m.ok()) << m.output();
  const std::string old = "kept before the backup\n";
  const struct {
    const char* name;
    bool readFault;
    bool fullDestination;
    bool stall;
    bool cancel;
  } cases[] = {{"source read fault", true, false, false, false},
               {"full destination", false, true, false, false},
               {"stalled source read", false, false, true, false},
               {"user abort", false, false, false, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    { std::ofstream(m / "old.hpi") << old; }
    ClearFaults();
    if (c.readFault) {
      ArmFaultOnPath(L"\\\\.\\PhysicalDrive0", IoFault::FailNth(3, 23).Reads());
    }
    // The backup writes to a temporary name next to the target, and the wildcard stands for the
    // part of it the test cannot know.
    if (c.fullDestination)
      ArmFaultOnPath(m.File("old.hpi") + HBX_WRITING_TAG + L"*" + HBX_WRITING_SUFFIX,
                     IoFault::FailNth(2, 112).Writes().Always());
    // Read in every round, stalled or not, because the values are put back after each backup
    // without a condition.
    const SystemTimeouts saved = GetSystemTimeouts();
    if (c.stall) {
      SystemTimeouts shorter = saved;
      shorter.ioTransferMs = 300;
      SetSystemTimeoutsForTest(shorter);
      ArmFaultOnPath(L"\\\\.\\PhysicalDrive0", IoFault::Stall().Reads().Nth(3));
    }
    Displayer d;
    d.cancelAtTotal = c.cancel;
    // A cancel request outlives the Displayer that made it, so it is cleared before the backup and
    // again after it. Otherwise the next operation could end as aborted.
    ResetCurrentTaskCancel();
    DWORD rc = Backup(d, 0, m.File("old.hpi"), {}, 0, nullptr);
    ClearFaults();
    SetSystemTimeoutsForTest(saved);
    ResetCurrentTaskCancel();
    EXPECT_NE(rc, 0u);
    // The read's own time-out, or the task's wait for the frame, whichever ends first.
    if (c.stall) { EXPECT_TRUE(rc == 258u || rc == 1460u) << rc; }
    if (c.cancel) {
      EXPECT_EQ(rc, 0x70000001u);
      EXPECT_EQ(d.GetMessageText(), L"User abort");
    }
    EXPECT_EQ(d.finishResult, rc);
    // The trailing dot keeps old.hpi itself out of the listing, so any name found is a leftover.
    EXPECT_EQ(testsupport::NamesStartingWith(m.Folder(), "old.hpi."), std::vector<std::string>{});
    std::ifstream in(m / "old.hpi");
    std::string kept((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(kept, old);
  }
}

// Two processes backing up to one path at once (share modes hold only inside
// a process): each writes its own temporary file, both succeed, and what
// stands at the path is one whole image.
TEST(BackupCreateTest, TwoProcessesBackingUpToOnePathAtOnceBothMakeWholeImages) {
  Machine m("minimal");
  ASSERT_TRUE(m.ok()) << m.output();
  const std::string driver = testsupport::BinaryDir() + "/tests/tools/trovex-driver";
  const std::string image = m / "same.hpi";
  const auto backup = [&](const char* codec) {
    return testsupport::RunProgram(
        {"env", "TROVEX_MACHINE=" + m.Description(), driver, "backup", "0", image, "--compress", codec},
        testsupport::Errors::kMerge);
  };
  // Different codecs, so two writers in one file could not make a whole image.
  auto plain = std::async(std::launch::async, backup, "0");
  // The async policy starts both backups on threads of their own. Deferred ones would run one
  // after the other inside get() and never meet.
  auto packed = std::async(std::launch::async, backup, "2");
  const testsupport::CommandResult first = plain.get(), second = packed.get();
  EXPECT_EQ(first.status, 0) << "build trovex-driver first\n" << first.output;
  EXPECT_EQ(second.status, 0) << second.output;
  // Either process may finish last, so the check asks only that the image left at the path is
  // whole.
  const testsupport::CommandResult check = testsupport::RunProgram(
      {"env", "TROVEX_MACHINE=" + m.Description(), driver, "verify", image}, testsupport::Errors::kMerge);
  EXPECT_EQ(check.status, 0) << check.output;
  EXPECT_EQ(testsupport::NamesStartingWith(m.Folder(), "same.hpi."), std::vector<std::string>{});
}

// A plain file stands where the path needs a folder, so creation fails whatever rights the test
// runs with.
TEST(BackupCreateTest, AnImageThatCannotBeCreatedFailsWithItsText) {
  Machine m("minimal");
  ASSERT_TRUE(m.ok()) << m.output();
  Displayer d;
  { std::ofstream(m / "plain") << "a file, not a folder"; }
  std::wstring path = m.File("plain/x.hpi");
  DWORD rc = Backup(d, 0, path, {}, 0, nullptr);
  EXPECT_NE(rc, 0u);
  EXPECT_NE(d.GetMessageText().find(L"Could not initialize image"), std::wstring::npos);
}

}  // namespace
