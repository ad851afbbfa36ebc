// Kept only for tests/storage/boot_manager_test.cpp, which still uses it;
// remove once it takes testsupport::TestMachine("filesystems") directly.
// The generated "filesystems" machine, presented for the life of the object.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/test_support.h"

class VolumeTestMachine : public testsupport::TestMachine {
 public:
  VolumeTestMachine() : TestMachine("filesystems"), folder_(Folder()) {
    if (TestMachine::ok()) Load();
  }

  // Presents the description afresh: mount-point edits of earlier tests go.
  bool Load() { return loaded_ = Reload(); }
  bool ok() const { return TestMachine::ok() && loaded_; }
  const std::filesystem::path& folder() const { return folder_; }

 private:
  std::filesystem::path folder_;
  bool loaded_ = false;
};
