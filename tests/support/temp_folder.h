// Temporary folders and small file helpers for tests: nothing here runs a
// tool or needs a machine description, so it builds for Windows as well.
#pragma once

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#ifndef _WIN32
#include <unistd.h>
#endif

#include "platform/strings.h"

namespace testsupport {

// A fresh folder under $TMPDIR (or /tmp), removed with everything in it.
class TempFolder {
 public:
  explicit TempFolder(const std::string& tag = "test") : TempFolder(tag, DefaultBase()) {}
  // One under `base` instead: for files whose every folder up to the root
  // must be closed to other users, which a shared /tmp is not.
  TempFolder(const std::string& tag, const std::string& base) {
#ifdef _WIN32
    // No mkdtemp: a random name, made only when it is new.
    std::random_device seed;
    for (int attempt = 0; attempt < 100 && path_.empty(); ++attempt) {
      const std::string candidate = base + "/trovex-" + tag + "-" + std::to_string(seed());
      std::error_code failed;
      if (std::filesystem::create_directory(candidate, failed)) path_ = candidate;
    }
#else
    std::string pattern = base + "/trovex-" + tag + "-XXXXXX";
    if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
#endif
  }
  ~TempFolder() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  bool ok() const { return !path_.empty(); }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }
  // A path inside the folder in the program's wide form.
  std::wstring File(const std::string& name) const { return Utf8ToWide(*this / name); }
  std::wstring File(const std::wstring& name) const { return Utf8ToWide(path_) + L"/" + name; }

 private:
  static std::string DefaultBase() {
#ifdef _WIN32
    std::error_code failed;
    return std::filesystem::temp_directory_path(failed).generic_string();
#else
    const char* base = std::getenv("TMPDIR");
    return base && *base ? base : "/tmp";
#endif
  }

  std::string path_;
};

// The whole text of a file; empty when it cannot be read.
inline std::string ReadTextFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Replaces the first `from` in a text file (a machine.json a test edits);
// false, the file unchanged, when the text is not there.
inline bool ReplaceInFile(const std::string& path, const std::string& from, const std::string& to) {
  std::string text = ReadTextFile(path);
  const size_t at = text.find(from);
  if (at == std::string::npos) return false;
  text.replace(at, from.size(), to);
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  return true;
}

// The names in a folder that begin with prefix, sorted.
inline std::vector<std::string> NamesStartingWith(const std::string& folder, const std::string& prefix) {
  std::vector<std::string> names;
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ignored)) {
    const std::string name = entry.path().filename().string();
    if (name.compare(0, prefix.size(), prefix) == 0) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace testsupport
