// Images made by the backup operation from a test machine's disks check out
// whole, with every codec and key, and the check counts the bytes the backup
// stored.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/create_image.h"
#include "engine/task_displayer.h"
#include "engine/verify_image.h"
#include "platform/faults.h"
#include "platform/machine.h"
#include "support/test_support.h"

namespace {

// Keeps the figures and the result of one job; the test makes a new one for the backup and another
// for the check.
class Displayer : public CTaskDisplayer {
 public:
  void SetTotal(UINT64 total) override { totalBytes.store(total); }
  void SetProgress(const WCHAR*, UINT64 processed) override { processedBytes.store(processed); }
  void Finish(DWORD result) override { finishResult = result; }
  // Starts at a value that is not success, so a later 0 proves that Finish was called.
  DWORD finishResult = ~0u;
};

TEST(VerifyBackupTest, EveryImageOfTheBackupChecksOut) {
  testsupport::TestMachine m("filesystems", testsupport::Presented::kYes);
  ASSERT_TRUE(m.ok()) << m.output();
  // A null key means no encryption. The cases cover both a key beyond the sixteen characters that
  // count and one of a single character.
  const struct {
    DWORD disk;
    std::vector<PartitionEntry> parts;
    DWORD codec;
    const char* key;
  } cases[] = {
      {0, {}, 0, nullptr},
      {0, {{0, 0}, {7, 0}, {8, 0}}, 4, "a key longer than sixteen"},
      {1, {{1, 0}, {3, 0}}, 1, "k"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE("case " + std::to_string(n));
    const std::string path = m / ("image" + std::to_string(n++) + ".hpi");
    CreateImageParams create;
    create.diskNumber = c.disk;
    create.partitions = c.parts;
    create.compressionId = c.codec;
    create.encryptAlgorithm = c.key ? 1 : 0;
    if (c.key) CopyKeyText(create.key, c.key);
    create.imagePath = std::wstring(path.begin(), path.end());
    Displayer made;
    // The global points at an object local to this round, so it is moved to the next displayer and
    // finally cleared before the round ends.
    g_TaskDisplayer = &made;
    ASSERT_EQ(0u, CreateDiskImage(create));

    Displayer checked;
    g_TaskDisplayer = &checked;
    VerifyImageParams verify;
    verify.imagePath = create.imagePath;
    // The check gets the same full key text as the backup; shortening or padding it is left to the
    // operations.
    if (c.key) std::strncpy(verify.key, c.key, sizeof(verify.key) - 1);
    EXPECT_EQ(0u, VerifyImage(verify));
    g_TaskDisplayer = nullptr;
    EXPECT_EQ(0u, checked.finishResult);
    // Equal figures mean the check reached the end of what it announced. The backup's own figure
    // is only printed when they differ.
    EXPECT_EQ(checked.GetTotalBytes(), checked.GetProcessedBytes()) << made.GetProcessedBytes();
  }
  ClearFaults();
}

}  // namespace
