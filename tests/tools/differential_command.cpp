// The driver's "backup DISK --differential BASE-IMAGE [--set MASK]
// [--key TEXT] [--notify]" command: adds a version to the differential image
// beside the full image, through a job context of the driver's own (the
// program installs none); --notify asks for the filter driver's backup-done
// control. The chain's codec and cipher are the base image's; the key is the
// one given. Prints the totals, the message text and the result; the key is
// never echoed.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "driver_support.h"
#include "engine/create_image.h"
#include "engine/operation_params.h"
#include "engine/snapshot_job_context.h"
#include "engine/task_displayer.h"
#include "engine/task_result.h"
#include "image/codec_table.h"
#include "image/hbx_image.h"
#include "platform/memory.h"
#include "platform/strings.h"

namespace {

int Usage() {
  std::fprintf(stderr, "usage: backup DISK --differential BASE-IMAGE [--set MASK] [--key TEXT] [--notify]\n");
  return 2;
}

// The codec and cipher of the base image: a chain's versions are stored as
// its base is. False when the base cannot be opened.
bool ReadBaseCodec(const std::wstring& path, DWORD* compressionId, DWORD* encryptAlgorithm) {
  ImageLibInit();
  CHbxImage base(path.c_str(), 0, 1, 0);
  const bool opened = base.Initialize(nullptr) == 0;
  if (opened) {
    *compressionId = base.GetCompressionType();
    *encryptAlgorithm = base.GetEncryptAlgorithm();
  }
  base.Close();
  ImageLibUninit();
  return opened;
}

}  // namespace

// argv[0] is "backup", argv[2] "--differential". Returns 0 when the version
// was added, 1 when the backup failed, 2 for a bad command line.
int RunDifferentialBackupCommand(int argc, char** argv) {
  if (argc < 4 || std::string(argv[2]) != "--differential") return Usage();
  CreateImageParams params;
  if (!ParseNumber(argv[1], &params.diskNumber)) return Usage();
  params.imagePath = ImagePathArgument(argv[3]);
  params.differential = 1;
  CJobContext context;
  DWORD set = 0;
  for (int i = 4; i < argc; ++i) {
    const std::string option = argv[i];
    if (option == "--notify") {
      context.notify = 1;
      continue;
    }
    if (i + 1 >= argc) return Usage();
    const char* value = argv[++i];
    if (option == "--set") {
      if (!ParseNumber(value, &set)) return Usage();
    } else if (option == "--key") {
      CopyKeyText(params.key, value);
    } else {
      return Usage();
    }
  }
  // A set chooses partitions the way the windows' list does.
  if (set != 0 && set != 0xFFFFFFFF) {
    if (set & 0x80000000) params.partitions.push_back({0, 0});
    for (DWORD n = 1; n <= 31; ++n)
      if (set & (1u << (n - 1))) params.partitions.push_back({n, 0});
  }
  if (!ReadBaseCodec(params.imagePath, &params.compressionId, &params.encryptAlgorithm)) {
    std::fprintf(stderr, "cannot open base image %s\n", argv[3]);
    return 1;
  }
  ConsoleDisplayer displayer;
  g_TaskDisplayer = &displayer;
  g_JobContext = &context;
  const DWORD rc = CreateDiskImage(params);
  g_JobContext = nullptr;
  g_TaskDisplayer = nullptr;
  SecureZeroMemory(params.key, sizeof params.key);
  std::printf("total %llu processed %llu\n", static_cast<unsigned long long>(displayer.GetTotalBytes()),
              static_cast<unsigned long long>(displayer.GetProcessedBytes()));
  const std::wstring message = displayer.GetMessageText();
  if (!message.empty()) std::printf("message: %s\n", WideToUtf8(message).c_str());
  std::printf("result: 0x%08X %s\n", rc, WideToUtf8(TaskResultPlainText(rc)).c_str());
  return rc == 0 ? 0 : 1;
}
