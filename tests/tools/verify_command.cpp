// The driver's "verify IMAGE [--version N] [--key TEXT]" command: checks one
// version of an image and prints the result code. The key is never echoed.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "driver_support.h"
#include "engine/operation_params.h"
#include "engine/task_displayer.h"
#include "engine/task_result.h"
#include "engine/verify_image.h"
#include "platform/memory.h"
#include "platform/strings.h"

namespace {

int Usage() {
  std::fprintf(stderr, "usage: verify IMAGE [--version N] [--key TEXT]\n%s", kVersionUsage);
  return 2;
}

}  // namespace

// argv[0] is "verify". Returns 0 when the image checked out, 1 when the check
// failed, 2 for a bad command line.
int RunVerifyCommand(int argc, char** argv) {
  if (argc < 2) return Usage();
  VerifyImageParams params;
  params.imagePath = ImagePathArgument(argv[1]);
  for (int i = 2; i < argc; ++i) {
    const std::string option = argv[i];
    if (i + 1 >= argc) return Usage();
    const char* value = argv[++i];
    if (option == "--version") {
      if (!ParseVersionArgument(value, &params.versionIndex)) return Usage();
    } else if (option == "--key") {
      if (std::strlen(value) >= sizeof(params.key)) return Usage();
      std::strncpy(params.key, value, sizeof(params.key) - 1);
    } else {
      return Usage();
    }
  }
  ConsoleDisplayer displayer;
  CTaskDisplayer* previous = g_TaskDisplayer;
  g_TaskDisplayer = &displayer;
  const TaskResultCode rc = VerifyImage(params);
  g_TaskDisplayer = previous;
  SecureZeroMemory(params.key, sizeof(params.key));
  const std::string message = WideToUtf8(displayer.GetMessageText());
  std::printf("total: %llu, processed: %llu\n", static_cast<unsigned long long>(displayer.GetTotalBytes()),
              static_cast<unsigned long long>(displayer.GetProcessedBytes()));
  if (!message.empty()) std::printf("message: %s\n", message.c_str());
  std::printf("result: 0x%08X %s\n", rc, WideToUtf8(TaskResultPlainText(rc)).c_str());
  return rc == 0 ? 0 : 1;
}
