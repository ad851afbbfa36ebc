// Images made by the backup operation from a test machine's disks check out
// whole, with every codec and key, and the check counts the bytes the backup
// stored.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "engine/create_image.h"
#include "engine/task_displayer.h"
#include "engine/verify_image.h"
#include "platform/faults.h"
#include "platform/machine.h"

namespace {

const bool kHostDisksForbidden = (ForbidHostDisks(), true);

int Shell(const std::string& command, std::string* out) {
  FILE* pipe = popen(("PATH=$PATH:/usr/sbin:/sbin; (" + command + ") 2>&1").c_str(), "r");
  if (!pipe) return -1;
  char chunk[4096];
  size_t n;
  while ((n = fread(chunk, 1, sizeof chunk, pipe)) > 0) out->append(chunk, n);
  const int rc = pclose(pipe);
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

class Displayer : public CTaskDisplayer {
 public:
  void SetTotal(UINT64 total) override { totalBytes.store(total); }
  void SetProgress(const WCHAR*, UINT64 processed) override { processedBytes.store(processed); }
  void Finish(DWORD result) override { finishResult = result; }
  DWORD finishResult = ~0u;
};

TEST(VerifyBackupTest, EveryImageOfTheBackupChecksOut) {
  char pattern[] = "/tmp/trovex-verify-backup-XXXXXX";
  const std::string folder = mkdtemp(pattern) ? pattern : "";
  ASSERT_FALSE(folder.empty());
  std::string output;
  const int status = Shell("sh " TROVEX_SOURCE_DIR "/tools/make-machine.sh filesystems " + folder, &output);
  const std::string json = folder + "/machine.json";
  ASSERT_TRUE(status == 0 && UseMachineDescription(std::wstring(json.begin(), json.end()).c_str()) == 0)
      << output;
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
    const std::string path = folder + "/image" + std::to_string(n++) + ".hpi";
    CreateImageParams create;
    create.diskNumber = c.disk;
    create.partitions = c.parts;
    create.compressionId = c.codec;
    create.encryptAlgorithm = c.key ? 1 : 0;
    if (c.key) CopyKeyText(create.key, c.key);
    create.imagePath = std::wstring(path.begin(), path.end());
    Displayer made;
    g_TaskDisplayer = &made;
    ASSERT_EQ(0u, CreateDiskImage(create));

    Displayer checked;
    g_TaskDisplayer = &checked;
    VerifyImageParams verify;
    verify.imagePath = create.imagePath;
    if (c.key) std::strncpy(verify.key, c.key, sizeof(verify.key) - 1);
    EXPECT_EQ(0u, VerifyImage(verify));
    g_TaskDisplayer = nullptr;
    EXPECT_EQ(0u, checked.finishResult);
    EXPECT_EQ(checked.GetTotalBytes(), checked.GetProcessedBytes()) << made.GetProcessedBytes();
  }
  ClearFaults();
  UseMachineDescription(nullptr);
  Shell("rm -rf '" + folder + "'", &output);
}

}  // namespace
