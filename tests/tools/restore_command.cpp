// The driver's restore commands:
//   restore-disk IMAGE DISK [--version N] [--key TEXT] [--layout] [--force]
//                [--source-set MASK] [--dest-set MASK] [--plan FILE]
//   restore-volume IMAGE VOLUME-NAME [--version N] [--key TEXT]
// Sets are partition sets of layout numbers (bit n-1 for partition n, bit 31
// for the areas outside partitions). --layout adds bit 31 to the source set
// (0x8000FFFF when no set is given): the whole disk with its drive layout.
// Without it the default source set is the partitions 1 to 16 the image
// holds, each into the destination partition that holds its range. The plan file is a JSON list
// of planned changes, each {"partition": N, "ordinal": N, "startAlignment":
// N, "endAlignment": N, "lengthBefore": BYTES, "moveOffset": BYTES,
// "sizeChange": BYTES} (missing fields are 0). The key is never echoed.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "driver_support.h"
#include "engine/operation_params.h"
#include "engine/restore_image.h"
#include "engine/task_displayer.h"
#include "engine/task_result.h"
#include "image/image_version_info.h"
#include "platform/memory.h"
#include "platform/strings.h"

namespace {


int Usage() {
  std::fprintf(stderr,
               "usage: restore-disk IMAGE DISK [--version N] [--key TEXT] [--layout] [--force]\n"
               "                    [--source-set MASK] [--dest-set MASK] [--plan FILE]\n"
               "       restore-volume IMAGE VOLUME-NAME [--version N] [--key TEXT]\n"
               "  sets: bit n-1 partition n, bit 31 the areas outside partitions\n"
               "  plan: JSON list of {\"partition\", \"ordinal\", \"startAlignment\", \"endAlignment\",\n"
               "        \"lengthBefore\", \"moveOffset\", \"sizeChange\"} (bytes; missing fields 0)\n"
               "%s",
               kVersionUsage);
  return 2;
}

bool CopyKey(char (&field)[OPERATION_KEY_BYTES], const char* text) {
  if (std::strlen(text) >= OPERATION_KEY_BYTES) return false;
  CopyKeyText(field, text);
  return true;
}

bool ReadPlan(const char* file, std::vector<ResizeOperation>& changes) {
  std::ifstream in(file);
  if (!in) return false;
  const nlohmann::json plan = nlohmann::json::parse(in, nullptr, false);
  if (plan.is_discarded() || !plan.is_array()) return false;
  for (const nlohmann::json& item : plan) {
    if (!item.is_object()) return false;
    ResizeOperation change;
    auto number = [&](const char* name, auto& field) {
      auto it = item.find(name);
      if (it == item.end()) return true;
      if (!it->is_number_integer()) return false;
      field = it->get<std::remove_reference_t<decltype(field)>>();
      return true;
    };
    if (!number("partition", change.partitionNumber) || !number("ordinal", change.partitionOrdinal) ||
        !number("startAlignment", change.startAlignment) || !number("endAlignment", change.endAlignment) ||
        !number("lengthBefore", change.lengthBefore) || !number("moveOffset", change.moveOffset) ||
        !number("sizeChange", change.sizeChange))
      return false;
    changes.push_back(change);
  }
  return true;
}

// The partitions (1 to 16) an image holds: those a restore without a set
// takes. Every partition when the image cannot tell; the restore then says
// what is wrong with the image.
DWORD ImagePartitions(const std::wstring& imagePath) {
  ImageBackupInfo info;
  if (HbxImageGetVersionInfo(imagePath.c_str(), &info) != 0 || (info.PartitionSet & 0xFFFFu) == 0) return 0x0000FFFFu;
  return info.PartitionSet & 0xFFFFu;
}

int Report(const ConsoleDisplayer& displayer, TaskResultCode rc) {
  std::printf("total: %llu, processed: %llu\n", static_cast<unsigned long long>(displayer.GetTotalBytes()),
              static_cast<unsigned long long>(displayer.GetProcessedBytes()));
  const std::string message = WideToUtf8(displayer.GetMessageText());
  if (!message.empty()) std::printf("message: %s\n", message.c_str());
  std::printf("result: 0x%08X %s\n", rc, WideToUtf8(TaskResultPlainText(rc)).c_str());
  return rc == 0 ? 0 : 1;
}

// Runs the operation with its own progress interface and wipes the
// record's key; the caller prints what the interface got.
template <class Params, class Operation>
TaskResultCode RunWithDisplayer(Params& params, Operation operation, ConsoleDisplayer& displayer) {
  CTaskDisplayer* previous = g_TaskDisplayer;
  g_TaskDisplayer = &displayer;
  const TaskResultCode rc = operation(params);
  g_TaskDisplayer = previous;
  SecureZeroMemory(params.key, sizeof params.key);
  return rc;
}

}  // namespace

// argv[0] is "restore-disk". 0 when restored, 1 when the restore failed, 2
// for a bad command line.
int RunRestoreDiskCommand(int argc, char** argv) {
  if (argc < 3) return Usage();
  DiskRestoreParams params;
  params.imagePath = ImagePathArgument(argv[1]);
  if (!ParseNumber(argv[2], &params.destinationDisk)) return Usage();
  bool layout = false, sourceGiven = false;
  for (int i = 3; i < argc; ++i) {
    const std::string option = argv[i];
    if (option == "--layout") {
      layout = true;
      continue;
    }
    if (option == "--force") {
      params.force = 1;
      continue;
    }
    if (i + 1 >= argc) return Usage();
    const char* value = argv[++i];
    bool ok = false;
    if (option == "--version") ok = ParseVersionArgument(value, &params.versionIndex);
    else if (option == "--key") ok = CopyKey(params.key, value);
    else if (option == "--source-set") ok = sourceGiven = ParseNumber(value, &params.sourcePartitionSet);
    else if (option == "--dest-set") ok = ParseNumber(value, &params.destinationPartitionSet);
    else if (option == "--plan") ok = ReadPlan(value, params.plannedChanges);
    if (!ok) return Usage();
  }
  if (!sourceGiven) params.sourcePartitionSet = layout ? 0x8000FFFFu : ImagePartitions(params.imagePath);
  else if (layout) params.sourcePartitionSet |= 0x80000000u;

  ConsoleDisplayer displayer;
  const TaskResultCode rc = RunWithDisplayer(params, RestoreImageToDisk, displayer);
  std::printf("source set: 0x%08X, destination set: 0x%08X, marker: %d\n", params.sourcePartitionSet,
              params.destinationPartitionSet, g_SystemRestoredMarkOk.load());
  if (rc != 0 && !layout && displayer.GetMessageText().find(L"destination partition") != std::wstring::npos)
    std::printf("why: without --layout the disk's partitions stay, and each image partition goes into the one "
                "of them that holds its range; --layout writes the image's drive layout and all of the disk\n");
  return Report(displayer, rc);
}

// argv[0] is "restore-volume".
int RunRestoreVolumeCommand(int argc, char** argv) {
  if (argc < 3) return Usage();
  VolumeRestoreParams params;
  params.imagePath = ImagePathArgument(argv[1]);
  const std::wstring volume = Utf8ToWide(argv[2]);
  if (volume.empty() || volume.size() >= VOLUME_NAME_CHARS) return Usage();
  SetVolumeRestoreNames(params, volume.c_str(), volume.c_str());
  for (int i = 3; i < argc; ++i) {
    const std::string option = argv[i];
    if (i + 1 >= argc) return Usage();
    const char* value = argv[++i];
    bool ok = false;
    if (option == "--version") ok = ParseVersionArgument(value, &params.versionIndex);
    else if (option == "--key") ok = CopyKey(params.key, value);
    if (!ok) return Usage();
  }
  ConsoleDisplayer displayer;
  const TaskResultCode rc = RunWithDisplayer(params, RestoreImageToVolume, displayer);
  return Report(displayer, rc);
}
