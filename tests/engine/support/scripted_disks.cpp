/*
 * Makes a set of disk images once per test suite from a shell script and runs backups, checks and
 * restores on them. MakeDisks fills the static folder, result and log that the suite's tests
 * share, and DropDisks takes the folder away at the end. Backup, Verify and Restore each set the
 * global displayer to the caller's recorder for one engine call and clear it afterwards.
 */
#include "engine/support/scripted_disks.h"

#include <fstream>

#include "engine/create_image.h"
#include "engine/current_task.h"
#include "engine/restore_image.h"
#include "engine/verify_image.h"
#include "platform/machine.h"
#include "platform/strings.h"
#include "support/shell_bytes.h"
#include "support/tool_runner.h"

testsupport::TempFolder* ScriptedDisksTest::folder = nullptr;
bool ScriptedDisksTest::made = false;
std::string ScriptedDisksTest::log;

namespace {

// For example, put disk0.img 510 55aa writes two bytes at offsets 510 and 511: bs=1 makes seek
// count bytes, and notrunc keeps the rest of the file. le32 2048 prints 00080000.
const char kTableBytes[] =
    "put() { perl -e 'print pack(\"H*\", $ARGV[0])' \"$3\" | dd of=\"$1\" bs=1 seek=\"$2\" conv=notrunc "
    "status=none; }\n"
    "le32() { perl -e 'print unpack(\"H*\", pack(\"V\", $ARGV[0]))' \"$1\"; }\n";

// machine_json COUNT [SIZES]: machine.json of disk0.img to disk<COUNT - 1>.img,
// each with the sector size at its place in the comma-separated SIZES, or
// none (512 bytes) where that place is empty.
const char kMachineJson[] = R"SH(machine_json() {
  printf '{"disks": [' > machine.json
  md=0
  while [ $md -lt "$1" ]; do
    size=$(echo "${2:-}" | cut -d, -f$((md + 1)))
    printf '%s{"image": "disk%s.img"%s}' "$([ $md = 0 ] || echo ', ')" $md "${size:+, \"sectorSize\": $size}" >> machine.json
    md=$((md + 1))
  done
  printf ']}\n' >> machine.json
}
)SH";

}  // namespace

// The helper functions are written ahead of the caller's script so that it can call them. A
// failure here only leaves made false; SetUp then fails each test and shows the log.
void ScriptedDisksTest::MakeDisks(const char* tag, const char* script) {
  folder = new testsupport::TempFolder(tag);
  std::ofstream(*folder / "make.sh") << kTableBytes << kMachineJson << testsupport::kShellGptEntryEnd << script;
  made = Run("sh make.sh", &log) == 0 && UseMachineDescription(folder->File("machine.json").c_str()) == 0;
}

void ScriptedDisksTest::DropDisks() {
  UseMachineDescription(nullptr);
  delete folder;
  folder = nullptr;
}

// Also clears a displayer that a test set itself, since its recorder may not outlive the test.
void ScriptedDisksTest::TearDown() { g_TaskDisplayer = nullptr; }

int ScriptedDisksTest::Run(const std::string& command, std::string* out) {
  int status = -1;
  *out += testsupport::RunShell(command, &status, folder->path(), testsupport::Errors::kMerge);
  return status;
}

std::string ScriptedDisksTest::Output(const std::string& command) {
  std::string out;
  Run(command, &out);
  return out;
}

std::string ScriptedDisksTest::Text(const std::wstring& text) { return WideToUtf8(text); }

std::vector<unsigned char> ScriptedDisksTest::Bytes(DWORD disk, unsigned long long offset, size_t count) {
  std::ifstream in(*folder / Name(disk), std::ios::binary);
  std::vector<unsigned char> bytes(count);
  in.seekg(static_cast<std::streamoff>(offset));
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(count));
  bytes.resize(static_cast<size_t>(in.gcount()));
  return bytes;
}

DWORD ScriptedDisksTest::Backup(DWORD disk, const std::string& name, verifytest::RecordingDisplayer& shown,
                                DWORD set) {
  CreateImageParams params;
  params.diskNumber = disk;
  params.PartitionSet = set;
  params.imagePath = folder->File(name);
  g_TaskDisplayer = &shown;
  const DWORD rc = CreateDiskImage(params);
  g_TaskDisplayer = nullptr;
  return rc;
}

DWORD ScriptedDisksTest::Verify(const std::string& name, verifytest::RecordingDisplayer& shown) {
  VerifyImageParams params;
  params.imagePath = folder->File(name);
  g_TaskDisplayer = &shown;
  const DWORD rc = VerifyImage(params);
  g_TaskDisplayer = nullptr;
  return rc;
}

// The caller fills in params, image path included; Backup and Verify join a name to the folder,
// but this does not.
DWORD ScriptedDisksTest::Restore(DiskRestoreParams& params, verifytest::RecordingDisplayer& shown) {
  g_TaskDisplayer = &shown;
  const DWORD rc = RestoreImageToDisk(params);
  g_TaskDisplayer = nullptr;
  return rc;
}
