// The volume tests' machine: tools/make-volumes.sh in a temporary folder,
// loaded as the layer's machine, plus the small readers the tests share.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "platform/errors.h"
#include "platform/files.h"
#include "platform/machine.h"
#include "support/test_support.h"

class VolumeMachine {
 public:
  VolumeMachine() {
    int status = 0;
    testsupport::RunShell(testsupport::ShellQuote(testsupport::SourceDir() + "/tools/make-volumes.sh") + " " +
                              testsupport::ShellQuote(folder_.path()) + " 2>&1",
                          &status);
    ok_ = status == 0;
  }
  bool ok() const { return ok_; }
  std::string Folder() const { return folder_.path(); }
  std::string Image(int disk) const { return folder_ / ("disk" + std::to_string(disk) + ".img"); }
  std::string Ntfs() const { return folder_ / "system.ntfs"; }
  // Loads the description; a fresh load also forgets every table edit.
  void Use() const {
    std::string path = folder_ / "machine.json";
    std::wstring error;
    ASSERT_EQ(UseMachineDescription(std::wstring(path.begin(), path.end()).c_str(), &error), ERROR_SUCCESS)
        << std::string(error.begin(), error.end());
  }

 private:
  testsupport::TempFolder folder_;
  bool ok_ = false;
};

inline HANDLE OpenShared(const std::wstring& path, DWORD access = GENERIC_READ) {
  return CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
}
