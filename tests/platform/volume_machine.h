// The volume tests' machine: the "volumes" kind of tools/make-machine.sh,
// made once per build tree and copied for each test program, loaded as the
// layer's machine, plus the small readers the tests share.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "platform/errors.h"
#include "platform/files.h"
#include "platform/machine.h"
#include "support/test_support.h"

class VolumeMachine {
 public:
  bool ok() const { return machine_.ok(); }
  std::string Folder() const { return machine_.Folder(); }
  std::string Image(int disk) const { return machine_.Image(disk); }
  std::string Ntfs() const { return machine_ / "system.ntfs"; }
  // Loads the description; a fresh load also forgets every table edit.
  void Use() const {
    std::string path = machine_.Description();
    std::wstring error;
    ASSERT_EQ(UseMachineDescription(std::wstring(path.begin(), path.end()).c_str(), &error), ERROR_SUCCESS)
        << std::string(error.begin(), error.end());
  }

 private:
  testsupport::TestMachine machine_{"volumes"};
};

inline HANDLE OpenShared(const std::wstring& path, DWORD access = GENERIC_READ) {
  return CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
}
