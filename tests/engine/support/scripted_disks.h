// The fixture of the engine tests whose disks one shell script makes, once
// per suite, in a folder of its own: the script's machine is presented,
// shell commands run in the folder, and a backup, a check and a disk restore
// run as the operations do, with what they show recorded.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/operation_params.h"
#include "platform/types.h"
#include "support/temp_folder.h"
#include "engine/support/verify_images.h"

class ScriptedDisksTest : public ::testing::Test {
 protected:
  // From SetUpTestSuite: runs `script` (it writes machine.json) in a new
  // folder named after `tag` and presents the machine. The script finds
  // put DISK OFFSET HEX, which writes the bytes of HEX into the file DISK,
  // and le32 VALUE, which gives VALUE's four bytes in hex, little-endian,
  // gpt_end (support/shell_bytes.h), and machine_json COUNT [SIZES], which
  // writes machine.json for disk0.img on (SIZES: their sector sizes, comma-
  // separated, empty for 512).
  static void MakeDisks(const char* tag, const char* script);
  // From TearDownTestSuite.
  static void DropDisks();
  void SetUp() override { ASSERT_TRUE(made) << log; }
  void TearDown() override;

  static int Run(const std::string& command, std::string* out);
  static std::string Output(const std::string& command);
  static std::string Name(DWORD disk) { return "disk" + std::to_string(disk) + ".img"; }
  static std::string Text(const std::wstring& text);
  // `count` bytes of the disk's file from `offset`, fewer at its end.
  static std::vector<unsigned char> Bytes(DWORD disk, unsigned long long offset, size_t count);

  // A backup of the partitions in `set` (bit 31: the areas outside them).
  static DWORD Backup(DWORD disk, const std::string& name, verifytest::RecordingDisplayer& shown,
                      DWORD set = 0x8000FFFF);
  static DWORD Verify(const std::string& name, verifytest::RecordingDisplayer& shown);
  static DWORD Restore(DiskRestoreParams& params, verifytest::RecordingDisplayer& shown);

  static testsupport::TempFolder* folder;
  static bool made;
  static std::string log;
};
