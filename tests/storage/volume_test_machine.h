// A generated test machine for the volume utilities: tools/make-machine.sh
// "filesystems" in a fresh temp folder, presented by the platform layer for
// the life of the object. This computer's disks stay out of reach.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

#include "platform/machine.h"
#include "platform/strings.h"

class VolumeTestMachine {
 public:
  VolumeTestMachine() {
    ForbidHostDisks();
    std::random_device random;
    folder_ = std::filesystem::temp_directory_path() /
              ("trovex-volume-machine-" + std::to_string(random()) + std::to_string(random()));
    std::filesystem::create_directories(folder_);
    const std::string command = std::string("sh '") + TROVEX_SOURCE_DIR + "/tools/make-machine.sh' filesystems '" +
                                folder_.string() + "' >/dev/null 2>&1";
    ok_ = std::system(command.c_str()) == 0;
    if (ok_) Load();
  }
  ~VolumeTestMachine() {
    UseMachineDescription(nullptr);
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }
  VolumeTestMachine(const VolumeTestMachine&) = delete;
  VolumeTestMachine& operator=(const VolumeTestMachine&) = delete;

  // Presents the description afresh: mount-point edits of earlier tests go.
  bool Load() {
    std::wstring error;
    const std::wstring path = Utf8ToWide((folder_ / "machine.json").string());
    ok_ = UseMachineDescription(path.c_str(), &error) == 0;
    if (!ok_) ADD_FAILURE() << WideToUtf8(error);
    return ok_;
  }
  bool ok() const { return ok_; }
  const std::filesystem::path& folder() const { return folder_; }

 private:
  std::filesystem::path folder_;
  bool ok_ = false;
};
