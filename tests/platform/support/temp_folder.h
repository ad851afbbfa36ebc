// A fresh folder under the temporary directory for one test, removed after it.
#pragma once

#include <filesystem>
#include <string>

#include "platform/strings.h"

class TempFolder {
 public:
  TempFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "trovex-platform-XXXXXX").string();
    path_ = mkdtemp(pattern.data()) ? pattern : std::string();
  }
  ~TempFolder() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::string& path() const { return path_; }
  // A path inside the folder, in the program's wide form.
  std::wstring File(const std::string& name) const { return Utf8ToWide(path_ + "/" + name); }

 private:
  std::string path_;
};
